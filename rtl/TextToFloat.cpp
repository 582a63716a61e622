// Number conversion through the C library's correctly rounded strtod, in the
// "C" locale whatever locale the process has set.
#include "rtl/TextToFloat.h"

#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace quill {

static locale_t CLocale() noexcept {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

bool TextToFloat(const std::string& AText, double& AValue) noexcept {
  // strtod would also take blanks, signs, "inf", "nan" and hexadecimal; a
  // number token never holds those, but the whole text is checked anyway.
  if (AText.empty() || AText[0] < '0' || AText[0] > '9') return false;
  for (char c : AText)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return false;
  char* end = nullptr;
  double value = strtod_l(AText.c_str(), &end, CLocale());
  if (end != AText.c_str() + AText.size() || std::isinf(value)) return false;
  AValue = value;
  return true;
}

}  // namespace quill
