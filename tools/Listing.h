// The generated routine as an assembler listing: offset, bytes and mnemonic of
// each instruction, decoded by the Capstone library for the build's target.
//
//   0000  dd 05 40 a0 5e 56              fld qword ptr [0x565ea040]
//   0006  c3                             ret
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quill {

// Whether this build has the disassembler (Capstone was found at build time).
bool HasDisassembler() noexcept;

// The listing of ASize bytes at ACode, one instruction per line; bytes that
// decode to no instruction are listed one by one as ".byte". Raises Exception
// when the build has no disassembler.
std::string DisassembleRoutine(const std::uint8_t* ACode, std::size_t ASize);

}  // namespace quill
