// Looking at machine code and at the x87 unit from tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quill::testing {

// The bytes as upper-case hex without spaces: "DD05C3".
std::string Hex(const std::uint8_t* ABytes, std::size_t ASize);

// The bytes of a routine's listing ("0005  66410F28C3  movapd ..." a line),
// in order, as Hex writes them; "offset mismatch: <line>" where a line's
// offset is not the count of the bytes before it.
std::string ListingBytes(const std::string& AListing);

// A byte pattern written like a listing: hex bytes with free spacing, and
// names in angle brackets (<x>, <f>) that stand for the pointer-sized
// little-endian bytes of the address given for them.
//   Expand("DD05 <x> C3", {{"x", &_x}})  ->  "DD05" + address bytes + "C3"
std::string Expand(const std::string& APattern, const std::map<std::string, const void*>& AAddresses = {});

// The machine-code models of the build's target: x87 on i386 and x86-64,
// native on x86-64 and AArch64. Elsewhere the portable model is the only one, and the
// tests of machine code are left out.
#if defined(__x86_64__) || defined(__i386__)
constexpr bool HasX87Model = true;
#else
constexpr bool HasX87Model = false;
#endif
#if defined(__x86_64__) || defined(__aarch64__)
constexpr bool HasNativeModel = true;
#else
constexpr bool HasNativeModel = false;
#endif

// Machine code of the build's target for the tests of code memory, in whole
// instructions: int f() { return AValue; } for -65536 < AValue < 65536,
// shorter than 16 bytes; and ABytes (a multiple of 4) of instructions that do
// nothing.
std::vector<std::uint8_t> ReturnIntCode(int AValue);
std::vector<std::uint8_t> NopCode(std::size_t ABytes);

// Whether the tests run under an emulator (qemu-user), where threads run
// many times slower: tests of threads take fewer points there.
#if defined(QUILL_TEST_EMULATED)
constexpr bool UnderEmulator = true;
#else
constexpr bool UnderEmulator = false;
#endif

// The number of registers in use on the x87 register stack (0 when empty, and
// always 0 on a target without an x87 unit).
int X87Depth();
// The x87 control word (0 without an x87 unit; setting it then does nothing).
std::uint16_t X87ControlWord();
void SetX87ControlWord(std::uint16_t AWord);

}  // namespace quill::testing
