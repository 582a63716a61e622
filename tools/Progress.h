// The progress line of a long run: "quill: 40% of 10000000 points" on standard
// error, redrawn in place a few times a second and erased at the end, so that
// nothing of it stays on the terminal or reaches a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace quill {

class TProgress {
public:
  // A line about ATotal items (0: a count without a total) called AUnit,
  // written to AStream when AShown, first after ADelay.
  TProgress(std::FILE* AStream, bool AShown, std::uint64_t ATotal, const char* AUnit,
            std::chrono::milliseconds ADelay);
  ~TProgress() { Clear(); }
  TProgress(const TProgress&) = delete;
  TProgress& operator=(const TProgress&) = delete;

  // ADone items are done: redraws the line when it is time to.
  void Update(std::uint64_t ADone);
  // Erases the line, before other text on the stream and at the end.
  void Clear();

  // The line's text for ADone of ATotal items.
  static std::string Text(std::uint64_t ADone, std::uint64_t ATotal, const char* AUnit);
  // Whether a progress line would be seen: standard error is a terminal and
  // standard output goes elsewhere, where the line would not break its text.
  static bool OnTerminal();

private:
  using TClock = std::chrono::steady_clock;
  std::FILE* FStream;         // not owned
  bool FShown;                // a terminal is there to show the line
  std::uint64_t FTotal;       // 0 when unknown
  const char* FUnit;          // "points", "lines"
  TClock::time_point FNext;   // the earliest time of the next redraw
  std::size_t FWidth = 0;     // of the line on the terminal now; 0 none
};

}  // namespace quill
