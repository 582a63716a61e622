// What every target's assembler shares: labels bound and patched by the
// assembler, and the listing of what it wrote. The x86-64 encoder builds on it
// (Assembler_x64.h); an encoder for another processor would too.
//
// A label is a position in the code known once it is bound. A jump or a
// PC-relative load names the label; the assembler notes where its
// displacement lies and fills it in when the routine is finished, so no
// writer counts an offset by hand.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "backend/Code.h"

namespace quill {

// The bytes of one instruction while it is formed: a local of the encoding
// function, so the compiler keeps its length in a register.
struct TBytes {
  std::uint8_t Bytes[16];  // x86 instructions are at most 15 bytes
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
  explicit TAssemblerBase(TCode& ACode, bool AListing = false) : FCode(ACode), FListing(AListing) {}
  TAssemblerBase(const TAssemblerBase&) = delete;
  TAssemblerBase& operator=(const TAssemblerBase&) = delete;

  TCode& Code() noexcept { return FCode; }
  std::int32_t Offset() const noexcept { return FCode.Size(); }

  TLabel NewLabel();
  // The label stands for the current offset from now on.
  void Bind(TLabel ALabel);
  bool IsBound(TLabel ALabel) const { return FLabels[static_cast<std::size_t>(ALabel.Id)] >= 0; }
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
  // The peephole pass over the code written so far; the listing loses the
  // lines of what it deletes and keeps the offsets of the rest in step.
  void Optimize(std::string_view APattern);

  bool IsListing() const noexcept { return FListing; }
  // The instructions written so far, one per line: offset, bytes in hex, text.
  std::string Listing() const;

protected:
  // A displacement of ASize bytes at AAt that must hold the label's offset
  // minus AFrom (the end of its instruction).
  struct TFixup {
    std::int32_t At;
    std::int32_t From;
    std::int32_t Label;
    std::uint8_t Size;  // 1 or 4
  };
  // Notes a displacement to patch; AFrom is set by EndInstruction when -1.
  void AddFixup(std::int32_t AAt, TLabel ALabel, std::uint8_t ASize, std::int32_t AFrom = -1);
  // The instruction that began at AStart is complete: pending fixups learn its
  // end, and with the listing on, its text (ATextOf()) is noted. The text is
  // formed only for a listing, so writing code costs no string work.
  // The bytes go to the code at once, so the buffer is asked for room once.
  template <class TText>
  __attribute__((always_inline)) void EndInstruction(const TBytes& ABytes, std::int32_t AStart, TText&& ATextOf) {
    if (ABytes.Length) FCode.AddInstruction(ABytes.Bytes, ABytes.Length);
    if (FFixupOpen) ResolveFrom();
    if (__builtin_expect(FListing, false)) Note(AStart, ATextOf());
  }
  void ResolveFrom() {
    for (std::size_t i = FOpenFixups; i < FFixups.size(); ++i)
      if (FFixups[i].From < 0) FFixups[i].From = FCode.Size();
    FOpenFixups = FFixups.size();
    FFixupOpen = false;
  }
  void Note(std::int32_t AStart, const std::string& AText);
  static std::string ImmediateText(const char* AMnemonic, std::int32_t AImmediate);
  // The offset bound to a label, or -1.
  std::int32_t LabelOffset(TLabel ALabel) const { return FLabels[static_cast<std::size_t>(ALabel.Id)]; }

  TCode& FCode;

private:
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
  std::vector<TLine> FLines;
};

}  // namespace quill
