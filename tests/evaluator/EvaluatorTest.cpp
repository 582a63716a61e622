// The evaluator's states: no routine, formula set, compiled; what a failed
// assignment or compilation keeps; the shared cells x, y, z; streaming and
// ownership through the component base.
#include "quill/QuillEvaluator.h"
#include "backend/portable/Portable.h"
#include "backend/Code.h"
#include "symbols/CommandList.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "quill/Cells.h"
#include "support/Doubles.h"

namespace quill {
namespace {

const char* const NotCompiled = "The formula is not compiled: there is no routine to evaluate";

// Every entry point raises the not-compiled exception, never a formula error,
// and never runs anything.
void ExpectNoRoutine(TQuillEvaluator& AEvaluator, const std::string& AWhat) {
  const std::function<double()> entryPoints[] = {
      [&] { return AEvaluator.Evaluate(); },
      [&] { return AEvaluator.Evaluate1D(1.0); },
      [&] { return AEvaluator.Evaluate2D(1.0, 2.0); },
      [&] { return AEvaluator.Evaluate3D(1.0, 2.0, 3.0); },
      [&] { return AEvaluator.PointFunction()(1.0, 2.0, 3.0); },
  };
  for (const auto& evaluate : entryPoints) {
    try {
      evaluate();
      ADD_FAILURE() << AWhat << ": evaluated without a routine";
    } catch (const ESyntaxError& e) {
      ADD_FAILURE() << AWhat << ": a formula error: " << e.what();
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), NotCompiled) << AWhat;
    }
  }
}

class EvaluatorTest : public ::testing::Test {
protected:
  void SetUp() override { _x = _y = _z = 0.0; }
  void TearDown() override { _x = _y = _z = 0.0; }

  TQuillEvaluator FEvaluator;
};

TEST_F(EvaluatorTest, NewInstanceHasNoRoutine) {
  EXPECT_EQ(FEvaluator.Formula(), "");
  EXPECT_FALSE(FEvaluator.AutoCompile());
  EXPECT_FALSE(FEvaluator.Compiled());
  EXPECT_FALSE(FEvaluator.HasError());
  ExpectNoRoutine(FEvaluator, "new instance");

  try {
    FEvaluator.Compile();
    ADD_FAILURE() << "the empty formula compiled";
  } catch (const ESyntaxError& e) {
    EXPECT_STREQ(e.what(), "Empty expression");
  }
  ExpectNoRoutine(FEvaluator, "after compiling the empty formula");
}

// With AutoCompile, a formula that does not compile is refused: the previous
// text comes back and its routine keeps running; the error carries the text
// refused and the place. A Compile afterwards
// compiles the previous text from its first character.
TEST_F(EvaluatorTest, RefusedAssignmentKeepsThePreviousFormula) {
  struct {
    const char* Formula;
    const char* Message;  // nullptr: any formula error
  } const cases[] = {
      {"", "Empty expression"},
      {"x+", nullptr},
      {"(x*2", nullptr},
      {"foo(x)", "Unknown function or variable \"foo\""},
      {"sum(x)", nullptr},
  };
  for (const auto& c : cases) {
    TQuillEvaluator evaluator;
    evaluator.SetAutoCompile(true);
    evaluator.SetFormula("x*2");
    ASSERT_EQ(evaluator.Evaluate1D(3.0), 6.0);
    try {
      evaluator.SetFormula(c.Formula);
      ADD_FAILURE() << c.Formula << " accepted";
    } catch (const ESyntaxError& e) {
      if (c.Message) {
        EXPECT_STREQ(e.what(), c.Message);
      }
      EXPECT_EQ(evaluator.ErrorMessage(), e.what()) << c.Formula;
      // The error keeps the refused text, which the evaluator no longer has.
      EXPECT_EQ(e.Formula(), c.Formula);
      EXPECT_EQ(e.Position(), evaluator.ErrorPosition()) << c.Formula;
    }
    EXPECT_EQ(evaluator.Formula(), "x*2") << c.Formula;
    EXPECT_FALSE(evaluator.Compiled()) << c.Formula;
    EXPECT_TRUE(evaluator.HasError()) << c.Formula;
    EXPECT_EQ(evaluator.Evaluate1D(4.0), 8.0) << c.Formula;

    evaluator.Compile();
    EXPECT_TRUE(evaluator.Compiled()) << c.Formula;
    EXPECT_EQ(evaluator.Evaluate1D(5.0), 10.0) << c.Formula;
  }
}

// Without AutoCompile, assigning never fails; Compile reports the error, and
// a second Compile reads the text from the start again and reports the same
// error at the same place.
TEST_F(EvaluatorTest, CompileAfterAFailedCompileStartsOver) {
  for (const char* formula : {"x+", "(x*2", "sin x", "2*foo+1", "sum(1;2)", "1+2)", "x y"}) {
    TQuillEvaluator evaluator;
    evaluator.SetFormula(formula);
    EXPECT_EQ(evaluator.Formula(), formula);
    EXPECT_FALSE(evaluator.Compiled());

    std::string firstMessage;
    int firstPosition = 0;
    try {
      evaluator.Compile();
      ADD_FAILURE() << formula << " compiled";
    } catch (const ESyntaxError& e) {
      firstMessage = e.what();
      firstPosition = evaluator.ErrorPosition();
    }
    try {
      evaluator.Compile();
      ADD_FAILURE() << formula << " compiled the second time";
    } catch (const ESyntaxError& e) {
      EXPECT_EQ(e.what(), firstMessage) << formula;
      EXPECT_EQ(evaluator.ErrorPosition(), firstPosition) << formula;
    }
    EXPECT_EQ(evaluator.Formula(), formula);
    ExpectNoRoutine(evaluator, formula);
  }
}

// A compiled formula is not translated again by Compile: deleting the variable
// it uses would make a new translation fail. Assigning the same text again
// does translate it.
TEST_F(EvaluatorTest, CompileTranslatesOncePerAssignment) {
  FEvaluator.SetFormula("x+1");
  FEvaluator.Compile();
  const std::uint8_t* routine = FEvaluator.Code().Buffer();
  ASSERT_EQ(FEvaluator.DeleteVariable("x"), 0);

  FEvaluator.Compile();
  EXPECT_TRUE(FEvaluator.Compiled());
  EXPECT_EQ(FEvaluator.Code().Buffer(), routine);
  EXPECT_EQ(FEvaluator.Evaluate1D(2.0), 3.0);

  FEvaluator.SetFormula("x+1");
  EXPECT_FALSE(FEvaluator.Compiled());
  EXPECT_THROW(FEvaluator.Compile(), ESyntaxError);
}

// Evaluate1D/2D/3D write the cells that every evaluator's x, y and z read.
TEST_F(EvaluatorTest, EntryPointsWriteTheSharedCells) {
  TQuillEvaluator other;
  other.SetFormula("x+y");
  other.Compile();
  FEvaluator.SetFormula("x*100");
  FEvaluator.Compile();

  EXPECT_EQ(FEvaluator.Evaluate2D(1.0, 2.0), 100.0);
  EXPECT_EQ(_x, 1.0);
  EXPECT_EQ(_y, 2.0);
  EXPECT_EQ(other.Evaluate(), 3.0);

  FEvaluator.Evaluate3D(4.0, 5.0, 6.0);
  EXPECT_EQ(_z, 6.0);
  FEvaluator.Evaluate1D(7.0);
  EXPECT_EQ(other.Evaluate(), 12.0);  // y kept its value
  EXPECT_EQ(_z, 6.0);
}

// PointFunction is Evaluate3D without the evaluator around it, in every
// model: the same bits, the point in the cells afterwards. Leaves, frames,
// library calls, host functions and conditions take different entries.
TEST_F(EvaluatorTest, PointFunctionIsEvaluate3D) {
  const char* const formulas[] = {"x*2+1", "(x+1)*(x-1)/(x*x+1)", "sin(x)^2+y", "sqrt(x^2+y^2+z^2)",
                                  "twice(z)-x", "x<y ? z : -z", "1+(2+(3+(4+(5+(6+(7+(8+(9+(10+(11+(12+y)))))))))))"};
  const double points[][3] = {{0.5, -1.0, 2.0}, {-3.0, 4.0, 1e300}, {-0.0, 0.0, -7.25}};
  for (TCodeModel model : {cmX87, cmNative, cmPortable}) {
    if (!HasCodeModel(model)) continue;
    TQuillEvaluator evaluator;
    evaluator.SetCodeModel(model);
    evaluator.SetLanguage(lgExtended);
    evaluator.AddFunc("twice", [](double A) { return 2 * A; });
    for (const char* formula : formulas) {
      evaluator.SetFormula(formula);
      evaluator.Compile();
      const TPointFunction function = evaluator.PointFunction();
      for (const auto& p : points) {
        const double expected = evaluator.Evaluate3D(p[0], p[1], p[2]);
        _x = _y = _z = 0.0;
        EXPECT_TRUE(testing::SameBits(function(p[0], p[1], p[2]), expected)) << formula << " in model " << model;
        EXPECT_TRUE(testing::SameBits(_x, p[0]) && testing::SameBits(_y, p[1]) && testing::SameBits(_z, p[2])) << formula << " in model " << model;
      }
    }
  }
}

// Inside a host function another evaluator's point function puts the cells
// back when it returns, as Evaluate3D does: the formula that called the host
// function reads its own x after the call. On a thread of its own the point
// goes to that thread's cells, where cells are per thread.
TEST_F(EvaluatorTest, PointFunctionNestedAndOnOtherThreads) {
  TQuillEvaluator inner;
  inner.SetFormula("sin(x)*0+x*1000");
  inner.Compile();
  const TPointFunction function = inner.PointFunction();
  for (TCodeModel model : {cmX87, cmNative, cmPortable}) {
    if (!HasCodeModel(model)) continue;
    TQuillEvaluator outer;
    outer.SetCodeModel(model);
    outer.AddFunc("probe", [&](double A) { return function(A, A, A); });
    outer.SetFormula("probe(x+1)+x+y");
    outer.Compile();
    EXPECT_EQ(outer.Evaluate2D(2.0, 0.5), 3000.0 + 2.0 + 0.5) << "model " << model;
    EXPECT_EQ(_x, 2.0) << "model " << model;
  }
#if QUILL_THREAD_CELLS
  double threadResult = 0, threadX = 0;
  std::thread thread([&] {
    threadResult = function(5.0, 6.0, 7.0);  // the thread's first evaluation: its stack bounds are not read yet
    threadX = _x;
  });
  thread.join();
  EXPECT_EQ(threadResult, 5000.0);
  EXPECT_EQ(threadX, 5.0);
  EXPECT_EQ(_x, 2.0);
#endif
}

// Switching AutoCompile on compiles nothing; the next assignment does.
TEST_F(EvaluatorTest, AutoCompileActsOnTheNextAssignment) {
  FEvaluator.SetFormula("x*3");
  FEvaluator.SetAutoCompile(true);
  EXPECT_FALSE(FEvaluator.Compiled());
  ExpectNoRoutine(FEvaluator, "AutoCompile switched on");

  FEvaluator.SetFormula("x*4");
  EXPECT_TRUE(FEvaluator.Compiled());
  EXPECT_EQ(FEvaluator.Evaluate1D(2.0), 8.0);

  FEvaluator.SetAutoCompile(false);
  EXPECT_TRUE(FEvaluator.Compiled());
  EXPECT_EQ(FEvaluator.Evaluate1D(3.0), 12.0);
}

// "%" translates but has no code: the build fails with a plain Exception, the
// translation stays, and no routine is left to run, not even the previous
// one, whose buffer the build has begun to rewrite.
TEST_F(EvaluatorTest, UnsupportedOperationFailsTheBuild) {
  for (bool autoCompile : {false, true}) {
    const char* what = autoCompile ? "AutoCompile" : "Compile";
    TQuillEvaluator evaluator;
    evaluator.SetFormula("x+1");
    evaluator.Compile();
    evaluator.SetAutoCompile(autoCompile);
    try {
      evaluator.SetFormula("x%2");
      evaluator.Compile();
      ADD_FAILURE() << what << ": % compiled";
    } catch (const ESyntaxError& e) {
      ADD_FAILURE() << what << ": a formula error: " << e.what();
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "OPERATION NOT SUPPORTED") << what;
      EXPECT_STREQ(e.ClassName(), "Exception") << what;
    }
    EXPECT_EQ(evaluator.Formula(), autoCompile ? "x+1" : "x%2");
    EXPECT_EQ(evaluator.Commands().Count(), 3) << what;  // x, 2, %
    EXPECT_FALSE(evaluator.HasError()) << what;
    EXPECT_FALSE(evaluator.Compiled()) << what;
    ExpectNoRoutine(evaluator, what);

    evaluator.SetFormula("x-1");
    evaluator.Compile();
    EXPECT_EQ(evaluator.Evaluate1D(5.0), 4.0) << what;
  }
}

// What an entry point gives at x = 1..5: the values, or the exception's message.
struct TOutcome {
  std::vector<double> Values;
  std::string Message;
  bool operator==(const TOutcome&) const = default;
};

TOutcome Outcome(const std::function<void(std::vector<double>&)>& AEvaluate) {
  TOutcome outcome{std::vector<double>(5, -1.0), ""};
  try {
    AEvaluate(outcome.Values);
  } catch (const Exception& e) {
    return {{}, e.what()};
  }
  return outcome;
}

std::ostream& operator<<(std::ostream& AStream, const TOutcome& AOutcome) {
  for (double value : AOutcome.Values) AStream << value << ' ';
  return AStream << AOutcome.Message;
}

// Changing the code model drops the compiled state as assigning the formula
// does: Compiled() is false, the routine compiled before runs until the next
// Compile, which builds in the new model. (The C header once said the routine
// was dropped at once.)
TEST_F(EvaluatorTest, CodeModelChangeTakesEffectAtTheNextCompile) {
  const TCodeModel other = TargetCodeModel();
  if (other == cmPortable) GTEST_SKIP() << "the portable model alone on this target";
  TQuillEvaluator evaluator;
  evaluator.SetCodeModel(cmPortable);
  evaluator.SetFormula("x*2");
  evaluator.Compile();
  const bool wasProgram = evaluator.Program() != nullptr;
  evaluator.SetCodeModel(other);
  EXPECT_FALSE(evaluator.Compiled());
  EXPECT_EQ(evaluator.Evaluate1D(4), 8.0);
  EXPECT_EQ(evaluator.Program() != nullptr, wasProgram);
  evaluator.Compile();
  EXPECT_TRUE(evaluator.Compiled());
  EXPECT_EQ(evaluator.Program() != nullptr, other == cmPortable);
  EXPECT_EQ(evaluator.Evaluate1D(4), 8.0);
}

// Whatever happened since the last compile, a batch computes what Evaluate3D
// computes at each point, or raises what it raises. Regression: in the native
// model the batch routine was written at the first batch from the command
// list, which an assignment had emptied (all zeros) or refilled with a text
// that was refused (the refused formula's values).
TEST_F(EvaluatorTest, BatchComputesWhatEvaluate3DComputes) {
  struct {
    const char* What;
    std::function<void(TQuillEvaluator&)> Change;
  } const cases[] = {
      {"nothing", [](TQuillEvaluator&) {}},
      {"assigned, not compiled", [](TQuillEvaluator& AEvaluator) { AEvaluator.SetFormula("x*3"); }},
      {"failed compile",
       [](TQuillEvaluator& AEvaluator) {
         AEvaluator.SetFormula("x*");
         EXPECT_THROW(AEvaluator.Compile(), ESyntaxError);
       }},
      {"failed build",
       [](TQuillEvaluator& AEvaluator) {
         AEvaluator.SetFormula("x%3");
         EXPECT_THROW(AEvaluator.Compile(), Exception);
       }},
      {"refused assignment",
       [](TQuillEvaluator& AEvaluator) {
         AEvaluator.SetAutoCompile(true);
         EXPECT_THROW(AEvaluator.SetFormula("x*"), ESyntaxError);
       }},
      {"code model changed",
       [](TQuillEvaluator& AEvaluator) {
#if defined(__x86_64__)
         AEvaluator.SetCodeModel(AEvaluator.CodeModel() == cmX87 ? cmNative : cmX87);
#elif defined(__aarch64__)
         AEvaluator.SetCodeModel(AEvaluator.CodeModel() == cmPortable ? cmNative : cmPortable);
#endif
         (void)AEvaluator;
       }},
  };
  const double xs[5] = {1, 2, 3, 4, 5};
  for (const auto& c : cases) {
    for (const char* formula : {"x*2", "twice(x)"}) {
      TQuillEvaluator evaluator;
      // A host function that tries to replace the formula while it runs.
      evaluator.AddFunc("twice", [&evaluator](double AX) {
        const bool autoCompile = evaluator.AutoCompile();
        evaluator.SetAutoCompile(true);
        EXPECT_THROW(evaluator.SetFormula("x*100"), Exception);
        evaluator.SetAutoCompile(autoCompile);
        return 2 * AX;
      });
      evaluator.SetFormula(formula);
      evaluator.Compile();
      evaluator.Evaluate1D(1.0);
      c.Change(evaluator);
      const std::string what = std::string(c.What) + ", " + formula;
      TOutcome batch = Outcome([&](std::vector<double>& AValues) {
        evaluator.EvaluateBatch(xs, nullptr, nullptr, AValues.data(), 5);
      });
      TOutcome pointwise = Outcome([&](std::vector<double>& AValues) {
        for (int i = 0; i < 5; ++i) AValues[static_cast<std::size_t>(i)] = evaluator.Evaluate3D(xs[i], 0, 0);
      });
      EXPECT_EQ(batch, pointwise) << what;
      if (c.What != std::string("failed build")) {
        EXPECT_EQ(batch.Values, (std::vector<double>{2, 4, 6, 8, 10})) << what;
      }
    }
  }
}

// A stored evaluator keeps Formula and AutoCompile; loading assigns Formula
// before AutoCompile, so the loaded one waits for Compile.
TEST_F(EvaluatorTest, LoadedEvaluatorWaitsForCompile) {
  RegisterClass(TQuillEvaluator::ComponentClass);
  FEvaluator.SetAutoCompile(true);
  FEvaluator.SetFormula("sin(x) + 1");
  const std::string form = WriteComponent(FEvaluator);
  EXPECT_LT(form.find("Formula"), form.find("AutoCompile")) << form;

  std::unique_ptr<TComponent> loaded(ReadComponent(form, nullptr));
  auto* evaluator = dynamic_cast<TQuillEvaluator*>(loaded.get());
  ASSERT_NE(evaluator, nullptr);
  EXPECT_EQ(evaluator->Formula(), "sin(x) + 1");
  EXPECT_TRUE(evaluator->AutoCompile());
  EXPECT_FALSE(evaluator->Compiled());
  ExpectNoRoutine(*evaluator, "loaded");

  evaluator->Compile();
  EXPECT_EQ(evaluator->Evaluate1D(0.0), 1.0);
  loaded.reset();
  UnregisterClasses();
}

// An evaluator that records its destruction.
class TWatchedEvaluator : public TQuillEvaluator {
public:
  TWatchedEvaluator(TComponent* AOwner, bool& AFreed) : TQuillEvaluator(AOwner), FFreed(AFreed) {}
  ~TWatchedEvaluator() override { FFreed = true; }

private:
  bool& FFreed;  // not owned
};

TEST_F(EvaluatorTest, OwnerFreesItsEvaluators) {
  bool freed = false;
  bool freedWithEvaluator = false;
  {
    TComponent owner(nullptr);
    auto* evaluator = new TWatchedEvaluator(&owner, freed);
    evaluator->SetFormula("x");
    evaluator->Compile();
    new TWatchedEvaluator(evaluator, freedWithEvaluator);  // an evaluator owns one too
    EXPECT_EQ(owner.ComponentCount(), 1);
    EXPECT_EQ(evaluator->Owner(), &owner);
    EXPECT_FALSE(freed);
  }
  EXPECT_TRUE(freed);
  EXPECT_TRUE(freedWithEvaluator);
}

}  // namespace
}  // namespace quill
