// TextToFloat: whole numbers take a short path of their own; it must give the
// very double the C library gives, and refuse what it refuses.
#include "rtl/TextToFloat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quill {
namespace {

std::uint64_t Bits(double AValue) {
  std::uint64_t bits;
  std::memcpy(&bits, &AValue, sizeof bits);
  return bits;
}

// The library's value of a text that is a number in full.
double LibraryValue(const std::string& AText) { return std::strtod(AText.c_str(), nullptr); }

TEST(TextToFloat, WholeNumbersAreTheLibrarysDoubles) {
  const char* const texts[] = {
      "0", "7", "000000000000007", "10", "65536", "4294967296",
      "999999999999999",     // 15 digits: the longest whole number of the short path
      "9007199254740993",    // 2^53 + 1: rounds to 2^53
      "9999999999999999",    // 16 digits: rounds up to 1e16
      "123456789012345678901234567890",
      "18446744073709551616",  // 2^64: an integer type would wrap
  };
  for (const char* text : texts) {
    double value = -1;
    ASSERT_TRUE(TextToFloat(text, value)) << text;
    EXPECT_EQ(Bits(value), Bits(LibraryValue(text))) << text;
  }
  // Every length from 1 to 20 digits, with digits spread over the range.
  std::uint64_t seed = 42;
  for (int length = 1; length <= 20; ++length)
    for (int round = 0; round < 200; ++round) {
      std::string text;
      for (int i = 0; i < length; ++i) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        text += static_cast<char>('0' + (seed >> 33) % 10);
      }
      double value = -1;
      ASSERT_TRUE(TextToFloat(text, value)) << text;
      ASSERT_EQ(Bits(value), Bits(LibraryValue(text))) << text;
    }
}

// Decimal fractions of up to 15 digits take a short path too: every length
// and place of the point, and the texts just beyond it ("1.", 16 digits).
TEST(TextToFloat, ShortDecimalsAreTheLibrarysDoubles) {
  const char* const texts[] = {"0.1", "0.3", "0.7", "1.25", "0.125", "1.", "0.000000000000001",
                               "9.99999999999999", "0.1000000000000000", "123456789.012345", "2.2250738585072014"};
  for (const char* text : texts) {
    double value = -1;
    ASSERT_TRUE(TextToFloat(text, value)) << text;
    EXPECT_EQ(Bits(value), Bits(LibraryValue(text))) << text;
  }
  std::uint64_t seed = 7;
  for (int length = 1; length <= 17; ++length)
    for (int point = 0; point <= length; ++point)
      for (int round = 0; round < 100; ++round) {
        std::string text;
        for (int i = 0; i < length; ++i) {
          if (i == point) text += '.';
          seed = seed * 6364136223846793005u + 1442695040888963407u;
          text += static_cast<char>('0' + (seed >> 33) % 10);
        }
        if (point == length) text += '.';
        if (text[0] == '.') text.insert(0, "0");
        double value = -1;
        ASSERT_TRUE(TextToFloat(text, value)) << text;
        ASSERT_EQ(Bits(value), Bits(LibraryValue(text))) << text;
      }
}

// Texts that begin like a whole number but are none, or hold more, still go
// the whole way and are judged in full.
TEST(TextToFloat, TextsBeyondDigitsAreJudgedInFull) {
  struct {
    const char* Text;
    bool Converts;
  } const cases[] = {
      {"12.5", true}, {"12e3", true}, {"1.", true}, {"12a", false}, {"1 2", false},
      {"1.2.3", false}, {"1e999", false}, {"", false}, {"-1", false},
  };
  for (const auto& c : cases) {
    double value = -1;
    EXPECT_EQ(TextToFloat(c.Text, value), c.Converts) << c.Text;
    if (c.Converts) {
      EXPECT_EQ(Bits(value), Bits(LibraryValue(c.Text))) << c.Text;
    }
  }
}

}  // namespace
}  // namespace quill
