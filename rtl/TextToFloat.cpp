// Number conversion through the C library's correctly rounded strtod, in the
// "C" locale whatever locale the process has set.
#include "rtl/TextToFloat.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <locale.h>
#include <string>

namespace quill {

static locale_t CLocale() noexcept {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// Whole numbers of up to 15 digits are below 2^53, so the integer that the
// digits spell is exactly the double strtod gives: long formulas are full of
// such constants, and the C library's general algorithm costs many times more.
static bool SmallWholeNumber(std::string_view AText, double& AValue) noexcept {
  if (AText.size() > 15) return false;
  std::uint64_t value = 0;
  for (char c : AText) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  AValue = static_cast<double>(value);
  return true;
}

// A decimal fraction of up to 15 digits with at most 15 after its point
// ("0.125", "1.5") is the whole number of its digits divided by a power of
// ten, both exact doubles: one correctly rounded division gives the double
// strtod gives. Where the processor computes in a wider precision (the x87),
// the quotient would be rounded twice: there the library converts it.
static bool ShortDecimal(std::string_view AText, double& AValue) noexcept {
#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD == 0
  static constexpr double PowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6, 1e7,
                                           1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  std::uint64_t value = 0;
  int digits = 0;
  int point = -1;  // digits before the point, once it is read
  for (char c : AText) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (++digits > 15) return false;
    } else if (c == '.' && point < 0) {
      point = digits;
    } else {
      return false;
    }
  }
  if (point < 0) return false;
  AValue = static_cast<double>(value) / PowersOfTen[digits - point];
  return true;
#else
  (void)AText;
  (void)AValue;
  return false;
#endif
}

bool TextToFloat(std::string_view AText, double& AValue) noexcept {
  // strtod would also take blanks, signs, "inf", "nan" and hexadecimal; a
  // number token never holds those, but the whole text is checked anyway.
  if (AText.empty() || AText[0] < '0' || AText[0] > '9') return false;
  if (SmallWholeNumber(AText, AValue) || ShortDecimal(AText, AValue)) return true;
  for (char c : AText)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return false;
  const std::string text(AText);  // strtod reads up to a NUL
  char* end = nullptr;
  double value = strtod_l(text.c_str(), &end, CLocale());
  if (end != text.c_str() + text.size() || std::isinf(value)) return false;
  AValue = value;
  return true;
}

}  // namespace quill
