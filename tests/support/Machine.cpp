// Hex listings and x87 state for tests.
#include "support/Machine.h"

#include <cctype>
#include <initializer_list>
#include <sstream>
#include <stdexcept>

namespace quill::testing {

// Each byte gives two characters, high nibble first: 0xDD becomes "DD", so the text is twice ASize
// long.
std::string Hex(const std::uint8_t* ABytes, std::size_t ASize) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < ASize; ++i) {
    text += digits[ABytes[i] >> 4];
    text += digits[ABytes[i] & 15];
  }
  return text;
}

std::string ListingBytes(const std::string& AListing) {
  std::istringstream lines(AListing);
  std::string line, bytes;
  while (std::getline(lines, line)) {
    // Each byte takes two hex characters, so size()/2 is the count so far: after five bytes the
    // next line must start "0005". Lines of six characters or fewer are refused.
    if (line.size() <= 6 || std::stoul(line.substr(0, 4), nullptr, 16) != bytes.size() / 2)
      return "offset mismatch: " + line;
    // Bytes run from column 6 to the next space; with no space, substr takes the rest of the line.
    bytes += line.substr(6, line.find(' ', 6) - 6);
  }
  return bytes;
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
      // Least significant byte first, so the bytes come out little-endian whatever the host's
      // order.
      for (std::size_t b = 0; b < sizeof address; ++b) bytes[b] = static_cast<std::uint8_t>(address >> (8 * b));
      result += Hex(bytes, sizeof address);
      i = close;
    } else if (std::isxdigit(static_cast<unsigned char>(c))) {
      // Anything else, such as spaces, is dropped; digits are upper-cased to match Hex.
      result += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return result;
}

// Instruction words, least significant byte first.
static void AppendWords(std::vector<std::uint8_t>& ACode, std::initializer_list<std::uint32_t> AWords) {
  for (std::uint32_t word : AWords)
    for (int b = 0; b < 4; ++b) ACode.push_back(static_cast<std::uint8_t>(word >> (8 * b)));
}

std::vector<std::uint8_t> ReturnIntCode(int AValue) {
  const auto value = static_cast<std::uint32_t>(AValue);
  std::vector<std::uint8_t> code;
#if defined(__x86_64__) || defined(__i386__)
  code = {0xB8};                                           // mov eax, value
  for (int b = 0; b < 4; ++b) code.push_back(static_cast<std::uint8_t>(value >> (8 * b)));
  code.push_back(0xC3);                                    // ret
#elif defined(__aarch64__)
  // A negative value uses movn, which writes the complement of its immediate: for -2, ~value &
  // 0xFFFF is 1, and movn w0, #1 gives ~1 = -2.
  const std::uint32_t move = AValue >= 0 ? 0x52800000u | value << 5           // movz w0, #value
                                         : 0x12800000u | (~value & 0xFFFF) << 5;  // movn w0, #~value
  AppendWords(code, {move, 0xD65F03C0u});                                        // ret
#elif defined(__riscv)
  // addi sign-extends its 12-bit immediate, so upper is rounded by 0x800: for 0x1800, upper is 2
  // and lower is -0x800, and 0x2000 - 0x800 = 0x1800.
  const std::uint32_t upper = (value + 0x800) >> 12, lower = value - (upper << 12);
  AppendWords(code, {upper << 12 | 10u << 7 | 0x37u,             // lui  a0, upper
                     lower << 20 | 10u << 15 | 10u << 7 | 0x13u,  // addi a0, a0, lower
                     0x00008067u});                               // ret
#else
#error "no machine code for this target's tests"
#endif
  return code;
}

std::vector<std::uint8_t> NopCode(std::size_t ABytes) {
#if defined(__x86_64__) || defined(__i386__)
  // An x86 nop is one byte, so exactly ABytes are produced.
  return std::vector<std::uint8_t>(ABytes, 0x90);  // nop
#else
  std::vector<std::uint8_t> code;
  // Instructions here are 4 bytes each; any remainder of ABytes is not emitted.
  for (std::size_t i = 0; i < ABytes / 4; ++i)
#if defined(__aarch64__)
    AppendWords(code, {0xD503201Fu});  // nop
#else
    AppendWords(code, {0x00000013u});  // addi zero, zero, 0
#endif
  return code;
#endif
}

#if defined(__x86_64__) || defined(__i386__)
// The tag word of the saved environment has two bits per register, 11 = empty.
int X87Depth() {
  // The tag word is the third 4-byte field of the environment, which is element 4 of this array.
  std::uint16_t environment[16] = {};  // 28 bytes in 32-bit form
  // fnstenv masks all floating-point exceptions after saving, so fldenv reloads the saved
  // environment at once to leave the unit as it was.
  asm volatile("fnstenv %0\n\tfldenv %0" : "=m"(environment));
  std::uint16_t tags = environment[4];
  int depth = 0;
  // With two values loaded, two registers have tags other than 11 and the depth is 2.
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
#else
// No x87 unit: nothing can be left on its stack or change its control word.
int X87Depth() { return 0; }
std::uint16_t X87ControlWord() { return 0; }
void SetX87ControlWord(std::uint16_t) {}
#endif

}  // namespace quill::testing
