// The native C++ reference: each formula as a C++ programmer writes it,
// compiled -O2 without fast-math (CMakeLists.txt pins the flags of this file).
// It sits alone in its translation unit so that the per-point functions reach
// the benchmark only as pointers, which the compiler cannot inline; the loops
// are the compiler's own, with the formula inlined into them.
#include <algorithm>

#include "bench/CxxNames.h"
#include "bench/Formulas.h"

namespace quill::bench {
namespace {

using namespace cxx;  // the names Quill's syntax uses, so that F8 reads the same in both

// Small integer powers are written as products, as a careful programmer does;
// without fast-math g++ would turn only pow(a, 2) into a product itself.
double F1(double x, double, double) { return x * 2 + 1; }
double F2(double x, double, double) {
  double s = sin(x), c = cos(x);
  return s * s + c * c;
}
double F3(double x, double, double) { return (x + 1) * (x - 1) / (x * x + 1); }
double F4(double x, double, double) { return exp(-x * x / 2) / sqrt(2 * pi()); }
double F5(double x, double, double) { return x * x * x - 2 * (x * x) + x - 5; }
double F6(double x, double y, double z) { return sqrt(x * x + y * y + z * z); }
double F7(double x, double y, double) { return ln(abs(x) + 1) * arctg(y); }
double F8(double x, double y, double z) { return QUILL_BENCH_F8; }
double E1(double x, double, double) { return x < 0 ? -x : x; }
double E2(double x, double y, double) { return std::clamp(x, -1.0, 1.0) * y; }
double E3(double x, double y, double) { return x > y ? sin(x) : cos(y); }
double E4(double x, double y, double z) { return std::max(std::max(x, y), z); }

// The compiler's loop over the arrays, AFormula inlined into its body.
template <TNativeFormula AFormula>
void Loop(const double* AX, const double* AY, const double* AZ, double* AResults, std::size_t ACount) {
  for (std::size_t i = 0; i < ACount; ++i) AResults[i] = AFormula(AX[i], AY[i], AZ[i]);
}

// Volatile, so that not even this unit may assume which function a slot holds.
TNativeFormula volatile GFormulas[] = {F1, F2, F3, F4, F5, F6, F7, F8, E1, E2, E3, E4};
TNativeLoop volatile GLoops[] = {Loop<F1>, Loop<F2>, Loop<F3>, Loop<F4>, Loop<F5>, Loop<F6>,
                                 Loop<F7>, Loop<F8>, Loop<E1>, Loop<E2>, Loop<E3>, Loop<E4>};

}  // namespace

TNativeFormula NativeFormula(std::size_t AIndex) { return GFormulas[AIndex]; }
TNativeLoop NativeLoop(std::size_t AIndex) { return GLoops[AIndex]; }

}  // namespace quill::bench
