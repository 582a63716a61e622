// Listings for a person to read and diff: the command list, one command per
// line with every name spelled out, and the generated routine as an assembler
// listing, decoded by the Capstone library for the build's target.
//
//   variable X                  0000  dd 05 40 a0 5e 56    fld qword ptr [0x565ea040]
//   function SIN 1              0006  d9 fe                fsin
//   constant 0.5                ...
//   operation *
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "evaluator/QuillEvaluator.h"

namespace quill {

// The evaluator's command list, one line per command, each ending in LF:
// "constant" with the value in 17 significant digits, "variable" with the name
// bound to the cell, "operation" with the operator, "function" with a
// built-in's name and "host function" with a host function's name, each with
// its argument count. A cell or entry that no name stands for any more shows
// as "?".
std::string CommandListing(const TQuillEvaluator& AEvaluator);

// Whether this build has the disassembler (Capstone was found at build time).
bool HasDisassembler() noexcept;

// The listing of ASize bytes at ACode, one instruction per line; bytes that
// decode to no instruction are listed one by one as ".byte". Raises Exception
// when the build has no disassembler.
std::string DisassembleRoutine(const std::uint8_t* ACode, std::size_t ASize);

}  // namespace quill
