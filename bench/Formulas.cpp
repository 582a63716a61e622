// The formula set in Quill's syntax, its translation for the peer libraries,
// and the evaluation points.
#include "bench/Formulas.h"

#include <cctype>
#include <cstdint>
#include <random>
#include <stdexcept>

namespace quill::bench {

#define QUILL_BENCH_TEXT(...) #__VA_ARGS__
#define QUILL_BENCH_EXPAND_TEXT(...) QUILL_BENCH_TEXT(__VA_ARGS__)

const std::vector<TFormula>& Formulas() {
  static const std::vector<TFormula> formulas = {
      {"F1", "x*2+1"},
      {"F2", "sin(x)^2+cos(x)^2"},
      {"F3", "(x+1)*(x-1)/(x*x+1)"},
      {"F4", "exp(-x*x/2)/sqrt(2*pi())"},
      {"F5", "x^3-2*x^2+x-5"},
      {"F6", "sqrt(x^2+y^2+z^2)"},
      {"F7", "ln(abs(x)+1)*arctg(y)"},
      {"F8", QUILL_BENCH_EXPAND_TEXT(QUILL_BENCH_F8)},
      {"E1", "x < 0 ? -x : x", true, "x < 0 ? -x : x"},
      {"E2", "clip(x, -1, 1) * y", true, "min(max(x, -1), 1) * y"},
      {"E3", "x > y ? sin(x) : cos(y)", true, "x > y ? sin(x) : cos(y)"},
      {"E4", "max(x, y, z)", true, "max(x, y, z)"},
  };
  return formulas;
}

// Replaces every occurrence of AFrom in AText by ATo.
static void ReplaceAll(std::string& AText, const std::string& AFrom, const std::string& ATo) {
  for (std::size_t at = AText.find(AFrom); at != std::string::npos; at = AText.find(AFrom, at + ATo.size()))
    AText.replace(at, AFrom.size(), ATo);
}

// Each "a^b" of AText as "pow(a, b)", where a is a name, a number or a
// parenthesised group with the function name before it, and b a name or a
// number (all the formula set needs).
static std::string PowersAsCalls(std::string AText) {
  auto isOperandChar = [](char AChar) { return std::isalnum(static_cast<unsigned char>(AChar)) || AChar == '_' || AChar == '.'; };
  for (std::size_t caret = AText.find('^'); caret != std::string::npos; caret = AText.find('^')) {
    std::size_t begin = caret;
    if (begin > 0 && AText[begin - 1] == ')') {
      for (int depth = 0; begin-- > 0;) {
        depth += AText[begin] == ')' ? 1 : AText[begin] == '(' ? -1 : 0;
        if (depth == 0) break;
      }
    }
    while (begin > 0 && isOperandChar(AText[begin - 1])) --begin;
    std::size_t end = caret + 1;
    while (end < AText.size() && isOperandChar(AText[end])) ++end;
    AText = AText.substr(0, begin) + "pow(" + AText.substr(begin, caret - begin) + ", " +
            AText.substr(caret + 1, end - caret - 1) + ")" + AText.substr(end);
  }
  return AText;
}

// Operators, numbers and sin, cos, sqrt, exp, abs are spelt alike everywhere;
// only the natural logarithm, the arc tangent and pi differ, and mathpresso
// has no "^". fparser has no pi of its own: the benchmark adds it as a
// constant. tinyexpr's "log" is the decimal one: it keeps "ln".
std::string PeerText(const std::string& AText, TPeer APeer) {
  std::string text = AText;
  ReplaceAll(text, "arctg(", "atan(");
  switch (APeer) {
    case pMuparser:
      ReplaceAll(text, "pi()", "_pi");
      break;
    case pFparser:
    case pMatheval:
    case pExprtk:
      ReplaceAll(text, "ln(", "log(");
      ReplaceAll(text, "pi()", "pi");
      break;
    case pTinyexpr:
      ReplaceAll(text, "pi()", "pi");
      break;
    case pMathpresso:
      ReplaceAll(text, "ln(", "log(");
      ReplaceAll(text, "pi()", "PI");
      text = PowersAsCalls(text);
      break;
  }
  return text;
}

std::string PeerText(const TFormula& AFormula, TPeer APeer) {
  if (!AFormula.Extended) return PeerText(AFormula.Text, APeer);
  if (APeer != pMuparser) throw std::runtime_error("the formula is not in the peer's language");
  return AFormula.MuparserText;
}

// A fixed seed and a mapping of our own, so every run and every library sees
// the same points.
TPoints MakePoints(std::size_t ACount) {
  std::mt19937_64 generator(20240613);
  auto next = [&] { return static_cast<double>(generator() >> 11) * 0x1p-53 * 4.0 - 2.0; };
  TPoints points;
  points.X.resize(ACount);
  points.Y.resize(ACount);
  points.Z.resize(ACount);
  for (std::size_t i = 0; i < ACount; ++i) {
    points.X[i] = next();
    points.Y[i] = next();
    points.Z[i] = next();
  }
  return points;
}

}  // namespace quill::bench
