// The process's mappings as /proc/self/maps lists them, for the tests of
// code memory: which pages are writable, executable, or a guard.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quill::testing {

struct TMapping {
  std::uintptr_t Start, End;
  std::string Perms;  // "rw-s", "r-xs", "---p"...
  std::string Line;   // the whole line
};

// Every line of /proc/self/maps.
std::vector<TMapping> ReadMaps();

// The mapping that holds AAddress (all empty when none does). Contiguous
// entries with the same permissions count as one: qemu's emulated maps may
// list one mapping in pieces.
TMapping MappingAt(const void* AAddress);

// The lines of the mappings that are writable and executable at once; ""
// when there are none.
std::string WritableAndExecutable();

}  // namespace quill::testing
