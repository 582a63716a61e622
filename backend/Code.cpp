// The code buffer and its peephole pass.
#include "backend/Code.h"

#include <cstring>
#include <functional>


namespace quill {

TCode::TCode() {
  FMemory.Reserve(GrowthStep);
  FCapacity = GrowthStep;
}

void TCode::Rewind() {
  FMemory.MakeWritable();
  FSize = 0;
}

void TCode::GrowBuffer() {
  FMemory.Reserve(static_cast<std::size_t>(FCapacity) + GrowthStep);  // raises before anything changes
  FCapacity += GrowthStep;
}

// One growth always suffices for a single append.
void TCode::MakeFree(std::int32_t ABytes) {
  if (FMemory.IsExecutable()) FMemory.MakeWritable();
  if (FCapacity - FSize < ABytes) GrowBuffer();
}

std::int32_t TCode::CodePos(std::string_view APattern) const noexcept {
  auto length = static_cast<std::int32_t>(APattern.size());
  if (FSize < length) return -1;
  for (std::int32_t p = 0; p + length <= FSize; ++p)
    if (std::memcmp(Buffer() + p, APattern.data(), APattern.size()) == 0) return p;
  return -1;
}

// The pattern is a push-result followed by a fetch. The templates never
// contain it except at such a boundary, and deleting one occurrence never forms
// a new one across the seam, so a single forward pass that skips each
// occurrence gives what repeated searches from the start would give, in
// linear time. The search skips ahead by up to the pattern's length per step,
// and the code before the first occurrence is not rewritten at all: the pass
// mostly reads.
void TCode::Optimize(std::string_view APattern) {
  std::string_view text = APattern;
  if (FSize < static_cast<std::int32_t>(text.size())) return;
  if (FMemory.IsExecutable()) FMemory.MakeWritable();
  const auto* pattern = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::boyer_moore_horspool_searcher search(pattern, pattern + text.size());
  std::uint8_t* const code = FMemory.Data();
  std::uint8_t* const end = code + FSize;
  std::uint8_t* write = code;
  std::uint8_t* read = code;
  for (;;) {
    auto [found, after] = search(read, end);
    if (write != read) std::memmove(write, read, static_cast<std::size_t>(found - read));
    write += found - read;
    if (found == end) break;
    read = after;
  }
  FSize = static_cast<std::int32_t>(write - code);
}

void TCode::Seal() { FMemory.MakeExecutable(); }

}  // namespace quill
