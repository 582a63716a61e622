// The benchmark's formula set, its points, and the native C++ reference that
// every system is timed and checked against.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quill::bench {

// F8: a 40-term sum of products, divisions, sin, cos, sqrt and ln of x, y and
// z. It is written once, in the syntax that Quill and C++ share (C++ gets ln,
// abs and friends from bench/CxxNames.h), so the formula text and the native
// function cannot drift apart. Every argument of sqrt and ln is positive and
// every divisor nonzero for any x, y, z.
#define QUILL_BENCH_F8                                                                         \
  x*y + sin(x) - cos(y)*z + sqrt(x*x+1) - ln(y*y+1) + x/(z*z+1) - y*z/3 + sin(y)*cos(z)       \
  + sqrt(y*y+z*z+1) + ln(abs(z)+2) + x*x*z/7 - sin(z)/(x*x+2) + cos(x)*y                       \
  - sqrt(abs(x*y)+0.5) + ln(x*x+y*y+1)/2 + y/(x*x+3) - x*y*z + sin(x*y) + cos(y+z)/4          \
  + sqrt(z*z+4)*0.25 - ln(abs(x)+1)*y + z/(y*y+1.5) + x*0.125 - sin(z*0.5)*x + cos(x*z)        \
  + sqrt(abs(y)+1)/3 + ln(z*z+0.5) - (x+y)/(z*z+2) + y*y*0.3 + sin(x+y+z)/5 - cos(x-y)          \
  + sqrt(x*x+y*y+3)*z + ln(abs(y*z)+1.25) + x/(y*y+z*z+1) - z*z*0.7 + sin(y)*sin(z)            \
  + cos(z)/(abs(x)+1) - sqrt(abs(z)+0.1)*y + ln(x*x+2)*0.5 - y/(x*x+z*z+0.75)

// One formula of the set, in Quill's syntax; the peers' texts are derived from
// it by PeerText.
struct TFormula {
  const char* Name;  // F1 ... F8, then E1 ... E4
  std::string Text;  // as Quill reads it
  // E1 ... E4 are written in the extended language (conditions, comparisons,
  // min, max, clip); of the peers only muparser reads them, in its own text.
  bool Extended = false;
  const char* MuparserText = nullptr;
};

// The peer libraries, each with its own function names.
enum TPeer { pMuparser, pFparser, pMatheval, pExprtk, pTinyexpr, pMathpresso };

// The formulas of the set: F1 ... F8 of the standard language, then E1 ... E4.
const std::vector<TFormula>& Formulas();
// Quill's text of the standard language translated into a peer's syntax
// (function names and pi only).
std::string PeerText(const std::string& AText, TPeer APeer);
// A formula of the set in a peer's syntax; throws std::runtime_error where the
// peer's language lacks the formula's constructs.
std::string PeerText(const TFormula& AFormula, TPeer APeer);

// The evaluation points: x, y and z as separate arrays, as a batch takes them.
struct TPoints {
  std::vector<double> X, Y, Z;
  std::size_t Size() const noexcept { return X.size(); }
};
// ACount deterministic pseudo-random points with x, y, z in [-2, 2].
TPoints MakePoints(std::size_t ACount);

// -- The native C++ reference, compiled -O2 in its own translation unit -------
using TNativeFormula = double (*)(double AX, double AY, double AZ);
using TNativeLoop = void (*)(const double* AX, const double* AY, const double* AZ, double* AResults,
                             std::size_t ACount);
// Per point, called through a pointer the compiler cannot see through.
TNativeFormula NativeFormula(std::size_t AIndex);
// The compiler's own loop over the arrays, the formula inlined into it.
TNativeLoop NativeLoop(std::size_t AIndex);

}  // namespace quill::bench
