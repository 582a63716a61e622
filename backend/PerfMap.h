// Names of routines for profilers: each routine written while the map is on
// is appended to /tmp/perf-<pid>.map, the file in which perf looks up code it
// finds in no object file, as "quill:" and the formula's first 40 characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quill {

// Whether routines are appended; on from the start when the environment has
// QUILL_PERF_MAP=1.
bool PerfMapEnabled() noexcept;
void EnablePerfMap(bool AEnabled) noexcept;

// Appends the routine of ASize bytes at AEntry under the formula's name, with
// ASuffix after it (" [batch]" for a batch routine). Failures are ignored: the
// map is a help for profiling, not part of the result.
void AnnounceRoutine(const std::uint8_t* AEntry, std::size_t ASize, std::string_view AFormula,
                     std::string_view ASuffix = {}) noexcept;

}  // namespace quill
