// The portable code model: on x86-64 the native model's results bit for bit,
// a batch that gives the per-point results bit for bit, host functions of any
// count called without generated code, and no executable memory at all.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/Formulas.h"
#include "quill/QuillEvaluator.h"
#include "backend/portable/Portable.h"
#include "rtl/ExecutableMemory.h"
#include "support/Machine.h"
#include "support/NoCodeMemory.h"
#include "support/Doubles.h"
#include "support/Weighers.h"

namespace quill {
namespace {

#define QUILL_TEST_TEXT(...) #__VA_ARGS__
#define QUILL_TEST_EXPAND_TEXT(...) QUILL_TEST_TEXT(__VA_ARGS__)

// The same double, bit for bit; any two NaNs count as the same, since which of
// two NaN operands a sum or product passes on (and so its sign) is the
// compiler's choice of operand order, in C++ as in generated code.
using testing::SameValue;

// Formulas that reach every instruction shape, the powers the native model
// multiplies out (and those deeper than its registers, which it does not),
// folded constants, host variables, and host functions that change x.
const char* const Formulas[] = {
    "x*2+1", "sin(x)^2+cos(x)^2", "(x+1)*(x-1)/(x*x+1)", "exp(-x*x/2)/sqrt(2*pi())", "x^3-2*x^2+x-5",
    "sqrt(x^2+y^2+z^2)", "ln(abs(x)+1)*arctg(y)", QUILL_TEST_EXPAND_TEXT(QUILL_BENCH_F8),
    "tg(x)+ctg(y)+sec(z)+cosec(x)+arcsin(x/3)+arccos(y/3)+log10(z)+log2(z)",
    "w-x", "2-w", "w-2", "w/w", "x/w", "w^x", "x^w", "2^x", "x^y", "w^2", "-w", "abs(w)+sqrt(w)", "neg(x)-abs(y)",
    "x^-3+y^1+z^0+x^(1+1)+(-0)^3+x^32+y^-32+x^33+x^0.5+x^-0", "sum(x,sum(y,z))", "2*3+pi()", "-(x)",
    "1+(2+(3+(4+(5+(6+(7+(8+(9+(10+(11+(12+x^2)))))))))))",
    "1+(2+(3+(4+(5+(6+(7+(8+(9+(10+x^3)))))))))",
    "1+(2+(3+(4+(5+(6+(7+(8+(9+(10+(11+(12+(13+(14+(15+(16+x)))))))))))))))",
    "x+setx(2)+x", "w*setx(3)+x*w-y", "h(x,y,z)*h(w,2,x)-x", "h(1,h(2,3,x),w)+setx(x+1)^2+x",
    // fused pairs, each operation on the side it takes: a new value into the
    // waiting one, a constant after a value, a function of a slot into the
    // waiting one
    "x*w-y/z", "x*w/(2-y)", "x*w-(y-0.5)", "(w*x-y)/3", "3/(w*x-y)", "w+(0.5-x/y)", "(w-x)/ln(y)", "(w-x)-exp(y)",
    "w*x-(y*z+0.5)", "w*x/(2-y*z)",
    // sines and cosines from one sincos call: reciprocals, powers of them, a
    // host variable's (called one by one), and x read again after a call
    "sec(x)-cosec(x)/sin(x)+cos(x)", "sin(y)-cos(y)^3", "sin(w)*cos(w)", "setx(0.5)+sin(x)/cos(x)",
    // neg, abs and sqrt of a new value combined into the waiting one
    "abs(x*y-(2/z))", "neg(x*y+(z-1))", "sqrt(w*x+y/z)", "-(x*x+y*y)",
    // two sides of a slot and a constant combined: alone, after a waiting
    // value, and into a host variable
    "(x+1)*(y-2)", "(0.5-x)/(y+0.25)", "x*y-(1.5-x)/(0.25+z)", "w-(x-1)*(2+y)",
    // more waiting values than the interpreter's own frame holds: a frame on the heap
    "1+(2+(3+(4+(5+(6+(7+(8+(9+(10+(11+(12+(13+(14+(15+(16+(17+(18+(19+(20+(21+(22+(23+(24+(25+(26+(27+(28+(29+(30+(31+(32+(33+(34+(35+(x*y)))))))))))))))))))))))))))))))))))",
};

class PortableModel : public ::testing::Test {
protected:
  PortableModel() {
    for (TQuillEvaluator* evaluator : {&Portable, &Native}) {
      evaluator->AddVariable("w", &W);
      evaluator->AddFunc("setx", [](double A) { return _x = A; });
      evaluator->AddFunc("h", [](double A, double B, double C) { return A * 3 - B / C; });
    }
    Portable.SetCodeModel(cmPortable);
#if defined(__x86_64__) || defined(__aarch64__)
    Native.SetCodeModel(cmNative);
#endif
  }

  double W = 0.75;
  TQuillEvaluator Portable, Native;
};

#if defined(__x86_64__) || defined(__aarch64__)
std::vector<std::vector<double>> Points() {
  std::vector<std::vector<double>> points = {{0.5, -1.25, 2}, {-0.3, 0.7, 0.1}, {1.5, 2.5, -3.5}, {0, -0.0, 1e-300},
                                             {-0.0, 0, -0.0}, {NAN, 1, 2},      {INFINITY, -INFINITY, 3}};
  for (double x = -2; x <= 2; x += 0.37) points.push_back({x, 1 - x, x * x});
  return points;
}

TEST_F(PortableModel, ResultsAreTheNativeModelsBitForBit) {
  for (const char* formula : Formulas) {
    Portable.SetFormula(formula);
    Portable.Compile();
    Native.SetFormula(formula);
    Native.Compile();
    for (const auto& p : Points()) {
      const double expected = Native.Evaluate3D(p[0], p[1], p[2]);
      const double value = Portable.Evaluate3D(p[0], p[1], p[2]);
      ASSERT_TRUE(SameValue(value, expected)) << formula << " at " << p[0] << ", " << p[1] << ", " << p[2] << ": "
                                             << value << " vs " << expected << "\n"
                                             << PortableListing(*Portable.Program());
    }
  }
}

// Random formulas with every operator and built-in, powers included.
TEST_F(PortableModel, RandomFormulasAreTheNativeModelsBitForBit) {
  std::mt19937 random(20261212);
  auto pick = [&random](int AChoices) { return static_cast<int>(random() % static_cast<unsigned>(AChoices)); };
  std::function<std::string(int)> formula = [&](int ADepth) -> std::string {
    static const char* const leaves[] = {"x", "y", "z", "w", "2", "0.5", "-3", "0", "pi()", "1e-3"};
    if (ADepth <= 0 || pick(5) == 0) return leaves[pick(10)];
    static const char* const functions[] = {"sin", "cos", "tg", "ctg", "sec", "cosec", "arcsin", "arccos", "arctg",
                                            "exp", "sqrt", "ln", "log10", "log2", "neg", "abs"};
    switch (pick(8)) {
      case 0: return functions[pick(16)] + ("(" + formula(ADepth - 1) + ")");
      case 1: return "sum(" + formula(ADepth - 1) + "," + formula(ADepth - 1) + ")";
      case 2: return "(" + formula(ADepth - 1) + ")^" + std::to_string(pick(9) - 4);
      case 3: return "h(" + formula(ADepth - 1) + "," + formula(ADepth - 1) + ",x)";
      default: return "(" + formula(ADepth - 1) + "+-*/^"[pick(5)] + formula(ADepth - 1) + ")";
    }
  };
  for (int n = 0; n < 300; ++n) {
    const std::string text = formula(6);
    Portable.SetFormula(text);
    Portable.Compile();
    Native.SetFormula(text);
    Native.Compile();
    for (const auto& p : {std::vector<double>{0.5, -1.25, 2}, {-0.3, 0.7, 0.1}, {1.5, 2.5, -3.5}}) {
      const double expected = Native.Evaluate3D(p[0], p[1], p[2]);
      const double value = Portable.Evaluate3D(p[0], p[1], p[2]);
      ASSERT_TRUE(SameValue(value, expected)) << text << " at " << p[0] << ": " << value << " vs " << expected;
    }
  }
}
#endif

// One arithmetic operation as C++ computes it.
double Apply(char AOperator, double A, double B) {
  switch (AOperator) {
    case '+': return A + B;
    case '-': return A - B;
    case '*': return A * B;
    default: return A / B;
  }
}

// Programs of one operation on x, y, z and constants, or of one and another
// with a constant, run without the interpreter: every operation in every
// operand order, on each of x, y and z, computes what C++ computes.
TEST_F(PortableModel, ShortProgramsComputeAsCxx) {
  struct TForm {
    const char* Text;  // %1 and %2 stand for the two operators
    double (*Cxx)(char AFirst, char ASecond, double x, double y, double z);
  };
  const TForm forms[] = {
      {"y %1 2.5", [](char A, char, double, double y, double) { return Apply(A, y, 2.5); }},
      {"2.5 %1 z", [](char A, char, double, double, double z) { return Apply(A, 2.5, z); }},
      {"z %1 x", [](char A, char, double x, double, double z) { return Apply(A, z, x); }},
      {"(z %1 2.5) %2 0.75", [](char A, char B, double, double, double z) { return Apply(B, Apply(A, z, 2.5), 0.75); }},
      {"0.75 %2 (2.5 %1 y)", [](char A, char B, double, double y, double) { return Apply(B, 0.75, Apply(A, 2.5, y)); }},
      {"(x %1 y) %2 -3", [](char A, char B, double x, double y, double) { return Apply(B, Apply(A, x, y), -3); }},
      {"0.75 %2 (x %1 x)", [](char A, char B, double x, double, double) { return Apply(B, 0.75, Apply(A, x, x)); }},
  };
  const double points[][3] = {{0.5, -1.25, 2}, {-0.3, 0.7, 0.1}, {-0.0, 0, -0.0}, {INFINITY, 3, -INFINITY}, {1, NAN, 2}};
  for (const TForm& form : forms)
    for (char first : std::string("+-*/"))
      for (char second : std::string("+-*/")) {
        std::string text = form.Text;
        for (std::size_t at; (at = text.find('%')) != std::string::npos;)
          text.replace(at, 2, 1, text[at + 1] == '1' ? first : second);
        Portable.SetFormula(text);
        Portable.Compile();
        for (const auto& p : points) {
          const double value = Portable.Evaluate3D(p[0], p[1], p[2]);
          const double expected = form.Cxx(first, second, p[0], p[1], p[2]);
          ASSERT_TRUE(SameValue(value, expected)) << text << " at " << p[0] << ", " << p[1] << ", " << p[2] << ": "
                                                 << value << " vs " << expected << "\n"
                                                 << PortableListing(*Portable.Program());
        }
      }
}

// Two sides, each a slot and a constant added or subtracted either way,
// combined by each operation: one instruction of two words, alone or after a
// waiting value, computes what C++ computes.
TEST_F(PortableModel, SidesOfSlotsAndConstantsComputeAsCxx) {
  struct TSide {
    const char* Text;  // %v stands for the variable, %k for the constant
    char Operation;
    bool ConstantFirst;
    const char* Instruction;
  };
  const TSide sides[] = {{"%v+%k", '+', false, "Add RK"}, {"%k+%v", '+', true, "Add KR"},
                         {"%v-%k", '-', false, "Sub RK"}, {"%k-%v", '-', true, "Sub KR"}};
  auto text = [](const TSide& ASide, const char* AVariable, const char* AConstant) {
    std::string result = ASide.Text;
    result.replace(result.find("%v"), 2, AVariable);
    result.replace(result.find("%k"), 2, AConstant);
    return "(" + result + ")";
  };
  auto side = [](const TSide& ASide, double AValue, double AConstant) {
    return ASide.ConstantFirst ? Apply(ASide.Operation, AConstant, AValue) : Apply(ASide.Operation, AValue, AConstant);
  };
  const double points[][3] = {{0.5, -1.25, 2}, {-1.5, 0.25, 0.1}, {-0.0, 0, -0.0}, {INFINITY, 3, -INFINITY}, {1, NAN, 2}};
  for (char operation : std::string("+-*/"))
    for (const TSide& first : sides)
      for (const TSide& second : sides) {
        const std::string sum = text(first, "x", "1.5") + operation + text(second, "y", "0.25");
        for (bool waiting : {false, true}) {
          Portable.SetFormula(waiting ? "z*x-(" + sum + ")" : sum);
          Portable.Compile();
          const std::string listing = PortableListing(*Portable.Program());
          const char* const operationName = operation == '+' ? "Add" : operation == '-' ? "Sub" : operation == '*' ? "Mul" : "Div";
          const std::string name = std::string(operationName) + " " + first.Instruction + "," + second.Instruction;
          EXPECT_NE(listing.find(name + " "), std::string::npos) << sum << "\n" << listing;
          for (const auto& p : points) {
            double expected = Apply(operation, side(first, p[0], 1.5), side(second, p[1], 0.25));
            if (waiting) expected = p[2] * p[0] - expected;
            const double value = Portable.Evaluate3D(p[0], p[1], p[2]);
            ASSERT_TRUE(SameValue(value, expected)) << (waiting ? "z*x- " : "") << sum << " at " << p[0] << ", " << p[1]
                                                   << ", " << p[2] << ": " << value << " vs " << expected << "\n"
                                                   << listing;
          }
        }
      }
}

// The instructions the compiler writes: fused pairs where a value goes
// straight into the next operation, one sincos call for a sine and cosine
// pair, functions and powers of a slot in one instruction; the smallest
// programs keep their unfused code for a function of their own.
TEST_F(PortableModel, InstructionsOfCommonShapes) {
  struct TShape {
    const char* Formula;
    const char* Instructions;
  };
  const TShape shapes[] = {
      {"sqrt(x^2+y^2+z^2)", "Mul RR; Add Acc,Mul RR; Sqrt Acc,Add Acc,Mul RR; Return"},
      {"abs(x*y-(2/z))", "Mul RR; Abs Acc,Sub Acc,Div KR; Return"},
      {"(x+1)*(x-1)/(x*x+1)", "Mul Add RK,Sub RK; Operand; Div Acc,Mul RR,Add AccK; Return"},
      {"x*y-(1.5-x)/(0.25+z)", "Mul RR; Div Sub KR,Add KR; Operand; Sub RAcc; Return"},
      {"x^3-2*x^2+x-5", "PowerR; Sub Acc,Mul RR,Mul KAcc; Add AccR,Sub AccK; Return"},
      {"ln(abs(x)+1)*arctg(y)", "Abs R; Add AccK; Library; Mul Acc,LibraryR; Return"},
      {"w+(0.5-x/y)", "Div RR,Sub KAcc; Add VAcc; Return"},
      {"sin(x)^2+cos(x)^2", "Sincos; Mul RR; Add Acc,Mul RR; Return"},
      {"sec(y)*cosec(y)", "Sincos; Div KR; Mul Acc,Div KR; Return"},
      // y pairs up before x, whose first use comes earlier: each call still found
      {"sin(x)*cos(y)+sin(y)*cos(x)", "Sincos; Sincos; Mul RR; Add Acc,Mul RR; Return"},
      {"sin(w)+cos(w)", "LoadV; Library; LoadV; Library; Add RAcc; Return"},
      {"x*y+1", "Mul RR; Add AccK; Return"},
  };
  for (const TShape& shape : shapes) {
    Portable.SetFormula(shape.Formula);
    Portable.Compile();
    const std::string listing = PortableListing(*Portable.Program());
    std::string names;
    for (std::size_t at = 0, end; (end = listing.find(" spill=", at)) != std::string::npos;
         at = listing.find('\n', end) + 1) {
      std::string name = listing.substr(at, end - at);
      name.erase(name.find_last_not_of(' ') + 1);
      names += (names.empty() ? "" : "; ") + name;
    }
    EXPECT_EQ(names, shape.Instructions) << shape.Formula << "\n" << listing;
  }
  EXPECT_NE(Portable.Program()->Run, &InterpretPortable) << "x*y+1 runs as a function of its own";
}

// A batch gives each point's own result, bit for bit, whatever the count (whole
// blocks, a partial one) and with a missing array read from its cell.
TEST_F(PortableModel, BatchGivesThePerPointResults) {
  for (const char* formula : Formulas) {
    Portable.SetFormula(formula);
    Portable.Compile();
    for (std::size_t count : {0u, 1u, 63u, 64u, 65u, 200u}) {
      std::vector<double> x(count), y(count), z(count), results(count, -7);
      for (std::size_t i = 0; i < count; ++i) {
        x[i] = -2 + 0.021 * static_cast<double>(i);
        y[i] = 0.5 - 0.0011 * static_cast<double>(i);
        z[i] = 1.25 + 0.002 * static_cast<double>(i);
      }
      _z = 0.375;
      const bool withZ = count % 2 == 0;
      Portable.EvaluateBatch(x.data(), y.data(), withZ ? z.data() : nullptr, results.data(), count);
      if (count > 0) {
        EXPECT_EQ(_y, y[count - 1]);  // (a host function here may set x)
      }
      for (std::size_t i = 0; i < count; ++i) {
        const double expected = Portable.Evaluate3D(x[i], y[i], withZ ? z[i] : 0.375);
        ASSERT_TRUE(SameValue(results[i], expected))
            << formula << " point " << i << " of " << count << ": " << results[i] << " vs " << expected;
      }
    }
  }
}

// -- Host functions by address -----------------------------------------------------

template <std::size_t N>
void CheckRawCall(TQuillEvaluator& AEvaluator) {
  const std::string name = "raw" + std::to_string(N);
  testing::AddRawWeigher<N>(AEvaluator, name);  // the sum of (i + 1) * argument i
  std::string formula = "1+(2+" + name + "(";
  double expected = 3;
  for (std::size_t i = 0; i < N; ++i) {
    formula += (i ? "," : "") + std::to_string(i) + ".5";
    expected += static_cast<double>(i + 1) * (static_cast<double>(i) + 0.5);
  }
  AEvaluator.SetFormula(formula + "))");
  AEvaluator.Compile();
  EXPECT_EQ(AEvaluator.Evaluate(), expected) << N << " arguments";
}

TEST(PortableHostCalls, RawFunctionsOfAnyCountGetTheirArgumentsInOrder) {
  TQuillEvaluator evaluator;
  evaluator.SetCodeModel(cmPortable);
  CheckRawCall<0>(evaluator);
  CheckRawCall<1>(evaluator);
  CheckRawCall<3>(evaluator);
  CheckRawCall<8>(evaluator);
  CheckRawCall<9>(evaluator);
  CheckRawCall<16>(evaluator);
  CheckRawCall<17>(evaluator);
  CheckRawCall<100>(evaluator);
  CheckRawCall<255>(evaluator);
}

// The interpreter keeps nothing in the evaluator while it runs: a host
// function may evaluate the same formula again, and an exception of a raw
// function leaves an evaluator that compiles again.
TEST(PortableHostCalls, NestedEvaluationAndExceptions) {
  TQuillEvaluator evaluator;
  evaluator.SetCodeModel(cmPortable);
  evaluator.AddFunc("again", [&evaluator](double A) { return A <= 0 ? 0.0 : 1 + evaluator.Evaluate1D(A - 1); });
  evaluator.SetFormula("again(x) * 10 + x");
  evaluator.Compile();
  // x is read from its cell after the call, where the nested evaluations put
  // the caller's x back: f(0) = 0, f(1) = (1 + f(0)) * 10 + 1 = 11,
  // f(2) = (1 + f(1)) * 10 + 2.
  EXPECT_EQ(evaluator.Evaluate1D(2), 122);
#if !defined(__i386__)
  evaluator.AddFunc("boom", reinterpret_cast<void*>(+[](double) -> double { throw std::runtime_error("boom"); }), 1);
  evaluator.SetFormula("1 + boom(x)");
  evaluator.Compile();
  EXPECT_THROW(evaluator.Evaluate1D(1), std::runtime_error);
  evaluator.SetFormula("x + 1");
  evaluator.Compile();  // not "cannot be rebuilt while it runs"
  EXPECT_EQ(evaluator.Evaluate1D(1), 2);
#endif
}

// -- No executable memory --------------------------------------------------------------

// With every kind of code-memory call armed to fail, the portable model
// compiles, evaluates and runs batches, C++ callables included; the faults are
// still armed afterwards, so it made no such call.
TEST(PortableWithoutCodeMemory, UsesNoCodeMemory) {
  TQuillEvaluator evaluator;
  evaluator.SetCodeModel(cmPortable);
  evaluator.AddFunc("twice", [](double A) { return 2 * A; });
  const long blocks = TCodeArena::LiveBlocks();
  TCodeArena::StartNewChunk();  // any block the portable model took would need a new chunk
  TCodeArena::FailNthCall(mcMemoryFile, 1);
  TCodeArena::FailNthCall(mcMap, 1);
  evaluator.SetFormula("twice(x) + sin(x)^2");
  evaluator.Compile();
  EXPECT_EQ(evaluator.Evaluate1D(0.5), 1 + std::sin(0.5) * std::sin(0.5));
  std::vector<double> x = {1, 2, 3}, results(3);
  evaluator.SetFormula("x*x+1");
  evaluator.Compile();
  evaluator.EvaluateBatch(x.data(), nullptr, nullptr, results.data(), 3);
  EXPECT_EQ(results, (std::vector<double>{2, 5, 10}));
  EXPECT_EQ(TCodeArena::LiveBlocks(), blocks);
  // The x87 model needs code memory: the armed fault refuses it now.
  if (testing::HasX87Model) {
    evaluator.SetCodeModel(cmX87);
    evaluator.SetFormula("x+1");
    EXPECT_THROW(evaluator.Compile(), Exception);
  }
  TCodeArena::FailNthCall(mcMemoryFile, 0);
  TCodeArena::FailNthCall(mcMap, 0);
}

// Under a kernel policy that refuses to make written memory executable, a
// C++ callable can still be added, and the portable model computes with it;
// the x87 model computes too, since the code arena never makes written
// memory executable.
TEST(PortableWithoutCodeMemory, RunsWhereTheKernelRefusesExecutableMemory) {
  const int status = testing::ExitStatusWithoutCodeMemory([] {
    try {
      TQuillEvaluator evaluator;
      evaluator.SetCodeModel(cmPortable);
      evaluator.AddFunc("twice", [](double A) { return 2 * A; });
      evaluator.SetFormula("twice(x) + 1");
      evaluator.Compile();
      if (evaluator.Evaluate1D(3) != 7.0) return 1;
      if (!testing::HasX87Model) return 0;
      evaluator.SetCodeModel(cmX87);
      evaluator.Compile();
      return evaluator.Evaluate1D(3) == 7.0 ? 0 : 4;
    } catch (const Exception&) {
      return 3;
    }
  });
  if (status == 77) GTEST_SKIP() << "this kernel has no memory-deny-write-execute";
  EXPECT_EQ(status, 0) << "1: wrong portable value, 3: an exception, 4: wrong x87 value, -N: signal N";
}

}  // namespace
}  // namespace quill
