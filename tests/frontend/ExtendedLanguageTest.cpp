// The extended language level: the command lists of its constructs, its
// errors with their positions, the hints beside unknown names at both levels,
// the dump of its commands, and the standard level left as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "quill/Messages.h"
#include "support/Commands.h"
#include "support/EvaluatorInternals.h"

namespace quill {
namespace {

using namespace quill::testing;

// Bare condition markers: only the item type is given. The tables below compare them through
// Describe, like every other command.
TCommand If() { return {siIf}; }
TCommand Else() { return {siElse}; }
TCommand EndIf() { return {siEndIf}; }

// Each test gets an evaluator switched to the extended level in the constructor, before any
// formula is set. X, Y and Z hold the addresses of the shared cells _x, _y and _z, which Var
// entries compare by address.
class ExtendedLanguage : public ::testing::Test {
protected:
  ExtendedLanguage() { Evaluator.SetLanguage(lgExtended); }

  // Translates without building, and the list is read straight after. Only the parser's output is
  // checked here, not the code made from it.
  std::vector<TCommand> Translate(const std::string& AFormula) {
    Evaluator.SetFormula(AFormula);
    Internals.Translate();
    return Entries(Evaluator.Commands());
  }

  TQuillEvaluator Evaluator;
  TEvaluatorInternals Internals{Evaluator};
  const double* X = &_x;
  const double* Y = &_y;
  const double* Z = &_z;
};

TEST_F(ExtendedLanguage, CommandListsOfTheConstructs) {
  struct TRow {
    const char* Formula;
    std::vector<TCommand> Commands;
  };
  // Trace of "x&&y": with x = 2 and y = 3 the IF branch computes 3 != 0, giving 1. With x = 0 the
  // ELSE branch pushes 0 and y is never read. max folds its arguments left in pairs,
  // max(max(max(x, y), z), 1). clip(x, -1, 1) becomes min(max(x, -1), 1), with -1 as 1 followed by
  // negation.
  const std::vector<TRow> rows = {
      // comparisons below + and -, left-associative
      {"x<1", {Var(X), Const(1), Op(otLess)}},
      {"1+x<=y*2", {Const(1), Var(X), Op(otAdd), Var(Y), Const(2), Op(otMul), Op(otLessEqual)}},
      {"x<y<z", {Var(X), Var(Y), Op(otLess), Var(Z), Op(otLess)}},
      {"x>1==y>=2!=z", {Var(X), Const(1), Op(otGreater), Var(Y), Const(2), Op(otGreaterEqual), Op(otEqual), Var(Z),
                        Op(otNotEqual)}},
      // && and || evaluate their right side only where it decides, and give 1 or 0
      {"x&&y", {Var(X), If(), Var(Y), Const(0), Op(otNotEqual), Else(), Const(0), EndIf()}},
      {"x||y", {Var(X), If(), Const(1), Else(), Var(Y), Const(0), Op(otNotEqual), EndIf()}},
      // && binds tighter than ||, comparisons tighter than both
      {"x||y&&z<1",
       {Var(X), If(), Const(1), Else(), Var(Y), If(), Var(Z), Const(1), Op(otLess), Const(0), Op(otNotEqual), Else(),
        Const(0), EndIf(), Const(0), Op(otNotEqual), EndIf()}},
      {"!x", {Var(X), Fn(fnNot, 1)}},
      {"!!x", {Var(X), Fn(fnNot, 1), Fn(fnNot, 1)}},
      // conditions: lowest precedence, right-associative
      {"x ? 1 : 2", {Var(X), If(), Const(1), Else(), Const(2), EndIf()}},
      {"x<0 ? -x : x+1", {Var(X), Const(0), Op(otLess), If(), Var(X), Fn(fnNeg, 1), Else(), Var(X), Const(1), Op(otAdd), EndIf()}},
      {"x ? 1 : y ? 2 : 3", {Var(X), If(), Const(1), Else(), Var(Y), If(), Const(2), Else(), Const(3), EndIf(), EndIf()}},
      {"x ? y ? 1 : 2 : 3", {Var(X), If(), Var(Y), If(), Const(1), Else(), Const(2), EndIf(), Else(), Const(3), EndIf()}},
      {"if(x, 1, 2)", {Var(X), If(), Const(1), Else(), Const(2), EndIf()}},
      {"(x ? 1 : 2)*3", {Var(X), If(), Const(1), Else(), Const(2), EndIf(), Const(3), Op(otMul)}},
      // min and max in pairs; clip as NumPy's
      {"min(x, y)", {Var(X), Var(Y), Fn(fnMin, 2)}},
      {"max(x, y, z, 1)", {Var(X), Var(Y), Fn(fnMax, 2), Var(Z), Fn(fnMax, 2), Const(1), Fn(fnMax, 2)}},
      {"clip(x, -1, 1)", {Var(X), Const(1), Fn(fnNeg, 1), Fn(fnMax, 2), Const(1), Fn(fnMin, 2)}},
      // ** is ^, % is fmod, numbers may begin with their point
      {"x**2", {Var(X), Const(2), Op(otPow)}},
      {"2**3^2", {Const(2), Const(3), Const(2), Op(otPow), Op(otPow)}},
      {"x%2", {Var(X), Const(2), Op(otMod)}},
      {".5+x*.25e1", {Const(0.5), Var(X), Const(2.5), Op(otMul), Op(otAdd)}},
      // the names of NumPy and C
      {"tan(x)+log(y)", {Var(X), Fn(TG, 1), Var(Y), Fn(LN, 1), Op(otAdd)}},
      {"atan(x)+arctan(x)+asin(x)+acos(x)",
       {Var(X), Fn(ARCTG, 1), Var(X), Fn(ARCTG, 1), Op(otAdd), Var(X), Fn(ARCSIN, 1), Op(otAdd), Var(X), Fn(ARCCOS, 1),
        Op(otAdd)}},
      {"atan2(y, x)+arctan2(y, x)", {Var(Y), Var(X), Fn(fnAtan2, 2), Var(Y), Var(X), Fn(fnAtan2, 2), Op(otAdd)}},
      {"pow(x, 3)", {Var(X), Const(3), Fn(fnPow, 2)}},
      {"FLOOR(x)", {Var(X), Fn(fnFloor, 1)}},
  };
  // Both sides go through Describe so that a mismatch prints as readable text, not raw fields.
  for (const TRow& row : rows) EXPECT_EQ(Describe(Translate(row.Formula)), Describe(row.Commands)) << row.Formula;
}

// A formula of the standard level reads the same at both levels.
TEST_F(ExtendedLanguage, StandardFormulasGiveTheSameCommands) {
  for (const char* formula : {"2+3*4", "-2^2", "2*-3", "sin(x)^2+cos(y)", "SUM(x, 2*y)", "PI()", "5%3", "1.5E-3",
                              "(x+1)*(x-1)", "ln(abs(x)+1)*arctg(y)"}) {
    // A fresh evaluator stays at its default standard level, so the same formula is translated
    // once per level and the two lists are compared entry by entry.
    TQuillEvaluator standard;
    standard.SetFormula(formula);
    // A temporary internals object is enough, since the translated list is read back afterwards
    // through standard.Commands().
    TEvaluatorInternals(standard).Translate();
    EXPECT_EQ(Describe(Translate(formula)), Describe(Entries(standard.Commands()))) << formula;
  }
}

// The standard level has none of it: the same texts give its errors as before.
TEST(StandardLanguage, KeepsItsErrorsAndGetsHints) {
  struct TRow {
    const char* Formula;
    const char* Message;
    const char* Hint;
  };
  // An extended operator is read as part of a name, so "x<0" is reported whole, with a hint naming
  // the operator. NumPy and C names with a standard counterpart suggest it and point to the
  // extended level. Near misses like "sinn" suggest only the standard name, and "foo" gets an
  // empty hint.
  const TRow rows[] = {
      {"x<0", "Unknown function or variable \"x<0\"", "\"<\" is an operator of the extended language"},
      {"x>=0", "Unknown function or variable \"x>=0\"", "\">=\" is an operator of the extended language"},
      {"tan(x)", "Unknown function or variable \"tan\"", "did you mean tg? (or use the extended language)"},
      {"Log(x)", "Unknown function or variable \"Log\"", "did you mean ln? (or use the extended language)"},
      {"atan(x)", "Unknown function or variable \"atan\"", "did you mean arctg? (or use the extended language)"},
      {"floor(x)", "Unknown function or variable \"floor\"", "floor is a function of the extended language"},
      {"sinn(x)", "Unknown function or variable \"sinn\"", "did you mean sin?"},
      {"cso(x)", "Unknown function or variable \"cso\"", "did you mean cos?"},
      {"cot(x)", "Unknown function or variable \"cot\"", "did you mean ctg?"},
      {"foo(x)", "Unknown function or variable \"foo\"", ""},
      {"2**3", "Syntax error", ""},
      {".5", "Invalid expression", ""},
  };
  for (const TRow& row : rows) {
    TQuillEvaluator evaluator;
    evaluator.SetFormula(row.Formula);
    try {
      evaluator.Compile();
      ADD_FAILURE() << row.Formula << " compiled";
    } catch (const ESyntaxError& e) {
      EXPECT_EQ(e.what(), std::string(row.Message)) << row.Formula;
      // The hint travels both on the exception and in the evaluator, and the two must agree.
      EXPECT_EQ(e.Hint(), row.Hint) << row.Formula;
      EXPECT_EQ(evaluator.ErrorHint(), row.Hint) << row.Formula;
    }
  }
}

TEST_F(ExtendedLanguage, ErrorsWithTheirPositions) {
  struct TRow {
    const char* Formula;
    std::string Message;
    int Position;
  };
  // Positions count from 1. An argument-count error points at the first letter of the name, so
  // "1+IF(...)" gives 3. At the end of the text the position is one past the last character: "x ?
  // 1" has 5 characters and gives 6, and "atan2(1, 2" has 10 and gives 11.
  const std::vector<TRow> rows = {
      {"x ? 1", "\":\" expected but \"\" found", 6},
      {"x ? 1 , 2", "\":\" expected but \",\" found", 7},
      {"if(x, 1)", "\"if\" takes 3 arguments, not 2", 1},
      {"1+IF(x, 1, 2, 3)", "\"IF\" takes 3 arguments, not 4", 3},
      {"min(x)", "\"min\" takes 2 or more arguments, not 1", 1},
      {"max()", "\"max\" takes 2 or more arguments, not 0", 1},
      {"floor(1, 2)", "\"floor\" takes 1 argument, not 2", 1},
      {"atan2(1, 2", "\")\" expected but \"\" found", 11},
      {"clip(x 1)", "\")\" expected but \"1\" found", 8},
      {"x <", "Syntax error", 4},
      {"x = 1", "Syntax error", 3},
      {"x & y", "Syntax error", 3},
      {"! ", "Syntax error", 3},
      {"x ? : 1", "Syntax error", 5},
      {"tann(x)", "Unknown function or variable \"tann\"", 1},
  };
  for (const TRow& row : rows) {
    Evaluator.SetFormula(row.Formula);
    try {
      Evaluator.Compile();
      ADD_FAILURE() << row.Formula << " compiled";
    } catch (const ESyntaxError& e) {
      EXPECT_EQ(e.what(), row.Message) << row.Formula;
      EXPECT_EQ(e.Position(), row.Position) << row.Formula;
      // A failed compile leaves no partial program in the list.
      EXPECT_EQ(Evaluator.Commands().Count(), 0) << row.Formula;
    }
  }
  // The loop reuses one evaluator, so only the last row's error remains. For "tann" at the
  // extended level the suggestion is tan, a name the standard level lacks.
  EXPECT_EQ(Evaluator.ErrorHint(), "did you mean tan?");
}

// Host functions and variables keep their names at the extended level.
TEST_F(ExtendedLanguage, HostNamesComeBeforeTheExtendedNames) {
  // The host's floor must shadow the built-in floor, reading the host cell instead. hypot must
  // become an external call with one argument. The expected Ext entry points at the Address field
  // that ExtFunctions() holds for "hypot".
  double floorCell = 7;
  Evaluator.AddVariable("floor", &floorCell);
  Evaluator.AddFunc("hypot", [](double A) { return A + 100; });
  EXPECT_EQ(Describe(Translate("floor+hypot(1)")),
            Describe({Var(&floorCell), Const(1),
                      Ext(&static_cast<TExtPointer*>(Evaluator.ExtFunctions().FindItem("hypot"))->Address, 1),
                      Op(otAdd)}));
}

// Like the code model, the level takes effect at the next Compile.
TEST(LanguageLevel, TakesEffectAtTheNextCompile) {
  TQuillEvaluator evaluator;
  EXPECT_EQ(evaluator.Language(), lgStandard);
  evaluator.SetCodeModel(cmPortable);
  evaluator.SetFormula("x+1");
  evaluator.Compile();
  evaluator.SetLanguage(lgExtended);
  EXPECT_EQ(evaluator.Language(), lgExtended);
  // Changing the level drops the compiled state, so the next Compile parses with the new level.
  EXPECT_FALSE(evaluator.Compiled());
  evaluator.SetFormula("x>1 ? 2 : 3");
  evaluator.Compile();
  EXPECT_EQ(evaluator.Evaluate1D(5), 2.0);
  evaluator.SetLanguage(lgStandard);
  // Back at the standard level the same formula no longer parses, because "<" and "?" are unknown
  // there.
  EXPECT_THROW(evaluator.Compile(), ESyntaxError);
  // A value outside the two levels is refused with the general Exception, not a formula error.
  EXPECT_THROW(evaluator.SetLanguage(static_cast<TLanguage>(2)), Exception);
}

TEST_F(ExtendedLanguage, DumpWritesTheNewCommands) {
  Translate("x<1 ? min(x, 2) : x%2");
  const std::string file = ::testing::TempDir() + "extended_dump.txt";
  Evaluator.Commands().WriteToFile(file);
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string expected;
  // The variable's mark is built from the cell address, as in the other dump tests, so the
  // expected text depends on where _x lies in memory.
  const std::string x = std::string(1, static_cast<char>((reinterpret_cast<std::intptr_t>(X) & 0xFF) + 87)) + " VARIABLE";
  // Conditions dump as IF, ELSE and END IF lines, and the comparison as its own character.
  for (const std::string& line : {x, std::string("1"), std::string("<"), std::string("IF"), x, std::string("2"),
                                  std::string("FUNCTION 235"), std::string("ELSE"), x, std::string("2"),
                                  std::string("%"), std::string("END IF")})
    expected += line + "\r\n";
  EXPECT_EQ(text, expected);
  // Removes the dump file; the result is not checked.
  std::remove(file.c_str());
}

// A list with the extended language's commands is refused at the standard
// level, never misread: its conditions with their own message, its
// operations and built-ins as any the standard level does not know.
TEST(LanguageLevel, StandardLevelRefusesExtendedCommands) {
  struct TRow {
    std::vector<TCommand> Commands;
    std::string Message;
  };
  const std::vector<TRow> rows = {
      {{Const(1), If(), Const(2), Else(), Const(3), EndIf()}, ErrExtendedCommands},
      {{Const(1), Const(2), Op(otLess)}, "OPERATION NOT SUPPORTED"},
      {{Const(1), Const(2), Fn(fnMin, 2)}, "UNSUPPORTED FUNCTION"},
      {{Const(1), Fn(fnFloor, 1)}, "UNSUPPORTED FUNCTION"},
  };
  for (const TRow& row : rows) {
    // Each row is tried with every code model this build has; HasCodeModel skips the others.
    for (TCodeModel model : {cmX87, cmNative, cmPortable}) {
      if (!HasCodeModel(model)) continue;
      TQuillEvaluator evaluator;
      evaluator.SetCodeModel(model);
      TEvaluatorInternals internals(evaluator);
      Fill(internals.Commands(), row.Commands);
      try {
        // Builds straight from the filled list, bypassing the parser, with the evaluator at its
        // default standard level.
        internals.Build();
        ADD_FAILURE() << Describe(row.Commands) << " built";
      } catch (const ESyntaxError&) {
        ADD_FAILURE() << "not a formula error";
      } catch (const Exception& e) {
        EXPECT_EQ(e.what(), row.Message) << Describe(row.Commands);
      }
    }
  }
}

// Conditions must nest, each with one value per branch.
TEST(LanguageLevel, MalformedConditionsAreInvalid) {
  // Each list breaks the nesting once: nothing before IF, a missing ELSE, an empty else branch, no
  // END IF, two values in one branch, and ELSE without IF.
  const std::vector<std::vector<TCommand>> lists = {
      {If(), Const(1), Else(), Const(2), EndIf()},
      {Const(1), If(), Const(2), EndIf()},
      {Const(1), If(), Const(2), Else(), EndIf()},
      {Const(1), If(), Const(2), Else(), Const(3)},
      {Const(1), If(), Const(2), Const(5), Else(), Const(3), EndIf()},
      {Const(1), Else(), Const(3), EndIf()},
  };
  for (const auto& list : lists) {
    TQuillEvaluator evaluator;
    // Extended level with the portable model, so the refusal comes from the list's shape and not
    // from the level.
    evaluator.SetLanguage(lgExtended);
    evaluator.SetCodeModel(cmPortable);
    TEvaluatorInternals internals(evaluator);
    Fill(internals.Commands(), list);
    try {
      internals.Build();
      ADD_FAILURE() << Describe(list) << " built";
    } catch (const Exception& e) {
      // Every malformed list gets the same message, whichever rule it breaks.
      EXPECT_STREQ(e.what(), "INVALID COMMAND LIST") << Describe(list);
    }
  }
}

}  // namespace
}  // namespace quill
