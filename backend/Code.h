// The code buffer: a growable block of executable memory into which the code
// generator writes a routine, and the peephole pass that cleans it.
//
// Capacity grows in steps of 1024 bytes. Underneath, the mapping grows
// geometrically, so that a long routine costs linear time to write; the code
// itself holds only absolute addresses, so it may move when the mapping does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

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

  TCode();
  TCode(const TCode&) = delete;
  TCode& operator=(const TCode&) = delete;

  std::int32_t Capacity() const noexcept { return FCapacity; }  // bytes allocated for the code
  std::int32_t Size() const noexcept { return FSize; }          // bytes of code written
  const std::uint8_t* Buffer() const noexcept { return FMemory.Data(); }

  // Starts a new routine at offset 0, in writable memory.
  void Rewind();
  // The appends run once per instruction or immediate, so they are inline.
  // x86 stores integers least significant byte first, the order of the dword
  // and the qword.
  void AddCodeByte(std::uint8_t AByte) {
    EnsureFree(1);
    FMemory.Data()[FSize++] = AByte;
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
    std::memcpy(FMemory.Data() + FSize, ABytes, static_cast<std::size_t>(ACount));
    FSize += ACount;
  }
  // The instruction's bytes, in order. Where the mapping has room, all eight
  // bytes of the template are copied at once: those past the instruction lie
  // beyond Size, whose content is undefined, and the next append overwrites them.
  void AddInsn(const TInsn& AInsn) {
    EnsureFree(AInsn.Length);
    std::uint8_t* at = FMemory.Data() + FSize;
    if (FMemory.MappedSize() - static_cast<std::size_t>(FSize) >= sizeof AInsn.Bytes)
      std::memcpy(at, AInsn.Bytes, sizeof AInsn.Bytes);
    else
      std::memcpy(at, AInsn.Bytes, AInsn.Length);
    FSize += AInsn.Length;
  }
  // An instruction of at most 16 bytes, formed in a 16-byte buffer: copied
  // whole where the mapping has room, as AddInsn does, so the copy is a fixed
  // move rather than a call.
  __attribute__((always_inline)) void AddInstruction(const std::uint8_t (&ABytes)[16], std::int32_t ALength) {
    EnsureFree(ALength);
    std::uint8_t* at = FMemory.Data() + FSize;
    if (FMemory.MappedSize() - static_cast<std::size_t>(FSize) >= sizeof ABytes)
      std::memcpy(at, ABytes, sizeof ABytes);
    else
      std::memcpy(at, ABytes, static_cast<std::size_t>(ALength));
    FSize += ALength;
  }
  // Overwrites the dword at APos, written earlier: a displacement known only
  // once the code after it is written.
  void PatchDWord(std::int32_t APos, std::int32_t ADWord) {
    std::memcpy(FMemory.Data() + APos, &ADWord, sizeof ADWord);
  }
  void PatchByte(std::int32_t APos, std::uint8_t AByte) { FMemory.Data()[APos] = AByte; }
  // Adds GrowthStep bytes of capacity, keeping the code.
  void GrowBuffer();

  // Offset of the first occurrence of APattern in the code, or -1.
  std::int32_t CodePos(std::string_view APattern) const noexcept;
  // Deletes every occurrence of APattern, the target's store-and-reload pair
  // (a push-result directly followed by a fetch), in one pass from start to end.
  void Optimize(std::string_view APattern);
  // Makes the routine executable; from now on it may run, and no longer change.
  void Seal();
  bool IsSealed() const noexcept { return FMemory.IsExecutable(); }

private:
  // Makes ABytes fit after Size in writable memory. Inline, since it runs once
  // per instruction; the rare work is in MakeFree.
  void EnsureFree(std::int32_t ABytes) {
    if (FCapacity - FSize < ABytes || FMemory.IsExecutable()) MakeFree(ABytes);
  }
  void MakeFree(std::int32_t ABytes);

  std::int32_t FCapacity = 0;
  std::int32_t FSize = 0;
  TExecutableMemory FMemory;  // at least FCapacity bytes
};

}  // namespace quill
