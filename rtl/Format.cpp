// Message formatting and the ASCII upper-casing behind every name comparison.
#include "rtl/Format.h"

namespace quill {

std::string Format(std::string_view ATemplate, std::initializer_list<TFormatArg> AArgs) {
  std::string result;
  result.reserve(ATemplate.size());
  const TFormatArg* nextArg = AArgs.begin();
  std::size_t i = 0;
  // One pass over the template; an argument's text is appended and never
  // scanned again, so a "%" inside it stays as it is and the work is linear.
  while (i < ATemplate.size()) {
    char c = ATemplate[i];
    if (c == '%' && i + 1 < ATemplate.size()) {
      char kind = ATemplate[i + 1];
      if (kind == '%') {
        result += '%';
        i += 2;
        continue;
      }
      if ((kind == 's' || kind == 'd') && nextArg != AArgs.end()) {
        result += nextArg->Text();
        ++nextArg;
        i += 2;
        continue;
      }
    }
    // Plain text, an unknown sequence or a placeholder without an argument:
    // copied as written, one byte at a time.
    result += c;
    ++i;
  }
  return result;
}

namespace {

char UpCase(char AChar) noexcept {
  return (AChar >= 'a' && AChar <= 'z') ? static_cast<char>(AChar - 'a' + 'A') : AChar;
}

}  // namespace

std::string AnsiUpperCase(std::string_view AText) {
  std::string result(AText);
  for (char& c : result) c = UpCase(c);
  return result;
}

bool AnsiSameText(std::string_view A, std::string_view B) noexcept {
  if (A.size() != B.size()) return false;
  for (std::size_t i = 0; i < A.size(); ++i)
    if (UpCase(A[i]) != UpCase(B[i])) return false;
  return true;
}

}  // namespace quill
