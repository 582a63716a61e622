// The formula set in Quill's syntax, its translation for the peer libraries,
// and the evaluation points.
#include "bench/Formulas.h"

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

// Operators, numbers and sin, cos, sqrt, exp, abs are spelt alike everywhere;
// only the natural logarithm, the arc tangent and pi differ. fparser has no
// pi of its own: the benchmark adds it as a constant.
std::string PeerText(const std::string& AText, TPeer APeer) {
  std::string text = AText;
  ReplaceAll(text, "arctg(", "atan(");
  switch (APeer) {
    case pMuparser:
      ReplaceAll(text, "pi()", "_pi");
      break;
    case pFparser:
    case pMatheval:
      ReplaceAll(text, "ln(", "log(");
      ReplaceAll(text, "pi()", "pi");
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
