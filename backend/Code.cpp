// The code buffer and its peephole pass.
#include "backend/Code.h"

#include <cstring>

#include "backend/CodeGen.h"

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
void TCode::EnsureFree(std::int32_t ABytes) {
  if (!FMemory.IsExecutable() && FCapacity - FSize >= ABytes) return;
  if (FMemory.IsExecutable()) FMemory.MakeWritable();
  if (FCapacity - FSize < ABytes) GrowBuffer();
}

void TCode::AddCodeByte(std::uint8_t AByte) {
  EnsureFree(1);
  FMemory.Data()[FSize++] = AByte;
}

void TCode::AddCodeWord(std::uint16_t AWord) {
  AddCodeByte(static_cast<std::uint8_t>(AWord >> 8));
  AddCodeByte(static_cast<std::uint8_t>(AWord));
}

void TCode::AddCodeDWord(std::int32_t ADWord) {
  EnsureFree(4);
  auto bits = static_cast<std::uint32_t>(ADWord);
  for (int i = 0; i < 4; ++i) FMemory.Data()[FSize++] = static_cast<std::uint8_t>(bits >> (8 * i));
}

void TCode::AddCodeQWord(std::uint64_t AQWord) {
  EnsureFree(8);
  for (int i = 0; i < 8; ++i) FMemory.Data()[FSize++] = static_cast<std::uint8_t>(AQWord >> (8 * i));
}

void TCode::AddCodeDouble(double AValue) {
  EnsureFree(8);
  std::memcpy(FMemory.Data() + FSize, &AValue, 8);
  FSize += 8;
}

void TCode::AddInsn(const TInsn& AInsn) {
  EnsureFree(AInsn.Length);
  std::memcpy(FMemory.Data() + FSize, AInsn.Bytes, AInsn.Length);
  FSize += AInsn.Length;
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
// linear time.
void TCode::Optimize() {
  std::string_view pattern = TEmitter::PeepholePattern();
  auto length = static_cast<std::int32_t>(pattern.size());
  if (FSize < length) return;
  if (FMemory.IsExecutable()) FMemory.MakeWritable();
  std::uint8_t* code = FMemory.Data();
  std::int32_t write = 0;
  std::int32_t read = 0;
  while (read < FSize) {
    if (code[read] == static_cast<std::uint8_t>(pattern[0]) && read + length <= FSize &&
        std::memcmp(code + read, pattern.data(), pattern.size()) == 0) {
      read += length;
    } else {
      code[write++] = code[read++];
    }
  }
  FSize = write;
}

void TCode::Seal() { FMemory.MakeExecutable(); }

}  // namespace quill
