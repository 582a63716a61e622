// Every built-in function and operator through generated code, against the C
// library over a range of arguments, and their edges.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "quill/QuillEvaluator.h"
#include "support/Machine.h"

namespace quill {
namespace {

using testing::X87Depth;

constexpr double Inf = std::numeric_limits<double>::infinity();

// Relative error with an absolute floor near zero, in units of the double epsilon.
double Ulps(double AValue, double AExpected) {
  double scale = std::max(std::fabs(AExpected), 1.0);
  return std::fabs(AValue - AExpected) / (scale * std::numeric_limits<double>::epsilon());
}

struct TBuiltinRow {
  const char* Formula;                   // of x
  std::function<double(double)> Library;  // the same from <cmath>
  double From, To;                       // argument range
  double MaxUlps;                        // tolerance for x87 working precision
};

const TBuiltinRow BuiltinRows[] = {
    {"sin(x)", [](double x) { return std::sin(x); }, -10, 10, 4},
    {"cos(x)", [](double x) { return std::cos(x); }, -10, 10, 4},
    {"tg(x)", [](double x) { return std::tan(x); }, -1.5, 1.5, 8},
    {"ctg(x)", [](double x) { return 1 / std::tan(x); }, 0.05, 3, 8},
    {"sec(x)", [](double x) { return 1 / std::cos(x); }, -1.5, 1.5, 8},
    {"cosec(x)", [](double x) { return 1 / std::sin(x); }, 0.05, 3, 8},
    {"arcsin(x)", [](double x) { return std::asin(x); }, -1, 1, 4},
    {"arccos(x)", [](double x) { return std::acos(x); }, -1, 1, 4},
    {"arctg(x)", [](double x) { return std::atan(x); }, -50, 50, 2},
    {"exp(x)", [](double x) { return std::exp(x); }, -700, 700, 2},
    {"sqrt(x)", [](double x) { return std::sqrt(x); }, 0, 1e6, 1},
    {"ln(x)", [](double x) { return std::log(x); }, 1e-3, 1e6, 2},
    {"log10(x)", [](double x) { return std::log10(x); }, 1e-3, 1e6, 2},
    {"log2(x)", [](double x) { return std::log2(x); }, 1e-3, 1e6, 2},
    {"neg(x)", [](double x) { return -x; }, -5, 5, 0},
    {"-x", [](double x) { return -x; }, -5, 5, 0},
    {"abs(x)", [](double x) { return std::fabs(x); }, -5, 5, 0},
    {"pi()+x", [](double x) { return M_PI + x; }, -5, 5, 1},
    {"sum(x, 2*x)", [](double x) { return x + 2 * x; }, -5, 5, 1},
    {"x+3", [](double x) { return x + 3; }, -5, 5, 1},
    {"x-3", [](double x) { return x - 3; }, -5, 5, 1},
    {"3-x", [](double x) { return 3 - x; }, -5, 5, 1},
    {"x*3", [](double x) { return x * 3; }, -5, 5, 1},
    {"x/3", [](double x) { return x / 3; }, -5, 5, 1},
    {"3/x", [](double x) { return 3 / x; }, 0.1, 5, 1},
    {"x^3", [](double x) { return x * x * x; }, -5, 5, 2},
    {"3^x", [](double x) { return std::pow(3.0, x); }, -5, 5, 4},
};

TEST(Builtins, AgreeWithTheCLibrary) {
  TQuillEvaluator evaluator;
  for (const TBuiltinRow& row : BuiltinRows) {
    evaluator.SetFormula(row.Formula);
    evaluator.Compile();
    const int steps = 97;
    for (int i = 0; i <= steps; ++i) {
      double x = row.From + (row.To - row.From) * i / steps;
      double expected = row.Library(x);
      double value = evaluator.Evaluate1D(x);
      EXPECT_LE(Ulps(value, expected), row.MaxUlps) << row.Formula << " at " << x << ": " << value << " vs " << expected;
      ASSERT_EQ(X87Depth(), 0) << row.Formula;
    }
  }
}

struct TEdgeRow {
  const char* Formula;
  double X;
  double Expected;  // NaN: expect NaN
};

const TEdgeRow EdgeRows[] = {
    {"arcsin(x)", 1, M_PI / 2},
    {"arccos(x)", -1, M_PI},
    {"arccos(x)", 1, 0},
    {"arcsin(x)", 2, std::nan("")},        // sqrt of a negative number
    {"ln(x)", 0, -Inf},                    // the zero-divide of FYL2X, masked
    {"ln(x)", -1, std::nan("")},
    {"sqrt(x)", -1, std::nan("")},
    {"x/0", 1, Inf},
    {"exp(x)", Inf, Inf},                  // mended: not inf - inf
    {"exp(x)", -Inf, 0},
    {"exp(x)", std::nan(""), std::nan("")},
    {"exp(x)", 1000, Inf},
    {"exp(x)", -1000, 0},
    {"sin(x)", Inf, std::nan("")},
    {"abs(x)", -Inf, Inf},
};

TEST(Builtins, Edges) {
  TQuillEvaluator evaluator;
  for (const TEdgeRow& row : EdgeRows) {
    evaluator.SetFormula(row.Formula);
    evaluator.Compile();
    double value = evaluator.Evaluate1D(row.X);
    if (std::isnan(row.Expected))
      EXPECT_TRUE(std::isnan(value)) << row.Formula << " at " << row.X << " gave " << value;
    else
      EXPECT_DOUBLE_EQ(value, row.Expected) << row.Formula << " at " << row.X;
    EXPECT_EQ(X87Depth(), 0) << row.Formula;
  }
}

// FSIN, FCOS and FPTAN leave an argument of magnitude 2^63 or more unchanged;
// the templates reduce it first, so the results are true sines, cosines and
// tangents of the reduced argument.
TEST(Builtins, HugeArgumentsAreReduced) {
  TQuillEvaluator evaluator;
  for (double x : {9223372036854775808.0, -9223372036854775808.0, 1e19, -1e19, 1e300, 1.7976931348623157e308}) {
    for (const char* formula : {"sin(x)", "cos(x)"}) {
      evaluator.SetFormula(formula);
      evaluator.Compile();
      double value = evaluator.Evaluate1D(x);
      EXPECT_LE(std::fabs(value), 1.0) << formula << " at " << x;
    }
    // sin^2 + cos^2 = 1 and tan = sin / cos hold for the reduced argument.
    evaluator.SetFormula("sin(x)^2+cos(x)^2");
    evaluator.Compile();
    EXPECT_NEAR(evaluator.Evaluate1D(x), 1.0, 1e-15) << x;
    evaluator.SetFormula("tg(x) - sin(x)/cos(x)");
    evaluator.Compile();
    EXPECT_NEAR(evaluator.Evaluate1D(x), 0.0, 1e-12) << x;
    evaluator.SetFormula("ctg(x)*tg(x) + sec(x)*cos(x) + cosec(x)*sin(x)");
    evaluator.Compile();
    EXPECT_NEAR(evaluator.Evaluate1D(x), 3.0, 1e-12) << x;
    EXPECT_EQ(X87Depth(), 0);
  }
}

// The routine leaves the control word as it found it, and values hold with
// the precision control set to 53 bits as well as to 64.
TEST(Builtins, ControlWordIsTheCallers) {
  if (!testing::HasX87Model) GTEST_SKIP() << "the target has no x87 unit";
  const std::uint16_t saved = testing::X87ControlWord();
  TQuillEvaluator evaluator;
  for (std::uint16_t precision : {0x0300, 0x0200}) {  // 64-bit, 53-bit mantissa
    std::uint16_t word = static_cast<std::uint16_t>((saved & ~0x0300) | precision);
    testing::SetX87ControlWord(word);
    for (const TBuiltinRow& row : BuiltinRows) {
      evaluator.SetFormula(row.Formula);
      evaluator.Compile();
      double x = (row.From + row.To) / 3;
      EXPECT_LE(Ulps(evaluator.Evaluate1D(x), row.Library(x)), row.MaxUlps + 2) << row.Formula;
      EXPECT_EQ(testing::X87ControlWord(), word) << row.Formula;
    }
  }
  testing::SetX87ControlWord(saved);
}

}  // namespace
}  // namespace quill
