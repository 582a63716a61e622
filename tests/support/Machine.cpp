// Hex listings and x87 state for tests.
#include "support/Machine.h"

#include <cctype>
#include <stdexcept>

namespace quill::testing {

std::string Hex(const std::uint8_t* ABytes, std::size_t ASize) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < ASize; ++i) {
    text += digits[ABytes[i] >> 4];
    text += digits[ABytes[i] & 15];
  }
  return text;
}

std::string Expand(const std::string& APattern, const std::map<std::string, const void*>& AAddresses) {
  std::string result;
  for (std::size_t i = 0; i < APattern.size(); ++i) {
    char c = APattern[i];
    if (c == '<') {
      std::size_t close = APattern.find('>', i);
      std::string name = APattern.substr(i + 1, close - i - 1);
      auto found = AAddresses.find(name);
      if (found == AAddresses.end()) throw std::invalid_argument("no address for <" + name + ">");
      auto address = reinterpret_cast<std::uintptr_t>(found->second);
      std::uint8_t bytes[sizeof address];
      for (std::size_t b = 0; b < sizeof address; ++b) bytes[b] = static_cast<std::uint8_t>(address >> (8 * b));
      result += Hex(bytes, sizeof address);
      i = close;
    } else if (std::isxdigit(static_cast<unsigned char>(c))) {
      result += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return result;
}

// The tag word of the saved environment has two bits per register, 11 = empty.
int X87Depth() {
  std::uint16_t environment[16] = {};  // 28 bytes in 32-bit form
  asm volatile("fnstenv %0\n\tfldenv %0" : "=m"(environment));
  std::uint16_t tags = environment[4];
  int depth = 0;
  for (int r = 0; r < 8; ++r)
    if (((tags >> (2 * r)) & 3) != 3) ++depth;
  return depth;
}

std::uint16_t X87ControlWord() {
  std::uint16_t word;
  asm volatile("fnstcw %0" : "=m"(word));
  return word;
}

void SetX87ControlWord(std::uint16_t AWord) { asm volatile("fldcw %0" : : "m"(AWord)); }

}  // namespace quill::testing
