// The code buffer: a growable block of executable memory into which the code
// generator writes a routine, and the peephole pass that cleans it.
//
// Capacity grows in steps of 1024 bytes. Underneath, the mapping grows
// geometrically, so that a long routine costs linear time to write; the code
// itself holds only absolute addresses, so it may move when the mapping does.
#pragma once

#include <cstdint>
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
  void AddCodeByte(std::uint8_t AByte);
  void AddCodeWord(std::uint16_t AWord);  // most significant byte first: D9EE appends D9, EE
  void AddCodeDWord(std::int32_t ADWord); // least significant byte first
  void AddCodeQWord(std::uint64_t AQWord); // least significant byte first
  void AddCodeDouble(double AValue);      // in memory order
  void AddInsn(const TInsn& AInsn);       // the instruction's bytes, in order
  // Adds GrowthStep bytes of capacity, keeping the code.
  void GrowBuffer();

  // Offset of the first occurrence of APattern in the code, or -1.
  std::int32_t CodePos(std::string_view APattern) const noexcept;
  // Deletes every push-result directly followed by a fetch (the target's
  // store-and-reload pattern), in one pass from start to end.
  void Optimize();
  // Makes the routine executable; from now on it may run, and no longer change.
  void Seal();
  bool IsSealed() const noexcept { return FMemory.IsExecutable(); }

private:
  void EnsureFree(std::int32_t ABytes);  // grows until ABytes fit after Size

  std::int32_t FCapacity = 0;
  std::int32_t FSize = 0;
  TExecutableMemory FMemory;  // at least FCapacity bytes
};

}  // namespace quill
