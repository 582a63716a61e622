// The walk over the command list that the native and the portable model share
// folds an operation on constants while the code is written: what it folds
// must be what the code computes at run time for the same operands, bit for
// bit, for every operation and built-in, also at the edges (signed zeros,
// infinities, NaN, subnormals).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "evaluator/QuillEvaluator.h"
#include "support/Machine.h"
#include "symbols/Builtins.h"

namespace quill {
namespace {

// The same double, bit for bit; any two NaNs count as the same (a NaN's sign
// follows the operand order the compiler picks).
bool SameBits(double A, double B) { return std::memcmp(&A, &B, sizeof A) == 0 || (std::isnan(A) && std::isnan(B)); }

// Operands, as formula text that folds to a constant.
const char* const Operands[] = {"0", "neg(0)", "1", "neg(1.5)", "2.5", "0.7", "1/0", "neg(1/0)", "0/0", "1e-310", "1e308"};

// The operations a formula writes between two operands; "^" with both
// operands variable is FloatPower, as the folding of two constants is.
const char* const Operators[] = {"+", "-", "*", "/", "^"};

std::vector<TCodeModel> WalkedModels() {
  if (testing::HasNativeModel) return {cmNative, cmPortable};
  return {cmPortable};
}

class Walker : public ::testing::TestWithParam<TCodeModel> {
protected:
  Walker() { Evaluator.SetCodeModel(GetParam()); }

  double Run(const std::string& AFormula, double AX = 0.0, double AY = 0.0) {
    Evaluator.SetFormula(AFormula);
    Evaluator.Compile();
    return Evaluator.Evaluate3D(AX, AY, 0.0);
  }

  // AWithConstants folded against AWithVariables computed from x and y, which
  // hold the constants' values.
  void ExpectFoldedAsComputed(const std::string& AWithConstants, const std::string& AWithVariables, const char* AX,
                              const char* AY) {
    const double x = Run(AX), y = Run(AY);
    const double folded = Run(AWithConstants);
    const double computed = Run(AWithVariables, x, y);
    EXPECT_TRUE(SameBits(folded, computed))
        << AWithConstants << " folds to " << folded << ", " << AWithVariables << " computes " << computed;
  }

  TQuillEvaluator Evaluator;
};

TEST_P(Walker, OperationsFoldAsTheyCompute) {
  for (const char* op : Operators)
    for (const char* a : Operands)
      for (const char* b : Operands)
        ExpectFoldedAsComputed(std::string("(") + a + ")" + op + "(" + b + ")", std::string("x") + op + "y", a, b);
}

// Every built-in of one or two arguments, the library ones (also the
// reciprocal ones) and those computed in line.
TEST_P(Walker, BuiltinsFoldAsTheyCompute) {
  for (const TBuiltin& builtin : Builtins) {
    const std::string name = builtin.Name;
    for (const char* a : Operands) {
      if (builtin.ParamCount == 1) ExpectFoldedAsComputed(name + "(" + a + ")", name + "(x)", a, "0");
      if (builtin.ParamCount == 2)
        for (const char* b : Operands) ExpectFoldedAsComputed(name + "(" + a + "," + b + ")", name + "(x,y)", a, b);
    }
  }
}

// x^0 is 1 whatever x is, also where x is NaN or infinite; x^n with a constant
// n is folded with FloatPower's value when x is constant too.
TEST_P(Walker, ConstantExponents) {
  for (const char* a : Operands) {
    const double x = Run(a);
    EXPECT_EQ(Run("x^0", x), 1.0) << a;
    EXPECT_EQ(Run("x^neg(0)", x), 1.0) << a;
    for (const char* n : {"0.5", "33", "neg(33)", "1/0"})
      ExpectFoldedAsComputed(std::string("(") + a + ")^" + n, std::string("x^y"), a, n);
  }
}

INSTANTIATE_TEST_SUITE_P(Models, Walker, ::testing::ValuesIn(WalkedModels()),
                         [](const ::testing::TestParamInfo<TCodeModel>& AInfo) {
                           return std::string(AInfo.param == cmNative ? "Native" : "Portable");
                         });

}  // namespace
}  // namespace quill
