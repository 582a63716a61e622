// Looking at machine code and at the x87 unit from tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace quill::testing {

// The bytes as upper-case hex without spaces: "DD05C3".
std::string Hex(const std::uint8_t* ABytes, std::size_t ASize);

// A byte pattern written like a listing: hex bytes with free spacing, and
// names in angle brackets (<x>, <f>) that stand for the pointer-sized
// little-endian bytes of the address given for them.
//   Expand("DD05 <x> C3", {{"x", &_x}})  ->  "DD05" + address bytes + "C3"
std::string Expand(const std::string& APattern, const std::map<std::string, const void*>& AAddresses = {});

// The number of registers in use on the x87 register stack (0 when empty).
int X87Depth();
// The x87 control word.
std::uint16_t X87ControlWord();
void SetX87ControlWord(std::uint16_t AWord);

}  // namespace quill::testing
