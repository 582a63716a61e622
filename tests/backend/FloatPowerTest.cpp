// The power routine: its four ways, the mended sign of large integral powers,
// and the same values reached through generated code.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "backend/FloatPower.h"
#include "quill/QuillEvaluator.h"
#include "support/Machine.h"

namespace quill {
namespace {

constexpr double Inf = std::numeric_limits<double>::infinity();

struct TPowerRow {
  double Base;
  double Exponent;
  double Expected;  // NaN: the invalid-operation result
};

const TPowerRow PowerRows[] = {
    {0, 0, 1},                          // a zero exponent gives 1 whatever the base
    {5, 0, 1},
    {std::nan(""), 0, 1},
    {0, 3, 0},                          // zero base, positive exponent
    {0, 0.5, 0},
    {-0.0, 3, 0},
    {2, 10, 1024},                      // the integer power
    {2, -1, 0.5},
    {-2, 3, -8},
    {-2, 2, 4},
    {10, -2, 0.01},
    {0, -1, Inf},                       // zero-divide in the integer power
    {0, -0.5, Inf},                     // through ln 0
    {2, 0.5, std::sqrt(2.0)},           // the logarithm path
    {1, 1e300, 1},                      // integral beyond the bound, ln 1 = 0
    {1, 2147483647, 1},                 // the bound itself takes the integer path
    {-1, 2147483647, -1},
    {2, -2147483648.0, 0},              // the logarithm path
    {-8, 1.0 / 3, std::nan("")},        // a negative base, non-integral exponent
    {-1, 1e10, 1},                      // mended: large even integral exponents
    {-2, 1e10, Inf},
    {-1, 2147483649.0, -1},             // odd and beyond the bound: negative
    {-0.5, 1e300, 0},
    {2, 1024, Inf},                     // overflow
    {2, -1075, 0},
};

TEST(FloatPower, Values) {
  for (const TPowerRow& row : PowerRows) {
    double value = FloatPowerValue(row.Base, row.Exponent);
    if (std::isnan(row.Expected))
      EXPECT_TRUE(std::isnan(value)) << row.Base << "^" << row.Exponent;
    else
      EXPECT_EQ(value, row.Expected) << row.Base << "^" << row.Exponent;
  }
}

// The same through "^" in generated code, where FloatPower is called with the
// target's host convention.
TEST(FloatPower, ThroughGeneratedCode) {
  TQuillEvaluator evaluator;
  evaluator.SetFormula("x^y");
  evaluator.Compile();
  for (const TPowerRow& row : PowerRows) {
    double value = evaluator.Evaluate2D(row.Base, row.Exponent);
    if (std::isnan(row.Expected))
      EXPECT_TRUE(std::isnan(value)) << row.Base << "^" << row.Exponent;
    else
      EXPECT_EQ(value, row.Expected) << row.Base << "^" << row.Exponent;
    EXPECT_EQ(testing::X87Depth(), 0);
  }
}

TEST(FloatPower, AgreesWithTheLibraryOverARange) {
  for (double base = 0.125; base < 20; base *= 1.37)
    for (double exponent = -7.25; exponent < 7; exponent += 0.75)
      EXPECT_NEAR(FloatPowerValue(base, exponent), std::pow(base, exponent),
                  4 * std::numeric_limits<double>::epsilon() * std::pow(base, exponent))
          << base << "^" << exponent;
}

}  // namespace
}  // namespace quill
