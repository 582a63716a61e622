// The bodies of Quill's fuzz targets. libFuzzer calls them through
// FuzzMain.cpp; the ordinary test run replays the seed corpus and every
// regression input through them (tests/fuzz/CorpusReplayTest.cpp), so they
// build with any compiler and report a finding by throwing EFuzzFinding,
// which under libFuzzer ends the run as a crash with the input saved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace quill::fuzz {

// A fault a target found: a wrong value, a state left behind, an exception
// of the wrong kind.
class EFuzzFinding : public std::logic_error {
public:
  using std::logic_error::logic_error;
};

// The formula text through Compile and Evaluate at fixed points, with host
// functions and variables registered. Every input must end in a value or an
// exception of the library (or the host's own), with the x87 unit left as it
// was found and the error state consistent.
void FuzzFormula(const std::uint8_t* AData, std::size_t ASize);

// A compiled formula against the reference interpreter of its command list,
// on every code model, at x, y and z in {0, -0, 1.5, -2.5, 1e300, NaN, inf}.
void FuzzDifferential(const std::uint8_t* AData, std::size_t ASize);

// Format with an arbitrary template and up to four arguments (the input split
// at NUL bytes), against a plain second implementation, also as a message text
// that a host assigned.
void FuzzFormat(const std::uint8_t* AData, std::size_t ASize);

// Number text against the standard library's correctly rounded conversion,
// directly and as a formula.
void FuzzNumber(const std::uint8_t* AData, std::size_t ASize);

// The targets by name, as the corpus folders are named.
struct TFuzzTarget {
  const char* Name;
  void (*Run)(const std::uint8_t*, std::size_t);
};
inline constexpr TFuzzTarget FuzzTargets[] = {
    {"formula", &FuzzFormula},
    {"differential", &FuzzDifferential},
    {"format", &FuzzFormat},
    {"number", &FuzzNumber},
};

}  // namespace quill::fuzz
