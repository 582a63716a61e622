// The registry: the built-ins and variables of a new evaluator, refused
// duplicate names, host functions in the target's raw convention and as C++
// callables of any arity, and deleting a name that a compiled routine uses.
#include "quill/QuillEvaluator.h"
#include "symbols/LookupTables.h"
#include "symbols/Builtins.h"
#include "support/Weighers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quill {
namespace {

// -- Host functions in the raw form --------------------------------------------
// The target's convention: on i386 the callee removes the arguments and the
// first formula argument lies at the highest address, so the parameter lists
// are reversed; on x86-64 it is the C convention.
#if defined(__i386__)
double __attribute__((stdcall)) RawSub(double ASecond, double AFirst) { return AFirst - ASecond; }
double __attribute__((stdcall)) RawSeven() { return 7.0; }
double __attribute__((stdcall)) RawWeighted9(double A9, double A8, double A7, double A6, double A5, double A4,
                                             double A3, double A2, double A1) {
  return 1 * A1 + 2 * A2 + 3 * A3 + 4 * A4 + 5 * A5 + 6 * A6 + 7 * A7 + 8 * A8 + 9 * A9;
}
#else
double RawSub(double AFirst, double ASecond) { return AFirst - ASecond; }
double RawSeven() { return 7.0; }
double RawWeighted9(double A1, double A2, double A3, double A4, double A5, double A6, double A7, double A8,
                    double A9) {
  return 1 * A1 + 2 * A2 + 3 * A3 + 4 * A4 + 5 * A5 + 6 * A6 + 7 * A7 + 8 * A8 + 9 * A9;
}
#endif

// Goes through printf and back, which needs the stack aligned as the C
// convention promises (on x86-64 it saves vector registers with aligned stores).
double
#if defined(__i386__)
    __attribute__((stdcall))
#endif
    RawPrinted(double AValue) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", AValue);
  return std::strtod(text, nullptr) + 1.0;
}

// -- Host functions as C++ callables -------------------------------------------
using testing::Weigher;
using testing::WeightedSum;

double Hypot(double A, double B) { return std::sqrt(A * A + B * B); }

// An exception type of the host's own.
class EHostFailure : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Names of a table, in index order.
std::vector<std::string> Names(const TLookupTableBase& ATable) {
  std::vector<std::string> names;
  for (int i = 0; i < ATable.Count(); ++i) names.push_back(ATable.Get(i)->Name);
  return names;
}

// The entries of a table, by identity.
std::vector<const TLookupItem*> Entries(const TLookupTableBase& ATable) {
  std::vector<const TLookupItem*> entries;
  for (int i = 0; i < ATable.Count(); ++i) entries.push_back(ATable.Get(i));
  return entries;
}

class RegistryTest : public ::testing::Test {
protected:
  void SetUp() override { _x = _y = _z = 0.0; }
  void TearDown() override { _x = _y = _z = 0.0; }

  // Compiles AFormula from scratch and evaluates it at x = AX.
  double Run(const std::string& AFormula, double AX = 0.0) {
    FEvaluator.SetFormula(AFormula);
    FEvaluator.Compile();
    return FEvaluator.Evaluate1D(AX);
  }

  TQuillEvaluator FEvaluator;
};

TEST_F(RegistryTest, NewEvaluatorHoldsTheBuiltinsAndXYZ) {
  struct {
    const char* Name;
    std::int32_t Code;
    int ParamCount;
  } const builtins[] = {
      {"SIN", fnSin, 1},    {"COS", fnCos, 1},   {"TG", fnTg, 1},   {"CTG", fnCtg, 1},  {"SEC", fnSec, 1},
      {"COSEC", fnCosec, 1},  {"ARCSIN", fnArcsin, 1}, {"ARCCOS", fnArccos, 1}, {"ARCTG", fnArctg, 1}, {"EXP", fnExp, 1},
      {"SQRT", fnSqrt, 1},   {"LN", fnLn, 1},    {"LOG10", fnLog10, 1}, {"LOG2", fnLog2, 1}, {"NEG", fnNeg, 1},
      {"ABS", fnAbs, 1},    {"PI", fnPi, 0},    {"SUM", fnSum, 2},
  };
  const TLookupTable2& intFunctions = FEvaluator.IntFunctions();
  ASSERT_EQ(intFunctions.Count(), static_cast<int>(std::size(builtins)));
  for (int i = 0; i < intFunctions.Count(); ++i) {
    const auto* entry = dynamic_cast<const TIntFunction*>(intFunctions.Get(i));
    ASSERT_NE(entry, nullptr) << i;
    EXPECT_EQ(entry->Name, builtins[i].Name) << i;
    EXPECT_EQ(entry->Code, builtins[i].Code) << builtins[i].Name;
    EXPECT_EQ(entry->ParamCount, builtins[i].ParamCount) << builtins[i].Name;
  }

  EXPECT_EQ(Names(FEvaluator.Variables()), (std::vector<std::string>{"X", "Y", "Z"}));
  double* const cells[] = {&_x, &_y, &_z};
  for (int i = 0; i < 3; ++i) {
    const auto* variable = dynamic_cast<const TExtPointer*>(FEvaluator.Variables().Get(i));
    ASSERT_NE(variable, nullptr);
    EXPECT_EQ(variable->Address, cells[i]);
    EXPECT_EQ(variable->ParamCount, 0);
  }
  EXPECT_EQ(FEvaluator.ExtFunctions().Count(), 0);
}

// A name may live in one table only. The message names the table that holds
// it and quotes the name as the caller wrote it. A null address is refused
// too: generated code would fault on it at evaluation. Nothing is added.
TEST_F(RegistryTest, RefusedRegistrationsChangeNothing) {
  FEvaluator.AddFunc("MyFunc", [](double AValue) { return AValue; });
  enum TKind { kFunction, kVariable };
  struct {
    const char* Name;
    TKind Kind;
    bool NullAddress;
    const char* Message;
  } const cases[] = {
      {"sin", kFunction, false, "Internal function \"sin\" already exists"},
      {"Pi", kVariable, false, "Internal function \"Pi\" already exists"},
      {"x", kFunction, false, "Variable \"x\" already exists"},
      {"X", kVariable, false, "Variable \"X\" already exists"},
      {"myfunc", kVariable, false, "External function \"myfunc\" already exists"},
      {"MYFUNC", kFunction, false, "External function \"MYFUNC\" already exists"},
      {"Fn", kFunction, true, "\"Fn\" has no address"},
      {"Cell", kVariable, true, "\"Cell\" has no address"},
      {"y", kVariable, true, "Variable \"y\" already exists"},  // the name is tested first
  };
  for (const auto& c : cases) {
    const auto intFunctions = Entries(FEvaluator.IntFunctions());
    const auto extFunctions = Entries(FEvaluator.ExtFunctions());
    const auto variables = Entries(FEvaluator.Variables());
    double cell = 0.0;
    try {
      if (c.Kind == kFunction)
        FEvaluator.AddFunc(c.Name, c.NullAddress ? nullptr : reinterpret_cast<void*>(&RawSeven), 0);
      else
        FEvaluator.AddVariable(c.Name, c.NullAddress ? nullptr : &cell);
      ADD_FAILURE() << c.Name << " accepted";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.Message);
      EXPECT_STREQ(e.ClassName(), "Exception") << c.Name;
    }
    EXPECT_EQ(Entries(FEvaluator.IntFunctions()), intFunctions) << c.Name;
    EXPECT_EQ(Entries(FEvaluator.ExtFunctions()), extFunctions) << c.Name;
    EXPECT_EQ(Entries(FEvaluator.Variables()), variables) << c.Name;
  }
  // A callable is refused the same way.
  EXPECT_THROW(FEvaluator.AddFunc("Cos", [] { return 1.0; }), Exception);
  EXPECT_EQ(FEvaluator.ExtFunctions().Count(), 1);
}

// Host names are stored upper-cased and formulas find them in any case.
TEST_F(RegistryTest, HostNamesAreFoundInAnyCase) {
  double rate = 4.0;
  FEvaluator.AddFunc("MyFunc", [](double AValue) { return AValue + 100.0; });
  FEvaluator.AddVariable("Rate", &rate);
  EXPECT_EQ(Names(FEvaluator.ExtFunctions()), std::vector<std::string>{"MYFUNC"});
  EXPECT_EQ(Names(FEvaluator.Variables()), (std::vector<std::string>{"X", "Y", "Z", "RATE"}));
  for (const char* formula : {"myfunc(rate)", "MYFUNC(RATE)", "MyFunc(rAtE)"}) EXPECT_EQ(Run(formula), 104.0) << formula;
}

// The limit of five parameters is the built-ins' alone.
TEST_F(RegistryTest, HostFunctionsTakeAnyParameterCount) {
  for (int count : {0, 6, 200, 255}) {
    const std::string name = "F" + std::to_string(count);
    FEvaluator.AddFunc(name, reinterpret_cast<void*>(&RawSeven), static_cast<std::uint8_t>(count));
    const auto* entry = static_cast<const TExtPointer*>(FEvaluator.ExtFunctions().FindItem(name));
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->ParamCount, count);
  }
}

// Deleting touches the one table it names; a name that is not there is -1.
TEST_F(RegistryTest, DeletingMissingNamesChangesNothing) {
  double cell = 0.0;
  FEvaluator.AddFunc("F", [](double AValue) { return AValue; });
  FEvaluator.AddVariable("V", &cell);
  const auto extFunctions = Entries(FEvaluator.ExtFunctions());
  const auto variables = Entries(FEvaluator.Variables());
  struct {
    const char* What;
    std::function<int()> Delete;
  } const cases[] = {
      {"DeleteFunc(SIN)", [&] { return FEvaluator.DeleteFunc("SIN"); }},
      {"DeleteFunc(missing)", [&] { return FEvaluator.DeleteFunc("missing"); }},
      {"DeleteFunc(V)", [&] { return FEvaluator.DeleteFunc("V"); }},
      {"DeleteVariable(missing)", [&] { return FEvaluator.DeleteVariable("missing"); }},
      {"DeleteVariable(F)", [&] { return FEvaluator.DeleteVariable("F"); }},
      {"DeleteVariable(PI)", [&] { return FEvaluator.DeleteVariable("PI"); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.Delete(), -1) << c.What;
    EXPECT_EQ(Entries(FEvaluator.ExtFunctions()), extFunctions) << c.What;
    EXPECT_EQ(Entries(FEvaluator.Variables()), variables) << c.What;
    EXPECT_EQ(FEvaluator.IntFunctions().Count(), static_cast<int>(BuiltinCount)) << c.What;
  }
  EXPECT_DOUBLE_EQ(Run("sin(x)", 0.5), std::sin(0.5));
}

// x can be bound to a cell of the host's; Evaluate1D keeps writing _x, which
// formulas compiled from then on no longer read.
TEST_F(RegistryTest, XCanBeRedefinedAsAHostVariable) {
  double hostCell = 4.0;
  EXPECT_EQ(FEvaluator.DeleteVariable("x"), 0);
  EXPECT_EQ(Names(FEvaluator.Variables()), (std::vector<std::string>{"Y", "Z"}));
  FEvaluator.AddVariable("x", &hostCell);
  EXPECT_EQ(Names(FEvaluator.Variables()), (std::vector<std::string>{"Y", "Z", "X"}));

  EXPECT_EQ(Run("x*10", 7.0), 40.0);
  EXPECT_EQ(_x, 7.0);
  hostCell = 5.0;
  EXPECT_EQ(FEvaluator.Evaluate(), 50.0);
}

// Every evaluator starts with the same x, y and z and no host function; what
// one host adds or deletes is that evaluator's alone, whichever was made first.
TEST_F(RegistryTest, NamesAddedOrDeletedStayWithTheirEvaluator) {
  TQuillEvaluator before;
  double rate = 2.0;
  FEvaluator.AddVariable("rate", &rate);
  FEvaluator.AddFunc("twice", [](double AX) { return 2 * AX; });
  EXPECT_EQ(FEvaluator.DeleteVariable("y"), 1);
  TQuillEvaluator after;
  for (TQuillEvaluator* other : {&before, &after}) {
    EXPECT_EQ(Names(other->Variables()), (std::vector<std::string>{"X", "Y", "Z"}));
    EXPECT_EQ(other->ExtFunctions().Count(), 0);
    EXPECT_EQ(other->DeleteFunc("twice"), -1);
    EXPECT_EQ(other->DeleteVariable("rate"), -1);
    other->SetFormula("x+y");
    other->Compile();
    EXPECT_EQ(other->Evaluate2D(1, 2), 3.0);
    other->SetFormula("rate");
    EXPECT_THROW(other->Compile(), ESyntaxError);
    other->SetFormula("twice(1)");
    EXPECT_THROW(other->Compile(), ESyntaxError);
  }
  EXPECT_EQ(Names(FEvaluator.Variables()), (std::vector<std::string>{"X", "Z", "RATE"}));
  EXPECT_EQ(Run("twice(x)*rate", 3.0), 12.0);
  FEvaluator.SetFormula("y");
  EXPECT_THROW(FEvaluator.Compile(), ESyntaxError);
  EXPECT_EQ(FEvaluator.DeleteVariable("x"), 0);
  EXPECT_EQ(before.DeleteVariable("x"), 0);  // from its own table: the others keep theirs
  EXPECT_EQ(Names(after.Variables()), (std::vector<std::string>{"X", "Y", "Z"}));
}

// Raw host functions receive their arguments in formula order and leave both
// the processor stack and the x87 stack as the routine expects them.
TEST_F(RegistryTest, RawHostFunctionsUseTheTargetConvention) {
  FEvaluator.AddFunc("RawSub", reinterpret_cast<void*>(&RawSub), 2);
  FEvaluator.AddFunc("Seven", reinterpret_cast<void*>(&RawSeven), 0);
  FEvaluator.AddFunc("Raw9", reinterpret_cast<void*>(&RawWeighted9), 9);
  struct {
    const char* Formula;
    double X;
    double Expected;
  } const cases[] = {
      {"rawsub(10, 3)", 0.0, 7.0},
      {"seven()", 0.0, 7.0},
      {"raw9(1, 2, 3, 4, 5, 6, 7, 8, 9)", 0.0, 285.0},
      {"rawsub(rawsub(x, 1), seven()) * 2 + sin(0)", 5.0, -6.0},
      {"raw9(x, rawsub(x, 1), 0, 0, 0, 0, 0, 0, seven()) + x", 2.0, 2.0 + 2.0 + 63.0 + 2.0},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.Formula, c.X), c.Expected) << c.Formula;

  // A call at every depth of pending arguments, so at every stack offset.
  FEvaluator.AddFunc("Printed", reinterpret_cast<void*>(&RawPrinted), 1);
  for (int depth = 0; depth < 9; ++depth) {
    std::string formula = "raw9(";
    double expected = 0.0;
    for (int i = 0; i < 9; ++i) {
      formula += std::string(i > 0 ? ", " : "") + (i == depth ? "printed(x)" : "1");
      expected += (i + 1) * (i == depth ? 3.25 : 1.0);
    }
    EXPECT_EQ(Run(formula + ")", 2.25), expected) << formula;
  }
}

// Every argument reaches its own parameter, across the register and stack
// halves of the target's convention.
TEST_F(RegistryTest, CallablesOfEveryArity) {
  struct {
    std::size_t Arity;
    std::function<void(TQuillEvaluator&, const std::string&)> Register;
  } const cases[] = {
      {0, [](TQuillEvaluator& E, const std::string& N) { E.AddFunc(N, Weigher<0>()); }},
      {1, [](TQuillEvaluator& E, const std::string& N) { E.AddFunc(N, Weigher<1>()); }},
      {2, [](TQuillEvaluator& E, const std::string& N) { E.AddFunc(N, Weigher<2>()); }},
      {6, [](TQuillEvaluator& E, const std::string& N) { E.AddFunc(N, Weigher<6>()); }},
      {8, [](TQuillEvaluator& E, const std::string& N) { E.AddFunc(N, Weigher<8>()); }},
      {9, [](TQuillEvaluator& E, const std::string& N) { E.AddFunc(N, Weigher<9>()); }},
      {255, [](TQuillEvaluator& E, const std::string& N) { E.AddFunc(N, Weigher<255>()); }},
  };
  const double x = 1.5;
  for (const auto& c : cases) {
    const std::string name = "W" + std::to_string(c.Arity);
    c.Register(FEvaluator, name);
    // Argument i is x for every fifth, else (i - 100) / 4, exact in binary.
    std::vector<double> args;
    std::string formula = name + "(";
    for (std::size_t i = 0; i < c.Arity; ++i) {
      char text[32];
      const double value = (static_cast<double>(i) - 100.0) / 4.0;
      std::snprintf(text, sizeof text, "%g", value);
      formula += (i > 0 ? ", " : "") + std::string(i % 5 == 0 ? "x" : text);
      args.push_back(i % 5 == 0 ? x : value);
    }
    formula += ")";
    EXPECT_EQ(Run(formula, x), WeightedSum(args)) << name;
    EXPECT_EQ(Run("1 + " + formula + " * 2", x), 1.0 + WeightedSum(args) * 2.0) << name;
  }
}

// Function pointers, capturing lambdas and lambdas that keep state between
// calls; the evaluator keeps its own copy of each.
TEST_F(RegistryTest, CallableKinds) {
  const double scale = 3.0;
  int calls = 0;
  FEvaluator.AddFunc("Hypot", &Hypot);
  FEvaluator.AddFunc("HypotRef", Hypot);
  FEvaluator.AddFunc("Scaled", [scale](double AValue) { return AValue * scale; });
  FEvaluator.AddFunc("Counted", [&calls](double AValue) {
    ++calls;
    return AValue;
  });
  FEvaluator.AddFunc("Next", [n = 0]() mutable { return static_cast<double>(++n); });
  FEvaluator.AddFunc("Wrapped", std::function<double(double, double)>([](double A, double B) { return A / B; }));

  EXPECT_EQ(Run("hypot(3, x)", 4.0), 5.0);
  EXPECT_EQ(Run("hypotref(x, 12)", 5.0), 13.0);
  EXPECT_EQ(Run("scaled(x)", 2.0), 6.0);
  EXPECT_EQ(Run("wrapped(x, 4)", 2.0), 0.5);
  EXPECT_EQ(Run("counted(x) + counted(x * 2)", 1.0), 3.0);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Run("next() * 10 + next()"), 12.0);
  EXPECT_EQ(FEvaluator.Evaluate(), 34.0);
}

// An exception of a callable reaches the caller of Evaluate as it was thrown,
// after the routine has run to its end; the next evaluation runs normally.
TEST_F(RegistryTest, CallableExceptionsReachTheCaller) {
  int calls = 0;
  FEvaluator.AddFunc("Checked", [&calls](double AValue) {
    ++calls;
    if (AValue < 0) throw EHostFailure("negative argument " + std::to_string(static_cast<int>(AValue)));
    return std::sqrt(AValue);
  });
  EXPECT_EQ(Run("checked(x) + checked(x - 5) * 10", 9.0), 23.0);

  calls = 0;
  try {
    FEvaluator.Evaluate1D(-1.0);  // both calls fail; the first failure is reported
    ADD_FAILURE() << "no exception";
  } catch (const EHostFailure& e) {
    EXPECT_STREQ(e.what(), "negative argument -1");
  }
  EXPECT_EQ(calls, 2);
  EXPECT_THROW(FEvaluator.Evaluate1D(4.0), EHostFailure);  // only the second call fails
  EXPECT_EQ(FEvaluator.Evaluate1D(9.0), 23.0);
  EXPECT_EQ(FEvaluator.Evaluate1D(5.0), std::sqrt(5.0));
  EXPECT_EQ(Run("sum(x, 1)", 1.0), 2.0);
}

// The routine calls a host function through its entry, so deleting a function
// the routine calls takes the routine with it; deleting another one does not.
TEST_F(RegistryTest, DeletingACalledFunctionDropsTheRoutine) {
  struct {
    const char* What;
    std::function<void(TQuillEvaluator&)> AfterCompile;
  } const cases[] = {
      {"compiled", [](TQuillEvaluator&) {}},
      {"another formula assigned", [](TQuillEvaluator& E) { E.SetFormula("sin(x)"); }},
      {"another formula failed", [](TQuillEvaluator& E) {
         E.SetFormula("sin(");
         EXPECT_THROW(E.Compile(), ESyntaxError);
       }},
  };
  for (const auto& c : cases) {
    TQuillEvaluator evaluator;
    evaluator.AddFunc("Twice", [](double AValue) { return AValue * 2.0; });
    evaluator.SetFormula("twice(x) + 1");
    evaluator.Compile();
    ASSERT_EQ(evaluator.Evaluate1D(3.0), 7.0) << c.What;
    c.AfterCompile(evaluator);

    EXPECT_EQ(evaluator.DeleteFunc("TWICE"), 0) << c.What;
    EXPECT_FALSE(evaluator.Compiled()) << c.What;
    for (int i = 0; i < 2; ++i) {
      try {
        i == 0 ? evaluator.Evaluate() : evaluator.Evaluate1D(3.0);
        ADD_FAILURE() << c.What << ": evaluated through a freed entry";
      } catch (const ESyntaxError&) {
        ADD_FAILURE() << c.What << ": not a formula error";
      } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "The formula is not compiled: there is no routine to evaluate") << c.What;
      }
    }

    evaluator.AddFunc("Twice", [](double AValue) { return AValue * 3.0; });
    evaluator.SetFormula("twice(x) + 1");
    evaluator.Compile();
    EXPECT_EQ(evaluator.Evaluate1D(3.0), 10.0) << c.What;
  }
}

TEST_F(RegistryTest, DeletingOtherFunctionsKeepsTheRoutine) {
  FEvaluator.AddFunc("Unused", [](double AValue) { return AValue; });
  FEvaluator.AddFunc("Twice", [](double AValue) { return AValue * 2.0; });
  EXPECT_EQ(Run("twice(x) + 1", 3.0), 7.0);

  // Entries come and go around the one the routine calls through.
  for (int i = 0; i < 100; ++i) FEvaluator.AddFunc("Extra" + std::to_string(i), [i] { return double(i); });
  EXPECT_EQ(FEvaluator.DeleteFunc("unused"), 0);
  for (int i = 0; i < 100; i += 2) EXPECT_GE(FEvaluator.DeleteFunc("Extra" + std::to_string(i)), 0);
  EXPECT_EQ(FEvaluator.DeleteVariable("y"), 1);

  EXPECT_TRUE(FEvaluator.Compiled());
  EXPECT_EQ(FEvaluator.Evaluate1D(4.0), 9.0);
}

}  // namespace
}  // namespace quill
