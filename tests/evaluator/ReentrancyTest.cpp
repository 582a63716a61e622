// Host functions that call back into the evaluator running them: what they may
// do (evaluate again, assign a formula, destroy the evaluator), what is
// refused while the routine runs (rebuilding or releasing it), and leaving a
// host function by longjmp, a C host's usual error path.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "quill/QuillEvaluator.h"

namespace quill {
namespace {

const char* const RoutineRuns = "The routine cannot be rebuilt or released while it runs";

// The message of the Exception that AAction raises, or "".
std::string ExceptionOf(const std::function<void()>& AAction) {
  try {
    AAction();
  } catch (const Exception& e) {
    return e.what();
  }
  return "";
}

// While the routine runs, a host function may evaluate the same formula again
// and assign a formula; compiling, or deleting a function that the routine
// calls, is refused, however deep the callback. Afterwards all of it works.
TEST(Reentrancy, TheRunningRoutineIsNotRebuilt) {
  TQuillEvaluator evaluator;
  std::vector<std::string> refusals;
  int depth = 0;
  evaluator.AddFunc("again", [&](double AX) {
    if (AX <= 0) {
      evaluator.SetAutoCompile(true);
      refusals.push_back(ExceptionOf([&] { evaluator.SetFormula("x"); }));
      evaluator.SetAutoCompile(false);
      refusals.push_back(ExceptionOf([&] { evaluator.Compile(); }));  // the refused assignment left it uncompiled
      refusals.push_back(ExceptionOf([&] { evaluator.DeleteFunc("again"); }));
      return 0.0;
    }
    ++depth;
    const double inner = evaluator.Evaluate1D(AX - 1);  // x is AX - 1 from here on
    return inner + 1;
  });
  evaluator.SetFormula("again(x) * 10");
  evaluator.Compile();
  EXPECT_EQ(evaluator.Evaluate1D(3.0), 10.0 * (1 + 10.0 * (1 + 10.0 * (1 + 0.0))));
  EXPECT_EQ(depth, 3);
  EXPECT_EQ(refusals, (std::vector<std::string>{RoutineRuns, RoutineRuns, RoutineRuns}));
  EXPECT_EQ(evaluator.Formula(), "again(x) * 10");

  evaluator.SetFormula("again(x) + 1");
  evaluator.Compile();
  EXPECT_EQ(evaluator.Evaluate1D(0.0), 1.0);
  EXPECT_EQ(evaluator.DeleteFunc("again"), 0);
}

// -- Leaving by longjmp ------------------------------------------------------------

std::jmp_buf GJump;

// A raw host function that leaves by longjmp for a positive argument, with
// the target's own convention.
#if defined(__i386__)
double __attribute__((stdcall, force_align_arg_pointer)) JumpIfPositive(double AX) {
#else
double JumpIfPositive(double AX) {
#endif
  if (AX > 0) std::longjmp(GJump, 1);
  return AX;
}

// Evaluates at AX; returns whether a host function left by longjmp. Nothing
// here has a destructor, so the longjmp skips none.
bool EvaluateOrJump(TQuillEvaluator& AEvaluator, double AX, double& AValue) {
  if (setjmp(GJump) != 0) return true;
  AValue = AEvaluator.Evaluate1D(AX);
  return false;
}

// Runs AAction ADepth frames below the caller: a frame of the host that lies
// deeper than the evaluation the longjmp left.
void Deeper(int ADepth, const std::function<void()>& AAction) {
  volatile char room[256];
  room[0] = static_cast<char>(ADepth);
  if (ADepth > 0)
    Deeper(ADepth - 1, AAction);
  else
    AAction();
  (void)room[0];
}

// After a longjmp out of a host function the routine no longer runs: the
// evaluator compiles, deletes and evaluates again, from the host's frame or
// from deeper ones, while a callback from a live routine is still refused.
// Regression: the evaluator stayed marked as running for good, and every
// later compile raised RoutineRuns.
TEST(Reentrancy, UsableAgainAfterALongjmpOutOfAHostFunction) {
  for (int depth : {0, 1, 20}) {
    TQuillEvaluator evaluator;
    evaluator.AddFunc("jump", reinterpret_cast<void*>(&JumpIfPositive), 1);
    evaluator.AddFunc("compile", [&](double AX) {
      evaluator.SetAutoCompile(true);
      EXPECT_EQ(ExceptionOf([&] { evaluator.SetFormula("x"); }), RoutineRuns) << "depth " << depth;
      evaluator.SetAutoCompile(false);
      return AX;
    });
    evaluator.SetFormula("jump(x) + 1");
    evaluator.Compile();
    double value = 0;
    ASSERT_TRUE(EvaluateOrJump(evaluator, 1.0, value));

    Deeper(depth, [&] {
      evaluator.SetFormula("compile(jump(x)) * 2");
      EXPECT_EQ(ExceptionOf([&] { evaluator.Compile(); }), "") << "depth " << depth;
      EXPECT_FALSE(EvaluateOrJump(evaluator, -1.0, value));
      EXPECT_EQ(value, -2.0) << "depth " << depth;
      EXPECT_TRUE(EvaluateOrJump(evaluator, 2.0, value));
    });
    Deeper(depth, [&] {
      EXPECT_EQ(ExceptionOf([&] { evaluator.DeleteFunc("jump"); }), "") << "depth " << depth;
      EXPECT_THROW(evaluator.Evaluate(), Exception);  // the routine went with the function
      evaluator.SetFormula("x * 3");
      evaluator.Compile();
      EXPECT_EQ(evaluator.Evaluate1D(2.0), 6.0) << "depth " << depth;
    });
  }
}

// -- Destroyed by a host function ----------------------------------------------------

// A host function may destroy the evaluator whose routine calls it: the
// routine runs to its end on the code and host functions it had, and the
// evaluation returns its value (a batch ends with that point) without
// touching the evaluator. Regression: the routine returned into freed code.
TEST(Reentrancy, DestroyedByItsOwnHostFunction) {
  struct {
    const char* What;
    double X;  // the evaluation at X destroys the evaluator
    std::function<std::vector<double>(TQuillEvaluator&)> Evaluate;
    std::vector<double> Expected;
  } const cases[] = {
      {"Evaluate", 1, [](TQuillEvaluator& AEvaluator) { return std::vector<double>{AEvaluator.Evaluate1D(1)}; },
       {1 + 10 * 1}},
      {"EvaluateBatch", 2,
       [](TQuillEvaluator& AEvaluator) {
         const double xs[4] = {1, 2, 3, 4};
         std::vector<double> results(4, -1.0);
         AEvaluator.EvaluateBatch(xs, nullptr, nullptr, results.data(), 4);
         return results;
       },
       {11, 12, -1, -1}},
      // value(x) = x + 10 (deeper(x) + 1), deeper(x) = value(x - 1) + 1
      {"nested evaluation", 0, [](TQuillEvaluator& AEvaluator) { return std::vector<double>{AEvaluator.Evaluate1D(2)}; },
       {2 + 10 * ((1 + 10 * ((0 + 10 * (0 + 1)) + 1 + 1)) + 1 + 1)}},
  };
  for (const auto& c : cases) {
    auto* evaluator = new TQuillEvaluator;
    // kill(x) destroys the evaluator at X and gives x; deeper(x) evaluates
    // again at x - 1 while x is above X; then ten(x) runs after the kill.
    evaluator->AddFunc("kill", [evaluator, &c](double AX) {
      if (AX == c.X) delete evaluator;
      return AX;
    });
    evaluator->AddFunc("deeper", [evaluator, &c](double AX) {
      return AX > c.X ? evaluator->Evaluate1D(AX - 1) + 1 : 0.0;
    });
    evaluator->AddFunc("ten", [](double AX) { return 10 * AX; });
    evaluator->SetFormula("kill(x) + ten(deeper(x) + 1)");
    evaluator->Compile();
    EXPECT_EQ(c.Evaluate(*evaluator), c.Expected) << c.What;
  }
}

}  // namespace
}  // namespace quill
