// The command list: freeing its items and dumping it as text.
#include "frontend/CommandList.h"

#include <cstdio>

#include "rtl/TextFile.h"

namespace quill {

TCommandList::~TCommandList() { FreeAll(); }

void TCommandList::FreeAll() {
  for (int i = 0; i < Count(); ++i) delete GetUnchecked(i);
  Clear();
}

// A constant as general text with 15 significant digits: 2, 2.5, 1E-5, 1E20.
static std::string FloatToStr(double AValue) {
  char text[40];
  std::snprintf(text, sizeof text, "%.15G", AValue);
  std::string result = text;
  // The exponent goes without "+" and leading zeros: "1E-05" becomes "1E-5".
  std::size_t e = result.find('E');
  if (e != std::string::npos) {
    std::size_t digits = e + 1;
    if (result[digits] == '+') result.erase(digits, 1);
    if (result[digits] == '-') ++digits;
    while (digits + 1 < result.size() && result[digits] == '0') result.erase(digits, 1);
  }
  return result;
}

// One dump line per item. A variable line starts with the character made of
// the low byte of its cell address plus 87, which names nothing but marks the
// line; a host function call writes "EXTERNAL" with its argument count.
static std::string DumpLine(const TStackItem& AItem) {
  switch (AItem.ItemType) {
    case siConst:
      return FloatToStr(AItem.Value);
    case siVariable:
      return std::string(1, static_cast<char>((AItem.Operand & 0xFF) + 87)) + " VARIABLE";
    case siOperation:
      return std::string(1, AItem.OpType <= otPow ? OpTypeChars[AItem.OpType] : '?');
    case siFunction:
      return "FUNCTION " + std::to_string(AItem.Operand);
    case siExternalFunction:
      return "EXTERNAL " + std::to_string(AItem.ParamCount);
  }
  return "?";
}

void TCommandList::WriteToFile(const std::string& AFileName) const {
  TTextFile file;
  file.Rewrite(AFileName);
  for (int i = 0; i < Count(); ++i) file.WriteLine(DumpLine(*GetUnchecked(i)));
  file.Close();
}

}  // namespace quill
