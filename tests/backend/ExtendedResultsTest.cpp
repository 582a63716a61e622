// The extended language computed by every code model: each construct against
// the same formula written in C++, at points with NaN, signed zeros and
// infinities, per point and in batches, bit for bit (a NaN's sign and payload
// aside: C++ leaves them to the order the compiler picks for the operands;
// the x87 model's transcendental functions and a native batch's vector math
// library within a few units in the last place); host functions in the
// branch not taken are not called.
#include <gtest/gtest.h>

#include <cfloat>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "quill/QuillEvaluator.h"
#include "support/Doubles.h"

namespace quill {
namespace {

using testing::SameValue;

constexpr double Inf = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// NumPy's minimum and maximum: a NaN argument is the result.
double NpMin(double A, double B) { return std::isnan(A) ? A : std::isnan(B) ? B : A < B ? A : B; }
double NpMax(double A, double B) { return std::isnan(A) ? A : std::isnan(B) ? B : A > B ? A : B; }

struct TCase {
  const char* Formula;
  double (*Cxx)(double, double, double);
};

const TCase Cases[] = {
    // comparisons: false with a NaN but for !=
    {"x<y", [](double x, double y, double) { return double(x < y); }},
    {"x<=y", [](double x, double y, double) { return double(x <= y); }},
    {"x>y", [](double x, double y, double) { return double(x > y); }},
    {"x>=y", [](double x, double y, double) { return double(x >= y); }},
    {"x==y", [](double x, double y, double) { return double(x == y); }},
    {"x!=y", [](double x, double y, double) { return double(x != y); }},
    // precedence and associativity as in C++
    {"x+1<y*2", [](double x, double y, double) { return double(x + 1 < y * 2); }},
    {"x<y==y<z", [](double x, double y, double z) { return double((x < y) == (y < z)); }},
    {"x<y<z", [](double x, double y, double z) { return double(double(x < y) < z); }},
    // logic: NaN is true
    {"x&&y", [](double x, double y, double) { return double(x && y); }},
    {"x||y", [](double x, double y, double) { return double(x || y); }},
    {"!x", [](double x, double, double) { return double(!x); }},
    {"!!x+1", [](double x, double, double) { return double(!!x) + 1; }},
    {"x||y&&z", [](double x, double y, double z) { return double(x || (y && z)); }},
    {"x<0&&y>0||z==0", [](double x, double y, double z) { return double((x < 0 && y > 0) || z == 0); }},
    // conditions
    {"x<0 ? -x : x", [](double x, double, double) { return x < 0 ? -x : x; }},
    {"x ? y : z", [](double x, double y, double z) { return x ? y : z; }},
    {"if(x, y, z)", [](double x, double y, double z) { return x ? y : z; }},
    {"x<0 ? -1 : x>0 ? 1 : 0", [](double x, double, double) { return x < 0 ? -1.0 : x > 0 ? 1.0 : 0.0; }},
    {"x>y ? sin(x) : cos(y)", [](double x, double y, double) { return x > y ? std::sin(x) : std::cos(y); }},
    {"z*(x ? y ? 1 : 2 : 3)+y", [](double x, double y, double z) { return z * (x ? (y ? 1.0 : 2.0) : 3.0) + y; }},
    {"(x<y ? x : y)*(y<z ? z : y)", [](double x, double y, double z) { return (x < y ? x : y) * (y < z ? z : y); }},
    {"1+(2+(3+(4+(5+(6+(7+(8+(9+(10+(11+(12+(x>0?y:z))))))))))))",
     [](double x, double y, double z) {
       return 1 + (2 + (3 + (4 + (5 + (6 + (7 + (8 + (9 + (10 + (11 + (12 + (x > 0 ? y : z))))))))))));
     }},
    {"x>0 ? 1 : 2", [](double x, double, double) { return x > 0 ? 1.0 : 2.0; }},
    // min, max, clip as NumPy's
    {"min(x, y)", [](double x, double y, double) { return NpMin(x, y); }},
    {"max(x, y, z)", [](double x, double y, double z) { return NpMax(NpMax(x, y), z); }},
    {"clip(x, -1, 1)*y", [](double x, double y, double) { return NpMin(NpMax(x, -1), 1) * y; }},
    {"clip(x, y, z)", [](double x, double y, double z) { return NpMin(NpMax(x, y), z); }},
    // the new functions and operators
    {"x%y", [](double x, double y, double) { return std::fmod(x, y); }},
    {"x**2", [](double x, double, double) { return x * x; }},
    {"floor(x)+ceil(y)+trunc(z)", [](double x, double y, double z) { return std::floor(x) + std::ceil(y) + std::trunc(z); }},
    {"round(x)", [](double x, double, double) { return std::round(x); }},
    {"sinh(x)+cosh(y)-tanh(z)", [](double x, double y, double z) { return std::sinh(x) + std::cosh(y) - std::tanh(z); }},
    {"exp2(x)+log10(y)+log2(z)", [](double x, double y, double z) { return std::exp2(x) + std::log10(y) + std::log2(z); }},
    {"atan2(y, x)+hypot(x, z)", [](double x, double y, double z) { return std::atan2(y, x) + std::hypot(x, z); }},
    {"pow(x, y)", [](double x, double y, double) { return std::pow(x, y); }},
    {"tan(x)+log(y)+atan(z)+asin(x/4)+acos(y/4)",
     [](double x, double y, double z) { return std::tan(x) + std::log(y) + std::atan(z) + std::asin(x / 4) + std::acos(y / 4); }},
    {".5*x+.25", [](double x, double, double) { return .5 * x + .25; }},
    // constants on either side of every comparison
    {"(1<x)+(x<1)*2+(1<=x)*4+(x<=1)*8+(1>x)*16+(x>1)*32",
     [](double x, double, double) {
       return double(1 < x) + double(x < 1) * 2 + double(1 <= x) * 4 + double(x <= 1) * 8 + double(1 > x) * 16 + double(x > 1) * 32;
     }},
    {"(0>=x)+(x>=0)*2+(0==x)*4+(x==0)*8+(0!=x)*16+(x!=0)*32",
     [](double x, double, double) {
       return double(0 >= x) + double(x >= 0) * 2 + double(0 == x) * 4 + double(x == 0) * 8 + double(0 != x) * 16 + double(x != 0) * 32;
     }},
    {"min(x, 0)+max(0, y)*2+min(-0, z)*3", [](double x, double y, double z) { return NpMin(x, 0) + NpMax(0, y) * 2 + NpMin(-0.0, z) * 3; }},
    // branches of different kinds: a constant, a variable, a value computed
    {"x>0 ? 2 : y*z", [](double x, double y, double z) { return x > 0 ? 2 : y * z; }},
    {"x>0 ? y : 3", [](double x, double y, double) { return x > 0 ? y : 3; }},
    // a call in a branch with values waiting below; conditions nested with calls;
    // a condition in a function's argument
    {"x+y*(z>0 ? sin(x) : y)", [](double x, double y, double z) { return x + y * (z > 0 ? std::sin(x) : y); }},
    {"x>0 ? (y>0 ? x%y : floor(y)) : (z>0 ? round(z) : z)",
     [](double x, double y, double z) { return x > 0 ? (y > 0 ? std::fmod(x, y) : std::floor(y)) : (z > 0 ? std::round(z) : z); }},
    {"trunc(x>0 ? x : -y)+1", [](double x, double y, double) { return std::trunc(x > 0 ? x : -y) + 1; }},
    // pairs of instructions joined into one in both branches, and a sine and
    // cosine from one call in the second: the jumps still land on each branch
    {"x>0 ? (x+1)*(y-2) : (1-y)/(z+0.5)",
     [](double x, double y, double z) { return x > 0 ? (x + 1) * (y - 2) : (1 - y) / (z + 0.5); }},
    {"x>0 ? (y-x)*(z-x)+1 : sin(y)*cos(y)-y/z",
     [](double x, double y, double z) { return x > 0 ? (y - x) * (z - x) + 1 : std::sin(y) * std::cos(y) - y / z; }},
    // deeper than the registers: values in home slots while a condition is open
    {"1+(2+(3+(4+(5+(6+(7+(8+(9+(10+(11+(12+(x>0 ? 7 : y*2+(y<z ? z : ceil(y))))))))))))))",
     [](double x, double y, double z) {
       return 1 + (2 + (3 + (4 + (5 + (6 + (7 + (8 + (9 + (10 + (11 + (12 + (x > 0 ? 7 : y * 2 + (y < z ? z : std::ceil(y))))))))))))));
     }},
    {"1+(2+(3+(4+(5+(6+(7+(8+(9+(10+(11+(12+(13+(14+(15+(x>0 ? x%y : z)))))))))))))))",
     [](double x, double y, double z) {
       return 1 + (2 + (3 + (4 + (5 + (6 + (7 + (8 + (9 + (10 + (11 + (12 + (13 + (14 + (15 + (x > 0 ? std::fmod(x, y) : z)))))))))))))));
     }},
    {"1+(2+(3+(4+(5+(6+(7+(8+(9+(10+(11+(12+(13+(14+(15+max(x, y*2)+min(z, 1)*(x>=y)+!z))))))))))))))",
     [](double x, double y, double z) {
       return 1 + (2 + (3 + (4 + (5 + (6 + (7 + (8 + (9 + (10 + (11 + (12 + (13 + (14 + (15 + NpMax(x, y * 2) + NpMin(z, 1) * double(x >= y) + double(!z)))))))))))))));
     }},
    // constants fold as the formula computes
    {"(1<2)+(2%0.75)+min(3, 0/0)+(0/0 ? 5 : 6)", [](double, double, double) { return 1.0 + std::fmod(2, 0.75) + NaN + 5.0; }},
};

// Whether a batch of the native model may call the vector math library for
// the formula: its functions are accurate to a few units in the last place,
// not bit for bit those of the C library.
bool UsesVectorMath(TCodeModel AModel, const std::string& AFormula) {
  if (AModel != cmNative) return false;
  for (const char* name : {"sin", "cos", "tan", "log", "exp", "pow", "hypot"})
    if (AFormula.find(name) != std::string::npos) return true;
  return false;
}

// A batch's result: bit for bit, or close where the vector math library served.
bool BatchAgrees(double ABatch, double AExpected, bool AVectorMath) {
  if (SameValue(ABatch, AExpected)) return true;
  if (!AVectorMath || std::isnan(ABatch) || std::isnan(AExpected)) return false;
  if (std::isinf(AExpected)) return ABatch == AExpected;
  return std::fabs(ABatch - AExpected) <= 1e-13 * std::max(1.0, std::fabs(AExpected));
}

const double Values[] = {-2.5, -1, -0.0, 0.0, 0.5, 1, 1.5, 3, Inf, -Inf, NaN};

std::vector<TCodeModel> Models() {
  std::vector<TCodeModel> models;
  for (TCodeModel model : {cmX87, cmNative, cmPortable})
    if (HasCodeModel(model)) models.push_back(model);
  return models;
}

// The x87 model computes the transcendental functions with its own
// instructions (or the C library, rounding in between differently): their
// cases hold within a few units in the last place there, every other case
// bit for bit.
bool WithinBoundInModel(TCodeModel AModel, const char* AFormula) {
  if (AModel != cmX87) return false;
  for (const char* name : {"sin", "cos", "tan", "exp", "log", "hypot", "pow"})
    if (std::strstr(AFormula, name)) return true;
  return false;
}

// Within 8 units in the last place of the larger, or of 1 (a sum of terms
// near 1 may cancel), or the same value.
bool Near(double A, double B) {
  if (SameValue(A, B)) return true;
  return std::isfinite(A) && std::isfinite(B) &&
         std::fabs(A - B) <= 8 * DBL_EPSILON * std::fmax(1.0, std::fmax(std::fabs(A), std::fabs(B)));
}

class ExtendedResults : public ::testing::TestWithParam<TCodeModel> {
protected:
  ExtendedResults() {
    Evaluator.SetCodeModel(GetParam());
    Evaluator.SetLanguage(lgExtended);
  }
  // The x87 model computes in extended precision itself, and the cases it
  // must give exactly lose nothing to it: it is tested on every target.
  void SetUp() override {
    if (FLT_EVAL_METHOD != 0 && GetParam() != cmX87)
      GTEST_SKIP() << "doubles are computed in the x87 unit's extended precision here: what C++ gives depends on "
                      "where the compiler stores intermediate results";
  }

  TQuillEvaluator Evaluator;
};

TEST_P(ExtendedResults, EachConstructAsInCxx) {
  std::vector<double> xs, ys, zs;
  for (double x : Values)
    for (double y : Values)
      for (double z : {-0.0, 0.75, NaN, 2.0}) {
        xs.push_back(x);
        ys.push_back(y);
        zs.push_back(z);
      }
  std::vector<double> results(xs.size());
  for (const TCase& c : Cases) {
    Evaluator.SetFormula(c.Formula);
    Evaluator.Compile();
    Evaluator.EvaluateBatch(xs.data(), ys.data(), zs.data(), results.data(), xs.size());
    const auto agrees = WithinBoundInModel(GetParam(), c.Formula) ? Near : SameValue;
    const bool vectorMath = UsesVectorMath(GetParam(), c.Formula);
    for (std::size_t i = 0; i < xs.size(); ++i) {
      const double expected = c.Cxx(xs[i], ys[i], zs[i]);
      const double point = Evaluator.Evaluate3D(xs[i], ys[i], zs[i]);
      ASSERT_TRUE(agrees(point, expected)) << c.Formula << " at " << xs[i] << ", " << ys[i] << ", " << zs[i] << ": "
                                             << point << " vs " << expected;
      ASSERT_TRUE(vectorMath ? BatchAgrees(results[i], expected, true) : agrees(results[i], expected))
          << c.Formula << " in a batch at " << xs[i] << ", " << ys[i] << ", "
                                                  << zs[i] << ": " << results[i] << " vs " << expected;
    }
  }
}

// Per point only the chosen value is computed: a host function in the other
// is not called, nor the right side of && and || where the left decides.
TEST_P(ExtendedResults, HostFunctionsOnlyInTheBranchTaken) {
  int calls = 0;
  Evaluator.AddFunc("count", [&calls](double A) {
    ++calls;
    return A * 10;
  });
  struct TRow {
    const char* Formula;
    double X;
    double Expected;
    int Calls;
  };
  const TRow rows[] = {
      {"x>0 ? count(x) : -1", 2, 20, 1},
      {"x>0 ? count(x) : -1", -2, -1, 0},
      {"x>0 ? -1 : count(x)", 2, -1, 0},
      {"if(x, count(1), count(2))", 0, 20, 1},
      {"x && count(x)", 0, 0, 0},
      {"x && count(x)", 3, 1, 1},
      {"x || count(x)", 3, 1, 0},
      {"x || count(x)", 0, 0, 1},
      {"x+count(1)+(x>0 ? x : count(x))+x", 2, 16, 1},
      {"x+count(1)+(x>0 ? x : count(x))+x", -2, -4 + 10 - 20, 2},
  };
  for (const TRow& row : rows) {
    Evaluator.SetFormula(row.Formula);
    Evaluator.Compile();
    calls = 0;
    EXPECT_EQ(Evaluator.Evaluate1D(row.X), row.Expected) << row.Formula << " at " << row.X;
    EXPECT_EQ(calls, row.Calls) << row.Formula << " at " << row.X;
    // A batch of a formula that calls the host runs point by point.
    double xs[3] = {row.X, row.X, row.X}, results[3] = {};
    calls = 0;
    Evaluator.EvaluateBatch(xs, nullptr, nullptr, results, 3);
    EXPECT_EQ(calls, 3 * row.Calls) << row.Formula;
    EXPECT_EQ(results[2], row.Expected) << row.Formula;
  }
}

// The standard level's formulas give the same code at both levels.
TEST_P(ExtendedResults, StandardFormulasGiveTheSameCode) {
  TQuillEvaluator standard;
  standard.SetCodeModel(GetParam());
  for (const char* formula : {"x*2+1", "sin(x)^2+cos(y)", "sum(x, y)/pi()", "ln(abs(x)+1)*arctg(y)-exp(z)"}) {
    standard.SetFormula(formula);
    standard.Compile();
    Evaluator.SetFormula(formula);
    Evaluator.Compile();
    if (GetParam() == cmPortable) {
      EXPECT_EQ(Evaluator.Listing().size(), standard.Listing().size()) << formula;
    } else {
      EXPECT_EQ(Evaluator.Listing(), standard.Listing()) << formula;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Models, ExtendedResults, ::testing::ValuesIn(Models()),
                         [](const ::testing::TestParamInfo<TCodeModel>& AInfo) {
                           return std::string(AInfo.param == cmX87 ? "x87" : AInfo.param == cmNative ? "native" : "portable");
                         });

}  // namespace
}  // namespace quill
