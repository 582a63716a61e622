// Drawing the progress line.
#include "tools/Progress.h"

#include <unistd.h>

namespace quill {

namespace {

// Redraws a few times a second: enough to see it move, and a grid of millions
// of points spends no time on it.
constexpr std::chrono::milliseconds RedrawInterval{200};

}  // namespace

TProgress::TProgress(std::FILE* AStream, bool AShown, std::uint64_t ATotal, const char* AUnit,
                     std::chrono::milliseconds ADelay)
    : FStream(AStream), FShown(AShown), FTotal(ATotal), FUnit(AUnit), FNext(TClock::now() + ADelay) {}

void TProgress::Update(std::uint64_t ADone) {
  if (!FShown) return;
  const TClock::time_point now = TClock::now();
  if (now < FNext) return;
  FNext = now + RedrawInterval;
  const std::string text = Text(ADone, FTotal, FUnit);
  // Blanks over what is left of a longer line before.
  std::string line = "\r" + text + std::string(FWidth > text.size() ? FWidth - text.size() : 0, ' ');
  std::fputs(line.c_str(), FStream);
  std::fflush(FStream);
  FWidth = text.size();
}

void TProgress::Clear() {
  if (FWidth == 0) return;
  std::fputs(("\r" + std::string(FWidth, ' ') + "\r").c_str(), FStream);
  std::fflush(FStream);
  FWidth = 0;
}

std::string TProgress::Text(std::uint64_t ADone, std::uint64_t ATotal, const char* AUnit) {
  if (ATotal == 0) return "quill: " + std::to_string(ADone) + " " + AUnit;
  // Whole percents, rounded down, so that 100 % means done.
  const auto percent = static_cast<unsigned>(static_cast<double>(ADone) / static_cast<double>(ATotal) * 100);
  return "quill: " + std::to_string(percent) + "% of " + std::to_string(ATotal) + " " + AUnit;
}

bool TProgress::OnTerminal() { return ::isatty(STDERR_FILENO) == 1 && ::isatty(STDOUT_FILENO) != 1; }

}  // namespace quill
