// The formula language's function names in C++ (ln, abs, arctg, pi...), so
// that a formula reads the same in both: the benchmark's native reference and
// the tests that compare the models with compiled C++ use them. Only <cmath>.
#pragma once

#include <cmath>

namespace quill::bench::cxx {

using std::cos;
using std::exp;
using std::sin;
using std::sqrt;
inline double ln(double AValue) { return std::log(AValue); }
inline double abs(double AValue) { return std::fabs(AValue); }
inline double arctg(double AValue) { return std::atan(AValue); }
inline double pi() { return 3.14159265358979323846; }

}  // namespace quill::bench::cxx
