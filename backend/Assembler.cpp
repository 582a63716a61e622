// Labels, their patching and the listing: the part of the assembler that does
// not depend on the processor.
#include "backend/Assembler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "quill/Exceptions.h"

namespace quill {

// The tables start with room for a short routine's labels and fixups, so that
// a compile does not allocate them again and again as they grow.
constexpr std::size_t FirstRoom = 16;
// The memory of tables up to this many entries (some 40 KB) is kept, so that
// a long formula compiled once does not hold more.
constexpr std::size_t KeptRoom = 1024;

namespace {
// The set of tables kept, taken and given back by one atomic exchange each, so
// that compiles on several threads never wait for each other: a compile that
// finds the set taken starts with empty tables. Unloading the library frees it.
template <class TTables>
struct TSpare {
  std::atomic<TTables*> Tables{nullptr};
  ~TSpare() { delete Tables.load(); }
};
}  // namespace

std::atomic<TAssemblerBase::TKeptTables*>& TAssemblerBase::SpareTables() {
  static TSpare<TKeptTables> spare;
  return spare.Tables;
}

TAssemblerBase::TAssemblerBase(TCode& ACode, bool AListing)
    : FCode(ACode), FListing(AListing), FKept(SpareTables().exchange(nullptr, std::memory_order_acquire)) {
  if (!FKept) return;
  FLabels.swap(FKept->Labels);
  FFixups.swap(FKept->Fixups);
  FShortJumps.swap(FKept->ShortJumps);
  FPool.swap(FKept->Pool);
}

TAssemblerBase::~TAssemblerBase() {
  // The plain new, not the nothrow one: a host (or a test) that replaces
  // operator new and delete but not the nothrow form would otherwise free
  // with its own delete what another allocator made.
  if (!FKept) {
    try {
      FKept.reset(new TKeptTables);
    } catch (const std::bad_alloc&) {
      return;  // nothing is kept
    }
  }
  auto keep = [](auto& ATable, auto& AKept) {
    if (ATable.capacity() > KeptRoom || ATable.capacity() <= AKept.capacity()) return;
    ATable.clear();
    ATable.swap(AKept);  // the smaller memory goes with this assembler
  };
  keep(FLabels, FKept->Labels);
  keep(FFixups, FKept->Fixups);
  keep(FShortJumps, FKept->ShortJumps);
  keep(FPool, FKept->Pool);
  delete SpareTables().exchange(FKept.release(), std::memory_order_acq_rel);  // one given back meanwhile goes
}

TLabel TAssemblerBase::NewLabel() {
  if (FLabels.capacity() == 0) FLabels.reserve(FirstRoom);
  FLabels.push_back(-1);
  return TLabel{static_cast<std::int32_t>(FLabels.size() - 1)};
}

void TAssemblerBase::Bind(TLabel ALabel) {
  FLabels[static_cast<std::size_t>(ALabel.Id)] = FCode.Size();
  std::erase_if(FShortJumps, [&](const TShortJump& AJump) {
    if (AJump.Label != ALabel.Id) return false;
    PatchShortJump(AJump.At, FCode.Size());
    return true;
  });
}

void TAssemblerBase::AddFixup(std::int32_t AAt, TLabel ALabel, std::uint8_t ASize, std::int32_t AFrom) {
  if (FFixups.capacity() == 0) FFixups.reserve(FirstRoom);
  FFixups.push_back({AAt, AFrom, ALabel.Id, ASize});
  if (AFrom < 0) FFixupOpen = true;
}

// A displacement that does not reach (a rel8, an A64 field) is a fault of
// the writer that chose the form, not of the formula: it must never ship as a
// wrong jump.
void TAssemblerBase::PatchShortJump(std::int32_t AAt, std::int32_t ATarget) {
  const std::int32_t displacement = ATarget - (AAt + 1);
  if (displacement < -128 || displacement > 127) throw Exception("JUMP OUT OF RANGE");
  FCode.PatchByte(AAt, static_cast<std::uint8_t>(displacement));
}

std::uint32_t TAssemblerBase::WithWordDisplacement(std::uint32_t AWord, std::uint8_t AField, std::int32_t ABytes) {
  const std::int32_t words = ABytes / 4, limit = 1 << (AField - 1);
  if (ABytes % 4 != 0 || words < -limit || words >= limit) throw Exception("JUMP OUT OF RANGE");
  const std::uint32_t field = static_cast<std::uint32_t>(words) & ((1u << AField) - 1);
  return AField == FixupImm26 ? (AWord & ~0x03FFFFFFu) | field : (AWord & ~(0x7FFFFu << 5)) | field << 5;
}

void TAssemblerBase::Finish() {
  if (!FShortJumps.empty()) throw Exception("UNBOUND LABEL");
  ResolveFrom();
  for (const TFixup& fixup : FFixups) {
    const std::int32_t target = FLabels[static_cast<std::size_t>(fixup.Label)];
    if (target < 0) throw Exception("UNBOUND LABEL");
    const std::int32_t displacement = target - fixup.From;
    if (fixup.Size == FixupImm26 || fixup.Size == FixupImm19) {
      std::uint32_t word;
      std::memcpy(&word, FCode.Buffer() + fixup.At, 4);
      FCode.PatchDWord(fixup.At, static_cast<std::int32_t>(WithWordDisplacement(word, fixup.Size, displacement)));
    } else {
      FCode.PatchDWord(fixup.At, displacement);
    }
  }
  FFixups.clear();
  FOpenFixups = 0;
}

// A short pool is searched in order, which costs less than hashing; a long
// one (a long formula's many constants) gets an index, so the cost stays
// linear in the number of constants.
TLabel TAssemblerBase::PoolConstant(std::uint64_t ABits) {
  constexpr std::size_t SearchedInOrder = 16;
  if (FPoolIndex.empty()) {
    for (const TPoolEntry& entry : FPool)
      if (entry.Bits == ABits) return TLabel{entry.Label};
    if (FPool.capacity() == 0) FPool.reserve(SearchedInOrder);
    FPool.push_back({ABits, NewLabel().Id});
    if (FPool.size() > SearchedInOrder)
      for (std::size_t i = 0; i < FPool.size(); ++i) FPoolIndex.emplace(FPool[i].Bits, i);
    return TLabel{FPool.back().Label};
  }
  auto [slot, added] = FPoolIndex.try_emplace(ABits, FPool.size());
  if (added) FPool.push_back({ABits, NewLabel().Id});
  return TLabel{FPool[slot->second].Label};
}

void TAssemblerBase::WritePoolConstants(const char* AFormat) {
  for (const TPoolEntry& entry : FPool) {
    const std::int32_t start = Offset();
    Bind(TLabel{entry.Label});
    FCode.AddCodeQWord(entry.Bits);
    EndInstruction(TBytes{}, start, [&] {
      char text[32];
      std::snprintf(text, sizeof text, AFormat, static_cast<unsigned long long>(entry.Bits));
      return std::string(text);
    });
  }
  FPool.clear();
  FPoolIndex.clear();
}

void TAssemblerBase::Note(std::int32_t AStart, const std::string& AText) {
  FLines.push_back({AStart, FCode.Size() - AStart, AText});
}

std::string TAssemblerBase::ImmediateText(const char* AMnemonic, std::int32_t AImmediate) {
  std::string text = AMnemonic;
  char value[16];
  std::snprintf(value, sizeof value, "0x%X", static_cast<unsigned>(AImmediate));
  const std::size_t at = text.find("imm32");
  if (at == std::string::npos) return text + ", " + value;
  return text.replace(at, 5, value);
}

// The pass deletes whole template instructions only, so every deleted range
// covers whole lines. Labels and pending displacements lie between
// instructions: each moves down by the bytes deleted before it.
void TAssemblerBase::Optimize(std::string_view APattern) {
  if (!FListing && FFixups.empty()) return FCode.Optimize(APattern);
  std::vector<std::int32_t> deleted;
  FCode.Optimize(APattern, &deleted);
  MoveAfterDeletions(deleted, static_cast<std::int32_t>(APattern.size()));
}

void TAssemblerBase::Optimize(const std::vector<std::int32_t>& AAt, std::int32_t ALength) {
  FCode.Delete(AAt, ALength);
  MoveAfterDeletions(AAt, ALength);
}

void TAssemblerBase::MoveAfterDeletions(const std::vector<std::int32_t>& ADeleted, std::int32_t ALength) {
  if (ADeleted.empty()) return;
  // The offset after the pass of what stood at AOffset before it.
  auto moved = [&](std::int32_t AOffset) {
    const auto before = std::upper_bound(ADeleted.begin(), ADeleted.end(), AOffset - ALength);
    if (before != ADeleted.end() && *before < AOffset) throw Exception("JUMP INTO A DELETED PAIR");
    return AOffset - ALength * static_cast<std::int32_t>(before - ADeleted.begin());
  };
  for (std::int32_t& label : FLabels)
    if (label >= 0) label = moved(label);
  for (TFixup& fixup : FFixups) {
    fixup.At = moved(fixup.At);
    if (fixup.From >= 0) fixup.From = moved(fixup.From);
  }
  for (TShortJump& jump : FShortJumps) jump.At = moved(jump.At);
  if (!FListing) return;
  std::size_t next = 0;        // the first deletion not yet behind the line
  std::int32_t shift = 0;      // bytes deleted before the line
  std::vector<TLine> kept;
  for (TLine& line : FLines) {
    while (next < ADeleted.size() && ADeleted[next] + ALength <= line.Offset) {
      ++next;
      shift += ALength;
    }
    if (next < ADeleted.size() && line.Offset >= ADeleted[next]) continue;  // inside a deleted range
    line.Offset -= shift;
    kept.push_back(std::move(line));
  }
  FLines = std::move(kept);
}

std::string TAssemblerBase::Listing() const {
  std::string listing;
  char prefix[16];
  for (const TLine& line : FLines) {
    std::snprintf(prefix, sizeof prefix, "%04X  ", static_cast<unsigned>(line.Offset));
    listing += prefix;
    std::string bytes;
    for (std::int32_t i = 0; i < line.Length; ++i) {
      std::snprintf(prefix, sizeof prefix, "%02X", FCode.Buffer()[line.Offset + i]);
      bytes += prefix;
    }
    bytes.resize(bytes.size() < 24 ? 24 : bytes.size() + 1, ' ');
    listing += bytes + line.Text + "\n";
  }
  return listing;
}

}  // namespace quill
