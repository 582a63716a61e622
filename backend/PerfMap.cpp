// The perf map: one line per routine, "<start> <size> <name>" in hex.
#include "backend/PerfMap.h"

#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace quill {

namespace {

constexpr std::size_t NameLength = 40;  // characters of the formula in a name

bool EnabledByEnvironment() noexcept {
  const char* value = std::getenv("QUILL_PERF_MAP");
  return value && std::strcmp(value, "1") == 0;
}

std::atomic<bool> GEnabled{EnabledByEnvironment()};
std::mutex GLock;  // one line at a time

}  // namespace

bool PerfMapEnabled() noexcept { return GEnabled.load(std::memory_order_relaxed); }

void EnablePerfMap(bool AEnabled) noexcept { GEnabled.store(AEnabled); }

// The file is opened for each routine: the process id in its name changes
// with a fork, and a profiled process compiles rarely enough.
void AnnounceRoutine(const std::uint8_t* AEntry, std::size_t ASize, std::string_view AFormula,
                     std::string_view ASuffix) noexcept {
  if (!PerfMapEnabled() || !AEntry) return;
  try {
    std::string name(AFormula.substr(0, NameLength));
    for (char& c : name)
      if (static_cast<unsigned char>(c) < ' ') c = ' ';  // one line per routine
    name += ASuffix;
    char path[64];
    std::snprintf(path, sizeof path, "/tmp/perf-%ld.map", static_cast<long>(::getpid()));
    std::lock_guard<std::mutex> lock(GLock);
    if (std::FILE* map = std::fopen(path, "a")) {
      std::fprintf(map, "%" PRIxPTR " %zx quill:%s\n", reinterpret_cast<std::uintptr_t>(AEntry), ASize, name.c_str());
      std::fclose(map);
    }
  } catch (...) {  // no memory for the name: no line
  }
}

}  // namespace quill
