// The native code model (x86-64): the results of the formula written in C++,
// bit for bit, for the benchmark's formulas and for random formulas; and batch
// evaluation against evaluation point by point.
#include <gtest/gtest.h>

#if defined(__x86_64__)

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "backend/NativeCodeGen.h"
#include "bench/Formulas.h"
#include "evaluator/QuillEvaluator.h"
#include "support/Machine.h"
#include "symbols/Builtins.h"

namespace quill {
namespace {

#define QUILL_TEST_TEXT(...) #__VA_ARGS__
#define QUILL_TEST_EXPAND_TEXT(...) QUILL_TEST_TEXT(__VA_ARGS__)

bool SameBits(double A, double B) { return std::memcmp(&A, &B, sizeof A) == 0; }

// The formula set in C++, as g++ -O2 compiles it; the names are the formula
// language's so that F8 reads the same in both.
namespace cxx {
using std::cos;
using std::exp;
using std::sin;
using std::sqrt;
inline double ln(double A) { return std::log(A); }
inline double abs(double A) { return std::fabs(A); }
inline double arctg(double A) { return std::atan(A); }
inline double pi() { return M_PI; }
double F8(double x, double y, double z) { return QUILL_BENCH_F8; }
}  // namespace cxx

struct TFormulaRow {
  const char* Text;
  double (*Cxx)(double, double, double);
};

const TFormulaRow FormulaSet[] = {
    {"x*2+1", [](double x, double, double) { return x * 2 + 1; }},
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

class NativeModel : public ::testing::Test {
protected:
  NativeModel() { Evaluator.SetCodeModel(cmNative); }

  TQuillEvaluator Evaluator;
};

TEST_F(NativeModel, ResultsOfTheFormulaWrittenInCxx) {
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

TEST_F(NativeModel, RandomFormulasComputeAsCxxDoubles) {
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
      ASSERT_TRUE(SameBits(value, expected) || (std::isnan(value) && std::isnan(expected)))
          << formula << " at " << p[0] << ", " << p[1] << ", " << p[2] << ": " << value << " vs " << expected;
    }
  }
}

// x^n with a small integral constant n is a product; it may round differently
// from FloatPower's extended-precision integer power, by a few units in the
// last place at most.
TEST_F(NativeModel, SmallIntegralPowersArePrecise) {
  for (int n = -32; n <= 32; ++n) {
    Evaluator.SetFormula("x^" + std::string(n < 0 ? "-" : "") + std::to_string(std::abs(n)));
    Evaluator.Compile();
    for (double x : {0.3, 1.1, -1.7, 2.5}) {
      double expected = std::pow(x, n);
      EXPECT_NEAR(Evaluator.Evaluate1D(x), expected, std::fabs(expected) * 16 * 2.3e-16) << "x^" << n << " at " << x;
    }
  }
}

// Powers above the registers, between calls and with folded exponents: the
// frame is there where a power calls the power routine, and the results
// agree with the x87 model.
TEST_F(NativeModel, PowersAtEveryDepthAgreeWithTheX87Model) {
  const std::string deep = "1+(2+(3+(4+(5+(6+(7+(8+(9+(10+(11+(12+";
  const std::string close = ")))))))))))";
  TQuillEvaluator x87;
  x87.SetCodeModel(cmX87);
  for (const std::string& formula : std::vector<std::string>{deep + "x^2" + close, deep + "x^y" + close,
                                                             deep + "x^(1+2)" + close, "sin(x)^2*y^-3+x^0.5",
                                                             "x^(y*0+3)", "-x^2+(1+x)^33"}) {
    Evaluator.SetFormula(formula);
    Evaluator.Compile();
    x87.SetFormula(formula);
    x87.Compile();
    for (double x : {0.3, 1.1, 2.5}) {
      double expected = x87.Evaluate3D(x, 1.5, 0);
      EXPECT_NEAR(Evaluator.Evaluate3D(x, 1.5, 0), expected, std::fabs(expected) * 1e-14) << formula << " at " << x;
    }
  }
}

// -- Batch evaluation ------------------------------------------------------------

class Batch : public ::testing::TestWithParam<int> {  // lanes: 0 (the processor's best) or 2 (SSE2)
protected:
  Batch() { LimitBatchLanes(GetParam()); }
  ~Batch() override { LimitBatchLanes(0); }
};

// The vector math library is accurate to 4 units in the last place of each
// function, where the scalar routine uses the C library; summed terms carry
// that error in proportion to their own size, which may exceed the sum's.
void ExpectClose(double ABatch, double APoint, const std::string& AWhat) {
  if (std::isnan(APoint)) {
    EXPECT_TRUE(std::isnan(ABatch)) << AWhat;
    return;
  }
  EXPECT_NEAR(ABatch, APoint, 1e-13 * std::max(1.0, std::fabs(APoint))) << AWhat;
}

TEST_P(Batch, AgreesWithPointByPoint) {
  double w = 1.5;
  const std::vector<std::string> formulas = {
      "x*2+1", "sin(x)^2+cos(x)^2", "exp(-x*x/2)/sqrt(2*pi())", "x^3-2*x^2+x-5", "sqrt(x^2+y^2+z^2)",
      "ln(abs(x)+1)*arctg(y)", "tg(x)+ctg(y)+sec(z)+cosec(x)+arcsin(x/3)+arccos(y/3)+log10(z)+log2(z)",
      "w*x - neg(y) + 4", "2*3+pi()", "1+(2+(3+(4+(5+(6+(7+(8+(9+(10+(11+(12+(13+(14+(15+(16+x)))))))))))))))",
      "x^y",                   // FloatPower: point by point
      "h(x, y) + z",           // a host function: point by point
      QUILL_TEST_EXPAND_TEXT(QUILL_BENCH_F8)};
  for (const std::string& formula : formulas) {
    for (std::size_t count : {0u, 1u, 3u, 5u, 255u, 256u, 257u, 1001u}) {
      TQuillEvaluator evaluator;
      evaluator.SetCodeModel(cmNative);
      evaluator.AddVariable("w", &w);
      evaluator.AddFunc("h", [](double A, double B) { return A * 10 + B; });
      evaluator.SetFormula(formula);
      evaluator.Compile();
      std::vector<double> x(count), y(count), z(count), results(count, -7);
      for (std::size_t i = 0; i < count; ++i) {
        x[i] = 0.1 + 0.0037 * static_cast<double>(i);
        y[i] = 0.5 - 0.0011 * static_cast<double>(i);
        z[i] = 1.25 + 0.002 * static_cast<double>(i);
      }
      evaluator.EvaluateBatch(x.data(), y.data(), z.data(), results.data(), count);
      if (count > 0) {
        // The cells hold the last point. (Copies: UBSan of g++ 12 takes a
        // reference to one thread-local cell here for a null pointer.)
        const double cellX = _x, cellZ = _z;
        EXPECT_EQ(cellX, x[count - 1]);
        EXPECT_EQ(cellZ, z[count - 1]);
      }
      for (std::size_t i = 0; i < count; ++i)
        ExpectClose(results[i], evaluator.Evaluate3D(x[i], y[i], z[i]), formula + " point " + std::to_string(i));
      EXPECT_EQ(testing::X87Depth(), 0);
    }
  }
}

// The batch routine is written at the first batch after a compile: a batch
// after a new formula, or after a failed compile, never runs the old one.
TEST_P(Batch, FollowsEveryCompile) {
  TQuillEvaluator evaluator;
  evaluator.SetCodeModel(cmNative);
  std::vector<double> x = {1, 2, 3, 4, 5}, results(5);
  auto batch = [&](const std::string& AFormula) {
    evaluator.SetFormula(AFormula);
    evaluator.Compile();
    evaluator.EvaluateBatch(x.data(), nullptr, nullptr, results.data(), x.size());
    return results;
  };
  EXPECT_EQ(batch("x*2"), (std::vector<double>{2, 4, 6, 8, 10}));
  EXPECT_EQ(batch("x+100"), (std::vector<double>{101, 102, 103, 104, 105}));
  evaluator.SetFormula("x+");
  EXPECT_THROW(evaluator.Compile(), ESyntaxError);
  evaluator.EvaluateBatch(x.data(), nullptr, nullptr, results.data(), x.size());  // the last good routine
  EXPECT_EQ(results, (std::vector<double>{101, 102, 103, 104, 105}));
  evaluator.SetCodeModel(cmX87);
  EXPECT_EQ(batch("x*3"), (std::vector<double>{3, 6, 9, 12, 15}));
  evaluator.SetCodeModel(cmNative);
  EXPECT_EQ(batch("x*3"), (std::vector<double>{3, 6, 9, 12, 15}));
}

// A missing array leaves its cell as it is, for every point.
TEST_P(Batch, MissingArraysReadTheCells) {
  TQuillEvaluator evaluator;
  evaluator.SetCodeModel(cmNative);
  evaluator.SetFormula("x + 10*y + 100*z");
  evaluator.Compile();
  _y = 2;
  _z = 3;
  std::vector<double> x = {1, 2, 3, 4, 5}, results(5);
  evaluator.EvaluateBatch(x.data(), nullptr, nullptr, results.data(), x.size());
  EXPECT_EQ(results, (std::vector<double>{321, 322, 323, 324, 325}));
}

// The frame that a routine's prologue reserves, when it takes it a page at
// most at a time and touches each full page before it takes the next:
//   sub rsp, 4096 / or qword [rsp], 0 / ... / sub rsp, rest
// -1 when a step takes more, or when a full page is not touched.
long ReservedPageByPage(const TCode& ACode) {
  const std::string code(reinterpret_cast<const char*>(ACode.Buffer()), static_cast<std::size_t>(ACode.Size()));
  const std::string sub = "\x48\x81\xEC", probe = std::string("\x48\x83\x0C\x24\x00", 5);
  std::size_t at = code.find(sub);
  long reserved = 0;
  while (at != std::string::npos && code.compare(at, sub.size(), sub) == 0 && at + 7 <= code.size()) {
    std::int32_t step;
    std::memcpy(&step, code.data() + at + 3, sizeof step);
    if (step > 4096) return -1;
    reserved += step;
    at += 7;
    if (code.compare(at, probe.size(), probe) != 0) return reserved;  // the last step
    if (step != 4096) return -1;
    at += probe.size();
  }
  return -1;
}

// A frame of many pages grows into the stack's guard page in order, in the
// scalar routine and in the batch routine. Regression: the batch routine took
// its whole frame in one step.
TEST_P(Batch, DeepFramesAreTakenPageByPage) {
  constexpr int Levels = 2000;
  TQuillEvaluator evaluator;
  evaluator.SetCodeModel(cmNative);
  std::string waiting;  // (1+(1+ ... 1)): a value waits at each level
  for (int i = 0; i < Levels; ++i) waiting += "(1+";
  evaluator.SetFormula("sin(x)+" + waiting + "1" + std::string(Levels, ')'));
  evaluator.Compile();
  EXPECT_GE(ReservedPageByPage(evaluator.Code()), 8 * Levels);
  TCode batch;
  std::size_t stackUse = 0;
  const int lanes = WriteBatchRoutine(evaluator.Commands(), ThisThreadsCells(), batch, stackUse);
  ASSERT_GT(lanes, 0);
  const long reserved = ReservedPageByPage(batch);
  EXPECT_GE(reserved, 8L * lanes * Levels);
  EXPECT_GE(stackUse, static_cast<std::size_t>(reserved));
}

INSTANTIATE_TEST_SUITE_P(Lanes, Batch, ::testing::Values(0, 2));

TEST(BatchX87, LoopsOverTheRoutine) {
  TQuillEvaluator evaluator;
  evaluator.SetCodeModel(cmX87);
  evaluator.SetFormula("x*y");
  evaluator.Compile();
  std::vector<double> x = {1, 2, 3}, y = {4, 5, 6}, results(3);
  evaluator.EvaluateBatch(x.data(), y.data(), nullptr, results.data(), 3);
  EXPECT_EQ(results, (std::vector<double>{4, 10, 18}));
}

}  // namespace
}  // namespace quill

#endif  // __x86_64__
