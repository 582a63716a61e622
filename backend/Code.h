// The code buffer: a growable block into which the code generator writes a
// routine, and the peephole pass that cleans it.
//
// Capacity grows in steps of 1024 bytes. Underneath, the bytes are written
// into ordinary memory that grows geometrically, so that a long routine costs
// linear time to write; Seal copies them into a block of the code arena,
// where the routine runs and where Buffer then shows them, and lets the
// ordinary memory go. The code holds absolute addresses and displacements
// within itself only, so it runs wherever the copy lands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "rtl/ExecutableMemory.h"

namespace quill {

// One machine instruction of a template, written like a listing line.
struct TInsn {
  std::uint8_t Bytes[8];   // the encoding, without immediates that follow it
  std::uint8_t Length;     // number of bytes used in Bytes
  const char* Mnemonic;    // as an assembler would print it
};

class TCode {
public:
  static constexpr std::int32_t GrowthStep = 1024;  // initial capacity and growth step

  TCode() = default;
  TCode(const TCode&) = delete;
  TCode& operator=(const TCode&) = delete;
  ~TCode();

  std::int32_t Capacity() const noexcept { return FCapacity; }  // bytes the code may take before the buffer grows
  std::int32_t Size() const noexcept { return FSize; }          // bytes of code written
  // The code: in the arena once sealed, where it runs, before that in the
  // memory it is written into.
  const std::uint8_t* Buffer() const noexcept { return FRoutine ? FRoutine.Entry() : FScratch; }
  // The routine's entry; null until sealed.
  const std::uint8_t* Entry() const noexcept { return FRoutine.Entry(); }

  // Starts a new routine at offset 0; the sealed one is released.
  void Rewind();
  // The appends run once per instruction or immediate, so they are inline.
  // x86 stores integers least significant byte first, the order of the dword
  // and the qword.
  void AddCodeByte(std::uint8_t AByte) {
    EnsureFree(1);
    FScratch[FSize++] = AByte;
  }
  void AddCodeWord(std::uint16_t AWord) {  // most significant byte first: D9EE appends D9, EE
    AddCodeByte(static_cast<std::uint8_t>(AWord >> 8));
    AddCodeByte(static_cast<std::uint8_t>(AWord));
  }
  void AddCodeDWord(std::int32_t ADWord) { AddBytes(&ADWord, 4); }     // least significant byte first
  void AddCodeQWord(std::uint64_t AQWord) { AddBytes(&AQWord, 8); }    // least significant byte first
  void AddCodeDouble(double AValue) { AddBytes(&AValue, 8); }          // in memory order
  // ACount bytes in order: one instruction formed elsewhere.
  void AddBytes(const void* ABytes, std::int32_t ACount) {
    EnsureFree(ACount);
    std::memcpy(FScratch + FSize, ABytes, static_cast<std::size_t>(ACount));
    FSize += ACount;
  }
  // The instruction's bytes, in order. All eight bytes of the template are
  // copied at once (the memory has that much to spare): those past the
  // instruction lie beyond Size, whose content is undefined, and the next
  // append overwrites them.
  void AddInsn(const TInsn& AInsn) {
    EnsureFree(AInsn.Length);
    std::memcpy(FScratch + FSize, AInsn.Bytes, sizeof AInsn.Bytes);
    FSize += AInsn.Length;
  }
  // Room for one instruction of at most 16 bytes after Size, where the
  // encoder forms it in place; CommitInstruction then makes its first ALength
  // bytes code. The room is asked for once, whatever the length turns out to
  // be, so the capacity may grow up to 15 bytes before an append of the
  // instruction alone would grow it. Nothing else may be appended in between.
  std::uint8_t* InstructionRoom() {
    EnsureFree(MaxInstruction);
    return FScratch + FSize;
  }
  void CommitInstruction(std::int32_t ALength) { FSize += ALength; }
  // Overwrites the dword at APos, written earlier: a displacement known only
  // once the code after it is written.
  void PatchDWord(std::int32_t APos, std::int32_t ADWord) {
    if (FRoutine) Unseal();
    std::memcpy(FScratch + APos, &ADWord, sizeof ADWord);
  }
  void PatchByte(std::int32_t APos, std::uint8_t AByte) {
    if (FRoutine) Unseal();
    FScratch[APos] = AByte;
  }
  // Adds GrowthStep bytes of capacity, keeping the code.
  void GrowBuffer();

  // Offset of the first occurrence of APattern in the code, or -1.
  std::int32_t CodePos(std::string_view APattern) const noexcept;
  // Deletes every occurrence of APattern, the target's store-and-reload pair
  // (a push-result directly followed by a fetch), in one pass from start to end.
  // With ADeleted, also notes there (emptied first) where each occurrence
  // began, in the code as it was before the pass (for a listing of the code).
  void Optimize(std::string_view APattern, std::vector<std::int32_t>* ADeleted = nullptr);
  // Deletes ALength bytes at each offset of AAt (ascending, the ranges apart),
  // in one pass: the occurrences of the pattern where the writer knows them.
  void Delete(const std::vector<std::int32_t>& AAt, std::int32_t ALength);
  // Copies the routine into the code arena; from now on it may run from
  // Entry, and no longer change. Raises EOutOfMemory or Exception when the
  // system refuses the memory; the code stays unsealed then.
  void Seal();
  bool IsSealed() const noexcept { return static_cast<bool>(FRoutine); }

private:
  static constexpr std::int32_t MaxInstruction = 16;
  // Slack after the writable bytes, so that AddInsn copies whole templates.
  static constexpr std::int32_t Slack = 16;

  // Makes ABytes fit after Size in writable memory. Inline, since it runs once
  // per instruction; the rare work is in MakeFree.
  void EnsureFree(std::int32_t ABytes) {
    if (FWritable - FSize < ABytes) MakeFree(ABytes);
  }
  void MakeFree(std::int32_t ABytes);
  void Reserve(std::int32_t ABytes);
  void Unseal();

  std::int32_t FCapacity = GrowthStep;
  std::int32_t FSize = 0;
  std::int32_t FWritable = 0;         // bytes appendable without MakeFree: 0 while sealed
  std::int32_t FScratchSize = 0;
  std::uint8_t* FScratch = nullptr;   // where the code is written: FScratchSize bytes plus Slack
  TCodeBlock FRoutine;                // the sealed routine
};

}  // namespace quill
