// Names met again in the same formula resolve as they did the first time, in
// any letter case, however many names share the formula; a new formula sees
// the tables as they are now.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/Commands.h"
#include "support/EvaluatorInternals.h"

namespace quill {
namespace {

using namespace quill::testing;

// Far more names than a translation keeps apart, each written twice in other
// letter cases, between host function and built-in calls: the command list is
// the one each name gives on its own.
TEST(NameResolution, RepeatedNamesResolveAsTheFirstTime) {
  TQuillEvaluator evaluator;
  TEvaluatorInternals internals(evaluator);
  evaluator.AddFunc("F", [](double AA, double AB) { return AA - 10 * AB; });
  void* const* f = &static_cast<TExtPointer*>(evaluator.ExtFunctions().FindItem("F"))->Address;
  constexpr int Names = 300;
  std::vector<double> cells(Names);
  std::string formula = "F(1, 2)";
  std::vector<TCommand> expected = {Const(1), Const(2), Ext(f, 2)};
  for (int i = 0; i < Names; ++i) {
    const std::string name = "cell" + std::to_string(i);
    std::string upper = name;
    upper[0] = 'C';
    upper[2] = 'L';
    evaluator.AddVariable(name, &cells[static_cast<std::size_t>(i)]);
    formula.append("+").append(name).append("*").append(upper).append("-sin(").append(name).append(")");
    for (const TCommand& c : {Var(&cells[static_cast<std::size_t>(i)]), Var(&cells[static_cast<std::size_t>(i)]),
                              Op(otMul), Op(otAdd), Var(&cells[static_cast<std::size_t>(i)]), Fn(SIN, 1), Op(otSub)})
      expected.push_back(c);
  }
  formula += "+f(3, 4)+SIN(x)+Sin(pi())";
  for (const TCommand& c : {Const(3), Const(4), Ext(f, 2), Op(otAdd), Var(&_x), Fn(SIN, 1), Op(otAdd), Fn(PI, 0),
                            Fn(SIN, 1), Op(otAdd)})
    expected.push_back(c);
  evaluator.SetFormula(formula);
  internals.Translate();
  EXPECT_EQ(Entries(evaluator.Commands()), expected);
}

// What a name means is looked up afresh for each formula: a variable added,
// deleted, or replaced by a host function of the same name is seen by the
// next translation. An unknown name is reported where it first stands.
TEST(NameResolution, EachFormulaSeesTheTablesAsTheyAre) {
  TQuillEvaluator evaluator;
  double q = 2;
  struct {
    const char* Formula;
    std::string Error;  // empty: compiles to the value
    double Value;
  } const steps[] = {
      {"q*3+Q", "Unknown function or variable \"q\"", 0},
      {"q*3+Q", "", 8},
      {"q*3+Q", "Unknown function or variable \"q\"", 0},
      {"q(5)*3+Q(1)", "", 20},
  };
  for (int i = 0; i < 4; ++i) {
    if (i == 1) evaluator.AddVariable("q", &q);
    if (i == 2) evaluator.DeleteVariable("Q");
    if (i == 3) evaluator.AddFunc("q", [](double AA) { return AA + 1; });
    evaluator.SetFormula(steps[i].Formula);
    if (steps[i].Error.empty()) {
      evaluator.Compile();
      EXPECT_EQ(evaluator.Evaluate(), steps[i].Value) << "step " << i;
    } else {
      EXPECT_THROW(evaluator.Compile(), ESyntaxError) << "step " << i;
      EXPECT_EQ(evaluator.ErrorMessage(), steps[i].Error) << "step " << i;
      EXPECT_EQ(evaluator.ErrorPosition(), 1) << "step " << i;
    }
  }
}

}  // namespace
}  // namespace quill
