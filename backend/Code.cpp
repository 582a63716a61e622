// The code buffer and its peephole pass.
#include "backend/Code.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string.h>  // memmem
#include <new>


namespace quill {

TCode::~TCode() { std::free(FScratch); }

void TCode::Rewind() {
  FRoutine.Release();
  FSize = 0;
  FWritable = std::min(FCapacity, FScratchSize);
}

// The capacity the host sees; the memory underneath follows at the next append.
void TCode::GrowBuffer() {
  FCapacity += GrowthStep;
  if (!FRoutine) FWritable = std::min(FCapacity, FScratchSize);
}

// One growth always suffices for a single append.
void TCode::MakeFree(std::int32_t ABytes) {
  if (FRoutine) Unseal();
  if (FCapacity - FSize < ABytes) GrowBuffer();
  Reserve(FSize + ABytes);
}

// At least ABytes of writable memory, keeping the code. Doubling makes n
// appends cost O(n) in total; a short routine needs no more than the first
// few hundred bytes. The memory grows by realloc, which moves a large block by
// remapping its pages rather than copying them: a long routine is written
// into memory touched once.
void TCode::Reserve(std::int32_t ABytes) {
  if (ABytes > FScratchSize) {
    constexpr std::int32_t First = 256;
    std::int32_t size = std::max({ABytes, First, FScratchSize <= INT32_MAX / 2 ? 2 * FScratchSize : INT32_MAX});
    void* scratch = std::realloc(FScratch, static_cast<std::size_t>(size) + Slack);
    if (!scratch) throw std::bad_alloc();
    FScratch = static_cast<std::uint8_t*>(scratch);
    FScratchSize = size;
  }
  FWritable = std::min(FCapacity, FScratchSize);
}

// The sealed routine's bytes go back into writable memory, and its block to the arena.
void TCode::Unseal() {
  FWritable = 0;
  const std::int32_t size = FSize;
  FSize = 0;  // nothing to keep in the old scratch, if there is one
  Reserve(size);
  std::memcpy(FScratch, FRoutine.Entry(), static_cast<std::size_t>(size));
  FSize = size;
  FRoutine.Release();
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
// linear time. The search is the C library's (memmem); Delete then moves the
// runs between the occurrences down, so the pass mostly reads.
void TCode::Optimize(std::string_view APattern, std::vector<std::int32_t>* ADeleted) {
  const std::size_t length = APattern.size();
  if (length == 0 || FSize < static_cast<std::int32_t>(length)) return;
  std::vector<std::int32_t> found;
  std::vector<std::int32_t>& at = ADeleted ? *ADeleted : found;
  at.clear();
  const std::uint8_t* const code = Buffer();
  const std::uint8_t* const end = code + FSize;
  for (const std::uint8_t* read = code;;) {
    const void* match = memmem(read, static_cast<std::size_t>(end - read), APattern.data(), length);
    if (!match) break;
    const auto* const occurrence = static_cast<const std::uint8_t*>(match);
    at.push_back(static_cast<std::int32_t>(occurrence - code));
    read = occurrence + length;
  }
  Delete(at, static_cast<std::int32_t>(length));
}

void TCode::Delete(const std::vector<std::int32_t>& AAt, std::int32_t ALength) {
  if (AAt.empty()) return;
  if (FRoutine) Unseal();
  std::int32_t write = AAt.front();
  for (std::size_t i = 0; i < AAt.size(); ++i) {
    const std::int32_t read = AAt[i] + ALength;
    const std::int32_t end = i + 1 < AAt.size() ? AAt[i + 1] : FSize;
    std::memmove(FScratch + write, FScratch + read, static_cast<std::size_t>(end - read));
    write += end - read;
  }
  FSize = write;
}

// The memory the code was written into goes once the routine is in the arena:
// a compiled routine costs its block only.
void TCode::Seal() {
  if (FRoutine) return;
  FRoutine.Assign(FScratch, static_cast<std::size_t>(FSize), true);  // the scratch is freed next
  std::free(FScratch);
  FScratch = nullptr;
  FScratchSize = 0;
  FWritable = 0;
}

}  // namespace quill
