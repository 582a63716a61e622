// Message formatting and the one upper-casing used by every name comparison.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quill {

// One argument of Format: a text, or an integer shown in decimal.
class TFormatArg {
public:
  TFormatArg(std::string_view AText) : FText(AText) {}
  TFormatArg(const std::string& AText) : FText(AText) {}
  TFormatArg(const char* AText) : FText(AText ? AText : "") {}
  TFormatArg(int AValue) : FText(std::to_string(AValue)) {}
  TFormatArg(long AValue) : FText(std::to_string(AValue)) {}
  TFormatArg(long long AValue) : FText(std::to_string(AValue)) {}
  // Unsigned counts (a size_t on either target) would otherwise be ambiguous.
  TFormatArg(unsigned AValue) : FText(std::to_string(AValue)) {}
  TFormatArg(unsigned long AValue) : FText(std::to_string(AValue)) {}
  TFormatArg(unsigned long long AValue) : FText(std::to_string(AValue)) {}

  const std::string& Text() const { return FText; }

private:
  std::string FText;
};

// Fills a message template. "%s" and "%d" take the next argument and insert its
// text unchanged (a "%" inside an argument is never interpreted); "%%" gives "%".
// A placeholder left without an argument, and any other "%" sequence, is copied
// as written; surplus arguments are ignored. Runs in time linear in the output,
// whatever template a host assigns.
std::string Format(std::string_view ATemplate, std::initializer_list<TFormatArg> AArgs = {});

// Upper-cases the ASCII letters a-z; every other byte, those above 127 included,
// is kept. Names are equal when their AnsiUpperCase forms are equal.
std::string AnsiUpperCase(std::string_view AText);

// True when the two texts are equal after AnsiUpperCase, without building either.
bool AnsiSameText(std::string_view A, std::string_view B) noexcept;

}  // namespace quill
