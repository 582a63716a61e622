// Number conversion through the C library's correctly rounded strtod, in the
// "C" locale whatever locale the process has set.
#include "rtl/TextToFloat.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <locale.h>

namespace quill {

static locale_t CLocale() noexcept {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// Whole numbers of up to 15 digits are below 2^53, so the integer that the
// digits spell is exactly the double strtod gives: long formulas are full of
// such constants, and the C library's general algorithm costs many times more.
static bool SmallWholeNumber(const std::string& AText, double& AValue) noexcept {
  if (AText.size() > 15) return false;
  std::uint64_t value = 0;
  for (char c : AText) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  AValue = static_cast<double>(value);
  return true;
}

bool TextToFloat(const std::string& AText, double& AValue) noexcept {
  // strtod would also take blanks, signs, "inf", "nan" and hexadecimal; a
  // number token never holds those, but the whole text is checked anyway.
  if (AText.empty() || AText[0] < '0' || AText[0] > '9') return false;
  if (SmallWholeNumber(AText, AValue)) return true;
  for (char c : AText)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return false;
  char* end = nullptr;
  double value = strtod_l(AText.c_str(), &end, CLocale());
  if (end != AText.c_str() + AText.size() || std::isinf(value)) return false;
  AValue = value;
  return true;
}

}  // namespace quill
