// The parser: the command list of sample formulas, every formula error with
// its message and position, the nesting limit, number texts at the edges of
// the conversion, and precedence and associativity seen in computed values.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <locale>
#include <string>
#include <vector>

#include "support/Commands.h"
#include "support/CommaLocale.h"
#include "support/EvaluatorInternals.h"
#include "support/FormulaText.h"
#include "support/Thread.h"

namespace quill {
namespace {

using namespace quill::testing;

// One evaluator with a host function F(a, b) = a - 10 b.
class Parser : public ::testing::Test {
protected:
  Parser() { Evaluator.AddFunc("F", [](double AA, double AB) { return AA - 10 * AB; }); }

  // Translates only: the list as the parser leaves it, before any code is built.
  std::vector<TCommand> Translate(const std::string& AFormula) {
    Evaluator.SetFormula(AFormula);
    Internals.Translate();
    return Entries(Evaluator.Commands());
  }

  void* const* FAddressField() {
    return &static_cast<TExtPointer*>(Evaluator.ExtFunctions().FindItem("F"))->Address;
  }

  // Compiles a formula that must fail, and checks the state every formula
  // error leaves behind and what the error carries; returns the message.
  std::string CompileError(const std::string& AFormula) {
    Evaluator.SetFormula(AFormula);
    try {
      Evaluator.Compile();
    } catch (const ESyntaxError& e) {
      EXPECT_TRUE(Evaluator.HasError()) << AFormula;
      EXPECT_EQ(Evaluator.ErrorMessage(), e.what()) << AFormula;
      EXPECT_EQ(Evaluator.Commands().Count(), 0) << AFormula;
      EXPECT_FALSE(Evaluator.Compiled()) << AFormula;
      EXPECT_EQ(e.Position(), Evaluator.ErrorPosition()) << AFormula;
      EXPECT_EQ(e.Formula(), AFormula);
      return e.what();
    }
    ADD_FAILURE() << "\"" << AFormula << "\" compiled";
    return {};
  }

  TQuillEvaluator Evaluator;
  TEvaluatorInternals Internals{Evaluator};
};

// -- Command lists ------------------------------------------------------------

TEST_F(Parser, CommandListsOfSampleFormulas) {
  const TCommand x = Var(&_x), y = Var(&_y);
  struct {
    std::string Formula;
    std::vector<TCommand> Commands;
  } const cases[] = {
      {"2+3*4", {Const(2), Const(3), Const(4), Op(otMul), Op(otAdd)}},
      {"2-3-4", {Const(2), Const(3), Op(otSub), Const(4), Op(otSub)}},
      {"8/4*2%3", {Const(8), Const(4), Op(otDiv), Const(2), Op(otMul), Const(3), Op(otMod)}},
      {"2^3^2", {Const(2), Const(3), Const(2), Op(otPow), Op(otPow)}},
      {"-2^2", {Const(2), Fn(NEG, 1), Const(2), Op(otPow)}},
      {"-x*y", {x, Fn(NEG, 1), y, Op(otMul)}},
      {"2*-3", {Const(2), Const(3), Fn(NEG, 1), Op(otMul)}},
      {"2--3", {Const(2), Const(3), Fn(NEG, 1), Op(otSub)}},
      {"2^-x", {Const(2), x, Fn(NEG, 1), Op(otPow)}},
      {"+x", {x}},
      {"(x+1)*(x-1)", {x, Const(1), Op(otAdd), x, Const(1), Op(otSub), Op(otMul)}},
      {"sin(x)^2", {x, Fn(SIN, 1), Const(2), Op(otPow)}},
      {"SUM(x, 2*y)", {x, Const(2), y, Op(otMul), Fn(SUM, 2)}},
      {"PI()", {Fn(PI, 0)}},
      {"F(x,y)", {x, y, Ext(FAddressField(), 2)}},
      {"f( F(1,2) , -y )", {Const(1), Const(2), Ext(FAddressField(), 2), y, Fn(NEG, 1), Ext(FAddressField(), 2)}},
      {"5%3", {Const(5), Const(3), Op(otMod)}},
      {"1.5E-3", {Const(0.0015)}},
      {"neg(x)", {x, Fn(NEG, 1)}},
      {"  x  ", {x}},
      {"((x))", {x}},
  };
  for (const auto& c : cases) {
    std::vector<TCommand> commands = Translate(c.Formula);
    EXPECT_EQ(commands, c.Commands) << c.Formula << "\n  got:      " << Describe(commands)
                                    << "\n  expected: " << Describe(c.Commands);
  }
}

// "%" translates; the code generator refuses it with an exception of its own,
// which is no formula error, and the list stays.
TEST_F(Parser, ModuloTranslatesButDoesNotBuild) {
  Evaluator.SetFormula("5%3");
  try {
    Evaluator.Compile();
    ADD_FAILURE() << "5%3 compiled";
  } catch (const ESyntaxError&) {
    ADD_FAILURE() << "5%3 raised a formula error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "OPERATION NOT SUPPORTED");
  }
  EXPECT_FALSE(Evaluator.HasError());
  EXPECT_EQ(Entries(Evaluator.Commands()), (std::vector<TCommand>{Const(5), Const(3), Op(otMod)}));
}

// -- Formula errors -----------------------------------------------------------

TEST_F(Parser, FormulaErrors) {
  const std::string syntax = "Syntax error", invalid = "Invalid expression", number = "Invalid number";
  struct {
    std::string Formula;
    std::string Message;
    int Position;  // 1-based; one past the end for the end of the text
  } const cases[] = {
      {"", "Empty expression", 1},
      {"   ", invalid, 4},
      {"#", invalid, 1},
      {"2#", invalid, 2},
      {"SIN(", invalid, 5},
      {"SIN(#)", invalid, 5},
      {"2+", syntax, 3},
      {"2+*3", syntax, 3},
      {"(", syntax, 2},
      {"()", syntax, 2},
      {"--2", syntax, 2},
      {"2---3", syntax, 4},
      {"sin()", syntax, 5},
      {"SUM(1,)", syntax, 7},
      {"2+3)", syntax, 4},
      {"x+1\r\n", syntax, 4},
      {"x+1\n", syntax, 4},
      {std::string("x\0", 2), syntax, 2},
      {"(2+3", "\")\" expected but \"\" found", 5},
      {"PI", "\"(\" expected but \"\" found", 3},
      {"SIN x", "\"(\" expected but \"x\" found", 5},
      {"SUM(1)", "\",\" expected but \")\" found", 6},
      {"SIN(1,2)", "\")\" expected but \",\" found", 6},
      {"SIN(1\r\n)", "\")\" expected but \"\r\n\" found", 6},
      {"foo+1", "Unknown function or variable \"foo\"", 1},
      {"foo(1)", "Unknown function or variable \"foo\"", 1},
      {"2+3*4+Foo", "Unknown function or variable \"Foo\"", 7},  // entries were appended before
      {"1.2.3", number, 1},
      {"1e+-5", number, 1},
      {"1e", number, 1},
      {"x+1e", number, 3},
      {"1e+", number, 1},
      {"1e999999", number, 1},
      {"1.7976931348623159e308", number, 1},  // rounds to infinity
      // Expressions side by side are refused at the start of the second one,
      // which is parsed first so that its own errors are the ones reported.
      {"2 3", syntax, 3},
      {"2x", syntax, 2},
      {"x(1)", syntax, 2},
      {"2 (3)", syntax, 3},
      {"sin(x) cos(x) tg(x)", syntax, 8},
      {"2 3+", syntax, 5},
      {"2 foo", "Unknown function or variable \"foo\"", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompileError(c.Formula), c.Message) << c.Formula;
    EXPECT_EQ(Evaluator.ErrorPosition(), c.Position) << c.Formula;
  }
}

// The empty text is reported at its start whatever token an earlier
// formula left behind. Regression: '' after '2 + foo' was reported at -2.
TEST_F(Parser, EmptyFormulaAfterAnErrorIsAtPositionOne) {
  CompileError("2 + foo");
  EXPECT_EQ(CompileError(""), "Empty expression");
  EXPECT_EQ(Evaluator.ErrorPosition(), 1);
}

// -- Nesting ------------------------------------------------------------------

// Every kind of nesting is allowed to MaxNesting levels; one more is a formula
// error at the token that opens it, and a very deep text fails the same way
// instead of overflowing the native stack.
TEST_F(Parser, NestingIsLimited) {
  constexpr int Max = TQuillEvaluator::MaxNesting;
  const std::string tooDeep = "Formula nested too deeply (more than " + std::to_string(Max) + " levels)";
  struct {
    const char* What;
    std::string Prefix, Core, Suffix;
    double Value;        // of the formula nested Max times
    int OpenerOffset;    // of the token that opens a level, inside Prefix
  } const cases[] = {
      // Regression: MaxNesting pairs of parentheses were refused, the formula
      // itself counting as a level.
      {"parentheses", "(", "1", ")", 1.0, 0},
      {"signs in parentheses", "-(", "1", ")", 1.0, 1},
      {"calls", "sin(", "0", ")", 0.0, 0},
      {"second arguments", "SUM(1,", "0", ")", Max, 0},
      {"powers", "1^", "1", "", 1.0, 1},
  };
  // A stack large enough that the level limit, not the stack, refuses them.
  RunOnStack(64 * 1024 * 1024, [&] {
    for (const auto& c : cases) {
      Evaluator.SetFormula(Nested(c.Prefix, c.Core, c.Suffix, Max));
      EXPECT_NO_THROW(Evaluator.Compile()) << c.What;
      if (Evaluator.Compiled()) {
        EXPECT_EQ(Evaluator.Evaluate(), c.Value) << c.What;
      }

      EXPECT_EQ(CompileError(Nested(c.Prefix, c.Core, c.Suffix, Max + 1)), tooDeep) << c.What;
      EXPECT_EQ(Evaluator.ErrorPosition(), static_cast<int>(Max * c.Prefix.size()) + c.OpenerOffset + 1) << c.What;

      EXPECT_EQ(CompileError(Nested(c.Prefix, c.Core, c.Suffix, 100000)), tooDeep) << c.What;
    }
  });
}

// A long flat formula is no nesting at all.
TEST_F(Parser, LongSumIsNotNested) {
  Evaluator.SetFormula(Nested("1+", "1", "", 100000));
  Evaluator.Compile();
  EXPECT_EQ(Evaluator.Evaluate(), 100001.0);
}

// -- Number texts -------------------------------------------------------------

TEST_F(Parser, NumbersConvertToTheNearestDouble) {
  const std::string zeros4983(4983, '0');
  struct {
    std::string Formula;
    double Value;
  } const cases[] = {
      {"1.", 1.0},
      {"0.1", 0.1},
      {"007", 7.0},
      {"1e-99999999999999999999", 0.0},  // below every subnormal
      {"4.9e-324", std::numeric_limits<double>::denorm_min()},
      {"2.4703282292062327e-324", 0.0},  // just below half the smallest subnormal
      {"2.4703282292062328e-324", std::numeric_limits<double>::denorm_min()},
      {"2.2250738585072011e-308", 2.225073858507201e-308},  // largest subnormal
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"1.7976931348623158e308", std::numeric_limits<double>::max()},
      {"9007199254740993", 9007199254740992.0},  // 2^53 + 1: a tie, to even
      {"9007199254740995", 9007199254740996.0},  // 2^53 + 3: a tie, to even
      {"123456789012345678901234567890", 1.2345678901234568e29},
      // 5000 digits: the tie of 2^53 + 1 is broken only by the last digit.
      {"9007199254740993" + zeros4983 + "0e-4984", 9007199254740992.0},
      {"9007199254740993" + zeros4983 + "1e-4984", 9007199254740994.0},
      {std::string(4984, '0') + "9007199254740993", 9007199254740992.0},
  };
  for (const auto& c : cases) {
    std::vector<TCommand> commands = Translate(c.Formula);
    EXPECT_EQ(commands, std::vector<TCommand>{Const(c.Value)})
        << c.Formula.substr(0, 40) << "\n  got: " << Describe(commands);
  }
}

// The decimal separator is the point whatever locale the process has set.
TEST_F(Parser, NumbersIgnoreTheLocale) {
  TCommaLocale locale;
  if (!locale.Active()) GTEST_SKIP() << "no locale with a decimal comma could be made";
  EXPECT_NO_THROW(EXPECT_EQ(Translate("1.5 + 2.5e-1"), (std::vector<TCommand>{Const(1.5), Const(0.25), Op(otAdd)})));
  EXPECT_EQ(CompileError("1,5"), "Syntax error");
}

// -- Values -------------------------------------------------------------------

TEST_F(Parser, PrecedenceAndAssociativityInValues) {
  struct {
    const char* Formula;
    double X;
    double Value;
  } const cases[] = {
      {"2-3-4", 0, -5},
      {"2^3^2", 0, 512},
      {"-2^2", 0, 4},
      {"-x^2", 3, 9},
      {"2*-3", 0, -6},
      {"2--3", 0, 5},
      {"2^-1", 0, 0.5},
      {"2+3*4", 0, 14},
      {"(2+3)*4", 0, 20},
      {"8/4/2", 0, 1},
      {"2*3^2", 0, 18},
      {"-x+1", 5, -4},
      {"F(x, 1) - F(1, x)", 2, -8 - (1 - 20)},
      {"SUM(x, 2*x) / 3", 4, 4},
  };
  for (const auto& c : cases) {
    Evaluator.SetFormula(c.Formula);
    Evaluator.Compile();
    EXPECT_EQ(Evaluator.Evaluate1D(c.X), c.Value) << c.Formula;
  }
}

}  // namespace
}  // namespace quill
