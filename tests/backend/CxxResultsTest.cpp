// The models that compute what the formula written in C++ computes (the
// native model on x86-64, the portable model on every target): the results of
// the benchmark's formulas and of random formulas, bit for bit. The C++ side
// is compiled, like the library, without fused multiply-adds.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/CxxNames.h"
#include "bench/Formulas.h"
#include "quill/QuillEvaluator.h"
#include "symbols/CommandList.h"
#include "support/Machine.h"
#include "symbols/Builtins.h"
#include "support/Doubles.h"

namespace quill {
namespace {

#define QUILL_TEST_TEXT(...) #__VA_ARGS__
#define QUILL_TEST_EXPAND_TEXT(...) QUILL_TEST_TEXT(__VA_ARGS__)

using testing::SameBits;
using testing::SameValue;

// F8 in C++, as g++ -O2 compiles it, in the formula language's names.
namespace cxx {
using namespace bench::cxx;
double F8(double x, double y, double z) { return QUILL_BENCH_F8; }
}  // namespace cxx

struct TFormulaRow {
  const char* Text;
  double (*Cxx)(double, double, double);
};

const TFormulaRow FormulaSet[] = {
    {"x*2+1", [](double x, double, double) { return x * 2 + 1; }},
    {"x/2+y/0.25-z/-1024+x/3", [](double x, double y, double z) { return x / 2 + y / 0.25 - z / -1024 + x / 3; }},
    // x waits across a call, z is read after one, y only before
    {"x+sin(y)*z-exp(y)", [](double x, double y, double z) { return x + std::sin(y) * z - std::exp(y); }},
    {"sin(x)^2+cos(x)^2", [](double x, double, double) { return std::sin(x) * std::sin(x) + std::cos(x) * std::cos(x); }},
    {"(x+1)*(x-1)/(x*x+1)", [](double x, double, double) { return (x + 1) * (x - 1) / (x * x + 1); }},
    {"exp(-x*x/2)/sqrt(2*pi())", [](double x, double, double) { return std::exp(-x * x / 2) / std::sqrt(2 * M_PI); }},
    {"sqrt(x^2+y^2+z^2)", [](double x, double y, double z) { return std::sqrt(x * x + y * y + z * z); }},
    {"ln(abs(x)+1)*arctg(y)", [](double x, double y, double) { return std::log(std::fabs(x) + 1) * std::atan(y); }},
    {"tg(x)+ctg(y)+sec(z)+cosec(x)+arcsin(x/3)+arccos(y/3)+log10(z)+log2(z)",
     [](double x, double y, double z) {
       return std::tan(x) + 1 / std::tan(y) + 1 / std::cos(z) + 1 / std::sin(x) + std::asin(x / 3) + std::acos(y / 3) +
              std::log10(z) + std::log2(z);
     }},
    // sines and cosines of one variable come from sincos, also deep in the stack
    {"sin(x)*cos(x)+cosec(y)-sec(y)*cos(y)+sin(x)",
     [](double x, double y, double) { return std::sin(x) * std::cos(x) + 1 / std::sin(y) - 1 / std::cos(y) * std::cos(y) + std::sin(x); }},
    {"1+(2+(3+(4+(5+(6+(7+(8+(9+(10+(11+(12+sin(z)*cos(z))))))))))))",
     [](double, double, double z) {
       return 1 + (2 + (3 + (4 + (5 + (6 + (7 + (8 + (9 + (10 + (11 + (12 + std::sin(z) * std::cos(z))))))))))));
     }},
    // deeper than the registers: the inner sums live in home slots
    {"1+(2+(3+(4+(5+(6+(7+(8+(9+(10+(11+(12+(13+(14+(15+(16+x)))))))))))))))",
     [](double x, double, double) {
       return 1 + (2 + (3 + (4 + (5 + (6 + (7 + (8 + (9 + (10 + (11 + (12 + (13 + (14 + (15 + (16 + x)))))))))))))));
     }},
    {QUILL_TEST_EXPAND_TEXT(QUILL_BENCH_F8), &cxx::F8},
};

std::vector<TCodeModel> ModelsComputingAsCxx() {
  if (testing::HasNativeModel) return {cmNative, cmPortable};
  return {cmPortable};
}

class CxxResults : public ::testing::TestWithParam<TCodeModel> {
protected:
  CxxResults() { Evaluator.SetCodeModel(GetParam()); }
  void SetUp() override {
    if (FLT_EVAL_METHOD != 0)
      GTEST_SKIP() << "doubles are computed in the x87 unit's extended precision here: what C++ gives depends on "
                      "where the compiler stores intermediate results";
  }

  TQuillEvaluator Evaluator;
};

TEST_P(CxxResults, ResultsOfTheFormulaWrittenInCxx) {
  for (const TFormulaRow& row : FormulaSet) {
    Evaluator.SetFormula(row.Text);
    Evaluator.Compile();
    for (double x = 0.3; x < 2.9; x += 0.37)
      for (double y = 0.2; y < 1.9; y += 0.29) {
        double z = x * 0.5 + 0.25;
        double value = Evaluator.Evaluate3D(x, y, z);
        double expected = row.Cxx(x, y, z);
        ASSERT_TRUE(SameBits(value, expected)) << row.Text << " at " << x << ", " << y << ": " << value << " vs " << expected;
      }
  }
}

// A product with 2 is written as a sum: the same at the edges.
TEST_P(CxxResults, ProductsWithTwoAtTheEdges) {
  const double values[] = {0.0, -0.0, 1.5, -1e308, 1e308, 5e-324, INFINITY, -INFINITY, NAN};
  const std::pair<const char*, double (*)(double, double)> rows[] = {
      {"x*2", [](double x, double) { return x * 2; }},
      {"2*x-y", [](double x, double y) { return 2 * x - y; }},
      {"y+(x+y)*2", [](double x, double y) { return y + (x + y) * 2; }},
      {"2*(x*y)*2", [](double x, double y) { return 2 * (x * y) * 2; }},
  };
  for (const auto& [text, cxx] : rows) {
    Evaluator.SetFormula(text);
    Evaluator.Compile();
    for (double x : values)
      for (double y : {0.25, -0.0}) {
        const double value = Evaluator.Evaluate3D(x, y, 0.0);
        EXPECT_TRUE(SameValue(value, cxx(x, y))) << text << " at " << x << ", " << y << ": " << value;
      }
  }
}

// -- Random formulas against the stack machine of C++ doubles -------------------

// The command list computed with the C++ operations and C library functions
// that the formula stands for.
double InterpretInDoubles(const TCommandList& ACommands) {
  std::vector<double> stack;
  auto pop = [&stack] {
    double value = stack.back();
    stack.pop_back();
    return value;
  };
  for (int i = 0; i < ACommands.Count(); ++i) {
    const TStackItem& item = *ACommands.Get(i);
    switch (item.ItemType) {
      case siConst: stack.push_back(item.Value); break;
      case siVariable: stack.push_back(*reinterpret_cast<const double*>(item.Operand)); break;
      case siOperation: {
        double right = pop(), left = pop();
        switch (item.OpType) {
          case otAdd: stack.push_back(left + right); break;
          case otSub: stack.push_back(left - right); break;
          case otMul: stack.push_back(left * right); break;
          case otDiv: stack.push_back(left / right); break;
          default: ADD_FAILURE() << "operation " << int(item.OpType); return 0;
        }
        break;
      }
      case siFunction: {
        if (item.Operand == fnPi) {
          stack.push_back(M_PI);
          break;
        }
        double a = pop();
        switch (item.Operand) {
          case fnNeg: stack.push_back(-a); break;
          case fnSin: stack.push_back(std::sin(a)); break;
          case fnCos: stack.push_back(std::cos(a)); break;
          case fnTg: stack.push_back(std::tan(a)); break;
          case fnCtg: stack.push_back(1 / std::tan(a)); break;
          case fnSec: stack.push_back(1 / std::cos(a)); break;
          case fnCosec: stack.push_back(1 / std::sin(a)); break;
          case fnArctg: stack.push_back(std::atan(a)); break;
          case fnArcsin: stack.push_back(std::asin(a)); break;
          case fnArccos: stack.push_back(std::acos(a)); break;
          case fnAbs: stack.push_back(std::fabs(a)); break;
          case fnLn: stack.push_back(std::log(a)); break;
          case fnLog10: stack.push_back(std::log10(a)); break;
          case fnLog2: stack.push_back(std::log2(a)); break;
          case fnSqrt: stack.push_back(std::sqrt(a)); break;
          case fnExp: stack.push_back(std::exp(a)); break;
          case fnSum: stack.push_back(pop() + a); break;
          default: ADD_FAILURE() << "opcode " << item.Operand; return 0;
        }
        break;
      }
      case siExternalFunction: ADD_FAILURE() << "host function"; return 0;
    }
  }
  return stack.empty() ? 0.0 : stack.back();
}

// A random formula without "^" of roughly ADepth levels.
std::string RandomFormula(std::mt19937& ARandom, int ADepth) {
  auto pick = [&ARandom](int AChoices) { return static_cast<int>(ARandom() % static_cast<unsigned>(AChoices)); };
  if (ADepth <= 0 || pick(5) == 0) {
    static const char* const leaves[] = {"x", "y", "z", "w", "2", "0.5", "3.25", "1e-3", "pi()", "0"};
    return leaves[pick(10)];
  }
  static const char* const functions[] = {"sin", "cos", "tg", "ctg", "sec", "cosec", "arcsin", "arccos", "arctg",
                                          "exp", "sqrt", "ln", "log10", "log2", "neg", "abs"};
  switch (pick(6)) {
    case 0: return functions[pick(16)] + ("(" + RandomFormula(ARandom, ADepth - 1) + ")");
    case 1: return "sum(" + RandomFormula(ARandom, ADepth - 1) + "," + RandomFormula(ARandom, ADepth - 1) + ")";
    case 2: return "-(" + RandomFormula(ARandom, ADepth - 1) + ")";
    default: {
      static const char ops[] = "+-*/";
      return "(" + RandomFormula(ARandom, ADepth - 1) + ops[pick(4)] + RandomFormula(ARandom, ADepth - 1) + ")";
    }
  }
}

TEST_P(CxxResults, RandomFormulasComputeAsCxxDoubles) {
  double w = 0.75;
  Evaluator.AddVariable("w", &w);
  std::mt19937 random(20261211);
  const double points[][3] = {{0.5, -1.25, 2}, {-0.3, 0.7, 0.1}, {1.5, 2.5, -3.5}, {0, -0.0, 1e-300}};
  for (int n = 0; n < 400; ++n) {
    std::string formula = RandomFormula(random, 6);
    Evaluator.SetFormula(formula);
    Evaluator.Compile();
    for (const auto& p : points) {
      _x = p[0];
      _y = p[1];
      _z = p[2];
      double expected = InterpretInDoubles(Evaluator.Commands());
      double value = Evaluator.Evaluate();
      ASSERT_TRUE(SameValue(value, expected))
          << formula << " at " << p[0] << ", " << p[1] << ", " << p[2] << ": " << value << " vs " << expected;
    }
  }
}

// -- Folding: what is folded is what is computed ----------------------------------
// An operation on constants is folded while the code is written: it must give
// what the code computes at run time for the same operands, bit for bit, for
// every operation and built-in, also at the edges (signed zeros, infinities,
// NaN, subnormals).

// Operands, as formula text that folds to a constant.
const char* const FoldOperands[] = {"0", "neg(0)", "1", "neg(1.5)", "2.5", "0.7", "1/0", "neg(1/0)", "0/0", "1e-310", "1e308"};

class Folding : public CxxResults {
protected:
  double Run(const std::string& AFormula, double AX = 0.0, double AY = 0.0) {
    Evaluator.SetFormula(AFormula);
    Evaluator.Compile();
    return Evaluator.Evaluate3D(AX, AY, 0.0);
  }

  // AWithConstants folded against AWithVariables computed from x and y, which
  // hold the values of the constants AX and AY.
  void ExpectFoldedAsComputed(const std::string& AWithConstants, const std::string& AWithVariables, const char* AX,
                              const char* AY) {
    const double x = Run(AX), y = Run(AY);
    const double folded = Run(AWithConstants);
    const double computed = Run(AWithVariables, x, y);
    EXPECT_TRUE(SameBits(folded, computed) || (std::isnan(folded) && std::isnan(computed)))
        << AWithConstants << " folds to " << folded << ", " << AWithVariables << " computes " << computed;
  }
};

// "^" of two variables is FloatPower, as the folding of two constants is.
TEST_P(Folding, OperationsFoldAsTheyCompute) {
  for (const char* op : {"+", "-", "*", "/", "^"})
    for (const char* a : FoldOperands)
      for (const char* b : FoldOperands)
        ExpectFoldedAsComputed(std::string("(") + a + ")" + op + "(" + b + ")", std::string("x") + op + "y", a, b);
}

// Every built-in of one or two arguments: the library ones (also the
// reciprocal ones) and those computed in line.
TEST_P(Folding, BuiltinsFoldAsTheyCompute) {
  for (const TBuiltin& builtin : Builtins) {
    const std::string name = builtin.Name;
    for (const char* a : FoldOperands) {
      if (builtin.ParamCount == 1) ExpectFoldedAsComputed(name + "(" + a + ")", name + "(x)", a, "0");
      if (builtin.ParamCount == 2)
        for (const char* b : FoldOperands)
          ExpectFoldedAsComputed(name + "(" + a + "," + b + ")", name + "(x,y)", a, b);
    }
  }
}

// x^0 is 1 whatever x is, also NaN or infinite; a constant base and exponent
// fold to FloatPower's value.
TEST_P(Folding, ConstantExponents) {
  for (const char* a : FoldOperands) {
    const double x = Run(a);
    EXPECT_EQ(Run("x^0", x), 1.0) << a;
    EXPECT_EQ(Run("x^neg(0)", x), 1.0) << a;
    for (const char* n : {"0.5", "3", "33", "neg(33)", "1/0"})
      ExpectFoldedAsComputed(std::string("(") + a + ")^(" + n + ")", "x^y", a, n);
  }
}

INSTANTIATE_TEST_SUITE_P(Models, Folding, ::testing::ValuesIn(ModelsComputingAsCxx()),
                         [](const ::testing::TestParamInfo<TCodeModel>& AInfo) {
                           return AInfo.param == cmNative ? "Native" : "Portable";
                         });

INSTANTIATE_TEST_SUITE_P(Models, CxxResults, ::testing::ValuesIn(ModelsComputingAsCxx()),
                         [](const ::testing::TestParamInfo<TCodeModel>& AInfo) {
                           return AInfo.param == cmNative ? "Native" : "Portable";
                         });

}  // namespace
}  // namespace quill
