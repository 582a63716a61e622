// What every target's assembler shares: labels bound and patched by the
// assembler, and the listing of what it wrote. The x86-64 encoder
// (x86_64/Assembler_x64.h) and the A64 encoder (aarch64/Assembler_a64.h)
// build on it; the i386 x87 templates use it as it is.
//
// A label is a position in the code known once it is bound. A jump or a
// PC-relative load names the label; the assembler notes where its
// displacement lies and fills it in when the routine is finished, so no
// writer counts an offset by hand.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/Code.h"

// The encoders define their instruction forms inline in their headers, so that
// a writer's constant operands fold into constant bytes where it calls them.
#define QUILL_ALWAYS_INLINE __attribute__((always_inline))

namespace quill {

// The bytes of one instruction while it is formed: in place at the end of the
// code (TAssemblerBase::InstructionBytes), so nothing is copied, and a local
// of the encoding function, so the compiler keeps the cursor and the length in
// registers. Empty for what went to the code otherwise (templates, data).
struct TBytes {
  std::uint8_t* Bytes = nullptr;  // room for the longest x86 instruction, 15 bytes
  std::int32_t Length = 0;
  void Byte(std::uint8_t AByte) { Bytes[Length++] = AByte; }
  void DWord(std::int32_t AValue) {
    std::memcpy(Bytes + Length, &AValue, 4);
    Length += 4;
  }
  void QWord(std::uint64_t AValue) {
    std::memcpy(Bytes + Length, &AValue, 8);
    Length += 8;
  }
};

// A position in the code, bound once.
struct TLabel {
  std::int32_t Id = -1;  // index into the assembler's label table
};

class TAssemblerBase {
public:
  // Writes at the end of ACode. With AListing, every instruction is also noted
  // as a listing line (tests and tools); without, no text is formed at all.
  // The tables of labels, fixups and constants start with the memory an
  // assembler left (TKeptTables), so that a compile does not allocate them
  // again and again as they grow.
  explicit TAssemblerBase(TCode& ACode, bool AListing = false);
  ~TAssemblerBase();
  TAssemblerBase(const TAssemblerBase&) = delete;
  TAssemblerBase& operator=(const TAssemblerBase&) = delete;

  TCode& Code() noexcept { return FCode; }
  std::int32_t Offset() const noexcept { return FCode.Size(); }

  TLabel NewLabel();
  // The label stands for the current offset from now on.
  void Bind(TLabel ALabel);
  bool IsBound(TLabel ALabel) const { return FLabels[static_cast<std::size_t>(ALabel.Id)] >= 0; }
  // The offset bound to a label, or -1.
  std::int32_t LabelOffset(TLabel ALabel) const { return FLabels[static_cast<std::size_t>(ALabel.Id)]; }
  // Fills in every displacement that names a label; raises Exception for a
  // label never bound. Call once the routine and its data are written.
  void Finish();

  // A fixed template instruction (the x87 templates of every target).
  void Insn(const TInsn& AInsn) {
    const std::int32_t start = Offset();
    TBytes none;  // the template's bytes go to the code directly
    FCode.AddInsn(AInsn);
    EndInstruction(none, start, [&] { return std::string(AInsn.Mnemonic); });
  }
  // A template followed by a 32-bit immediate (i386: addresses, halves of
  // constants); the listing shows its value where the mnemonic says "imm32".
  void Insn(const TInsn& AInsn, std::int32_t AImmediate) {
    const std::int32_t start = Offset();
    TBytes none;
    FCode.AddInsn(AInsn);
    FCode.AddCodeDWord(AImmediate);
    EndInstruction(none, start, [&] { return ImmediateText(AInsn.Mnemonic, AImmediate); });
  }
  // A short jump template (its opcode, then a displacement byte of 0) to
  // ATarget. A short jump stays within one x87 template, which holds no
  // store-and-reload pair, so the peephole pass never deletes code between
  // the jump and its label: the displacement is final once both are written.
  // A backward jump gets it here, a forward one when its label is bound; where
  // it does not reach, that raises. The listing names the label: "je   L3".
  void ShortJump(const TInsn& AInsn, TLabel ATarget) {
    const std::int32_t start = Offset();
    TBytes none;
    FCode.AddInsn(AInsn);
    if (IsBound(ATarget))
      PatchShortJump(Offset() - 1, LabelOffset(ATarget));
    else
      FShortJumps.push_back({Offset() - 1, ATarget.Id});
    EndInstruction(none, start, [&] { return AInsn.Mnemonic + ("L" + std::to_string(ATarget.Id)); });
  }
  // A near jump template (its opcode bytes, then a rel32 of 0) to ATarget,
  // for a jump over code of any length; Finish fills in the displacement.
  void NearJump(const TInsn& AInsn, TLabel ATarget) {
    const std::int32_t start = Offset();
    TBytes none;
    FCode.AddInsn(AInsn);
    FCode.AddCodeDWord(0);
    AddFixup(Offset() - 4, ATarget, 4, Offset());
    EndInstruction(none, start, [&] { return AInsn.Mnemonic + ("L" + std::to_string(ATarget.Id)); });
  }
  // The peephole pass over the code written so far; the listing loses the
  // lines of what it deletes and keeps the offsets of the rest in step, and
  // so do the labels and the displacements still to fill in: run it before
  // Finish. A label inside a deleted occurrence (a jump into the middle of a
  // store-and-reload pair) raises Exception: the pass never changes where a
  // jump lands.
  void Optimize(std::string_view APattern);
  // The same pass where the writer noted each occurrence as it wrote it: the
  // ALength bytes at each offset of AAt (ascending) go, and nothing is
  // searched.
  void Optimize(const std::vector<std::int32_t>& AAt, std::int32_t ALength);

  bool IsListing() const noexcept { return FListing; }
  // The instructions written so far, one per line: offset, bytes in hex, text.
  std::string Listing() const;

protected:
  // A displacement at AAt that must hold the label's offset minus AFrom. On
  // x86 it is a dword of its own, counted from the end of its
  // instruction; on A64 it is a field of the instruction word at AAt, counted
  // in words from that instruction itself.
  struct TFixup {
    std::int32_t At;
    std::int32_t From;
    std::int32_t Label;
    std::uint8_t Size;  // 4 bytes, or FixupImm26, FixupImm19
  };
  static constexpr std::uint8_t FixupImm26 = 26;  // bits 0..25 (b)
  static constexpr std::uint8_t FixupImm19 = 19;  // bits 5..23 (b.cond, ldr literal)
  // Notes a displacement to patch; AFrom is set by EndInstruction when -1.
  void AddFixup(std::int32_t AAt, TLabel ALabel, std::uint8_t ASize, std::int32_t AFrom = -1);
  // The A64 word AWord with the displacement of ABytes (a multiple of 4) in
  // the field AField; raises Exception when it does not reach.
  static std::uint32_t WithWordDisplacement(std::uint32_t AWord, std::uint8_t AField, std::int32_t ABytes);
  // The room where the next instruction is formed; nothing else is appended
  // to the code until EndInstruction.
  TBytes InstructionBytes() { return {FCode.InstructionRoom()}; }
  // The instruction that began at AStart is complete: its bytes formed in
  // place become code, pending fixups learn its end, and with the listing on,
  // its text (ATextOf()) is noted. The text is formed only for a listing, so
  // writing code costs no string work.
  template <class TText>
  __attribute__((always_inline)) void EndInstruction(const TBytes& ABytes, std::int32_t AStart, TText&& ATextOf) {
    if (ABytes.Length) FCode.CommitInstruction(ABytes.Length);
    if (FFixupOpen) ResolveFrom();
    if (__builtin_expect(FListing, false)) Note(AStart, ATextOf());
  }
  void ResolveFrom() {
    for (std::size_t i = FOpenFixups; i < FFixups.size(); ++i)
      if (FFixups[i].From < 0) FFixups[i].From = FCode.Size();
    FOpenFixups = FFixups.size();
    FFixupOpen = false;
  }
  // Fills in the displacement byte at AAt, the last of its jump, to reach ATarget.
  void PatchShortJump(std::int32_t AAt, std::int32_t ATarget);
  void Note(std::int32_t AStart, const std::string& AText);
  static std::string ImmediateText(const char* AMnemonic, std::int32_t AImmediate);
  // Labels, displacements still to fill in and listing lines after the pass
  // deleted ALength bytes at each offset of ADeleted.
  void MoveAfterDeletions(const std::vector<std::int32_t>& ADeleted, std::int32_t ALength);

  // The routine's constant pool: 64-bit values read PC-relative, each value
  // once, written after the last instruction.
  // The label of the pool's slot for ABits.
  TLabel PoolConstant(std::uint64_t ABits);
  bool PoolEmpty() const noexcept { return FPool.empty(); }
  // Binds each slot's label at its value, listed with AFormat (printf, one
  // unsigned long long), and empties the pool. The encoder aligns first.
  void WritePoolConstants(const char* AFormat);

  TCode& FCode;

private:
  struct TPoolEntry {
    std::uint64_t Bits;
    std::int32_t Label;
  };
  struct TShortJump {
    std::int32_t At;     // the displacement byte
    std::int32_t Label;  // not yet bound
  };
  struct TLine {
    std::int32_t Offset;
    std::int32_t Length;
    std::string Text;
  };
  bool FListing;
  std::vector<std::int32_t> FLabels;  // offset of each label, -1 until bound
  std::vector<TFixup> FFixups;
  std::size_t FOpenFixups = 0;        // fixups before this index know their end
  bool FFixupOpen = false;            // a fixup waits for the end of its instruction
  std::vector<TShortJump> FShortJumps;  // forward short jumps whose label is not yet bound: a few at most
  std::vector<TLine> FLines;
  std::vector<TPoolEntry> FPool;                              // in first use order
  std::unordered_map<std::uint64_t, std::size_t> FPoolIndex;  // bits -> index in FPool, for a long pool
  // Empty tables whose memory the process keeps between assemblers: one set,
  // which an assembler takes and gives back (Assembler.cpp).
  struct TKeptTables {
    std::vector<std::int32_t> Labels;
    std::vector<TFixup> Fixups;
    std::vector<TShortJump> ShortJumps;
    std::vector<TPoolEntry> Pool;
  };
  static std::atomic<TKeptTables*>& SpareTables();
  std::unique_ptr<TKeptTables> FKept;  // the set taken, or null when another assembler had it
};

}  // namespace quill
