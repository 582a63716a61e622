// The native code model (x86-64 and AArch64): small integral powers, powers at every
// depth against the x87 model, and batch evaluation against evaluation point
// by point. Its results against compiled C++ are in CxxResultsTest.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "backend/native/NativeCodeGen.h"
#include "bench/Formulas.h"
#include "quill/QuillEvaluator.h"
#include "backend/Code.h"
#include "symbols/Cells.h"
#include "symbols/CommandList.h"
#include "support/Doubles.h"
#include "support/Machine.h"
#include "symbols/Builtins.h"

namespace quill {
namespace {

#define QUILL_TEST_TEXT(...) #__VA_ARGS__
#define QUILL_TEST_EXPAND_TEXT(...) QUILL_TEST_TEXT(__VA_ARGS__)

class NativeModel : public ::testing::Test {
protected:
  NativeModel() { Evaluator.SetCodeModel(cmNative); }

  TQuillEvaluator Evaluator;
};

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

#if defined(__x86_64__)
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
#endif

// -- Batch evaluation ------------------------------------------------------------

// Lanes: 8 (AVX-512), 4 (AVX2) or 2 (SSE2, NEON), each limited to the
// processor's best: a machine with AVX-512 runs every policy.
class Batch : public ::testing::TestWithParam<int> {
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
      // more constants and columns read twice than registers above the stack
      "x*1.5-2.5*x+abs(y)*3.5-neg(x)/4.5+5.5*y-6.5+7.5*x*y+8.5*z-9.5+10.5*x-11.5*y+12.5*z-13.5*x*y*z+14.5+15.5*x+1.5/w",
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

// The extended language in a batch: arithmetic, comparisons, selections,
// MIN, MAX and rounding bit for bit as point by point, at NaNs, signed zeros
// and infinities; the vector math library's functions close.
TEST_P(Batch, ExtendedAgreesWithPointByPoint) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> values = {-2.5, -1, -0.0, 0.0, 0.5, 1.5, 3, inf, -inf, nan};
  const std::vector<std::string> exact = {
      "(x<y)+(x<=y)*2+(x>y)*4+(x>=y)*8+(x==y)*16+(x!=y)*32", "min(x, y)+max(y, z)*3", "clip(x, -1, z)",
      "x ? (y<z ? y : floor(z)) : ceil(x)+trunc(y)+round(z)", "!x+(x&&y)*2+(y||z)*4", "!x", "x%y+x%2",
      "1+(2+(3+(4+(5+(6+(7+(8+(9+(10+(11+(12+(13+(14+(15+(x>0 ? y : max(y, z))))))))))))))))",
      "sqrt(abs(x))*y-z/x+-y*0.1-x^3+x^-2", "x<y ? (y<z ? min(x, z) : x>=z) : (z==y ? -z : max(x, y) != z)"};
  const std::vector<std::string> close = {"x>y ? sin(x) : cos(y)+atan2(y, z)", "pow(x, y)+hypot(y, z)"};
  std::vector<double> x, y, z;
  for (double a : values)
    for (double b : values)
      for (double c : {-0.0, 0.75, nan, 2.0}) {
        x.push_back(a);
        y.push_back(b);
        z.push_back(c);
      }
  std::vector<double> results(x.size());
  TQuillEvaluator evaluator;
  evaluator.SetCodeModel(cmNative);
  evaluator.SetLanguage(lgExtended);
  for (const std::vector<std::string>* formulas : {&exact, &close}) {
    for (const std::string& formula : *formulas) {
      evaluator.SetFormula(formula);
      evaluator.Compile();
      evaluator.EvaluateBatch(x.data(), y.data(), z.data(), results.data(), x.size());
      for (std::size_t i = 0; i < x.size(); ++i) {
        const double point = evaluator.Evaluate3D(x[i], y[i], z[i]);
        const std::string what = formula + " at " + std::to_string(x[i]) + ", " + std::to_string(y[i]) + ", " + std::to_string(z[i]);
        if (formulas == &exact)
          EXPECT_TRUE(testing::SameValue(results[i], point)) << what << ": " << results[i] << " vs " << point;
        else if (!std::isinf(point))
          ExpectClose(results[i], point, what);
      }
    }
  }
}

// The batch routine is written at the first batch after a compile: a batch
// after a new compile never runs the old one, and one after a failed compile
// runs the last good one.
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
  // A routine whose batch routine is not written yet when a new formula
  // comes, and a failed compile after it: the first batch writes it from the
  // list it was compiled from.
  evaluator.SetFormula("x-1");
  evaluator.Compile();
  evaluator.SetFormula("x*7");
  evaluator.SetFormula("x+");
  EXPECT_THROW(evaluator.Compile(), ESyntaxError);
  evaluator.EvaluateBatch(x.data(), nullptr, nullptr, results.data(), x.size());
  EXPECT_EQ(results, (std::vector<double>{0, 1, 2, 3, 4}));
  evaluator.SetCodeModel(testing::HasX87Model ? cmX87 : cmPortable);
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
//   sub sp, sp, #1, lsl #12 / str xzr, [sp] / ... / sub sp, sp, #rest
// -1 when a step takes more, or when a full page is not touched.
#if defined(__aarch64__)
long ReservedPageByPage(const TCode& ACode) {
  std::vector<std::uint32_t> words(static_cast<std::size_t>(ACode.Size()) / 4);
  std::memcpy(words.data(), ACode.Buffer(), words.size() * 4);
  constexpr std::uint32_t SubSpMask = 0xFF8003FF, SubSp = 0xD10003FF, Probe = 0xF90003FF;
  std::size_t at = 0;
  while (at < words.size() && (words[at] & SubSpMask) != SubSp) ++at;
  long reserved = 0;
  for (; at < words.size() && (words[at] & SubSpMask) == SubSp; ++at) {
    const long step = static_cast<long>((words[at] >> 10) & 0xFFF) << ((words[at] >> 22) & 1 ? 12 : 0);
    if (step > 4096) return -1;
    reserved += step;
    if (at + 1 == words.size() || words[at + 1] != Probe) return reserved;  // the last step
    if (step != 4096) return -1;
    ++at;
  }
  return -1;
}
#else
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
#endif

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

// A routine of megabytes: its constants stay in reach of the loads that read
// them (on AArch64 a literal load reaches 1 MiB, and the pool is written
// behind a branch as the code grows), and the batch loop's branch back
// reaches the top of the loop.
TEST_P(Batch, LongRoutinesReachTheirConstantsAndTheirLoop) {
  std::string formula = "x";
  for (int i = 1; i <= 60000; ++i) formula += "+x*" + std::to_string(i) + ".25";
  TQuillEvaluator evaluator;
  evaluator.SetCodeModel(cmNative);
  evaluator.SetFormula(formula);
  evaluator.Compile();
  ASSERT_GT(evaluator.Code().Size(), 1 << 20);
  std::vector<double> x = {0.5, -1.5, 2, 3.25, -0.125}, results(x.size());
  evaluator.EvaluateBatch(x.data(), nullptr, nullptr, results.data(), x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    double expected = x[i];
    for (int k = 1; k <= 60000; ++k) expected = expected + x[i] * (k + 0.25);
    EXPECT_EQ(evaluator.Evaluate1D(x[i]), expected) << x[i];
    EXPECT_EQ(results[i], expected) << x[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Lanes, Batch, ::testing::Values(8, 4, 2), [](const ::testing::TestParamInfo<int>& AInfo) {
  return "Lanes" + std::to_string(AInfo.param);
});

// A limit of lanes between the policies' widths takes the narrower width,
// and none goes below 2. Regression: a limit of 3 wrote a routine that
// stepped 3 rows a vector with instructions of 2 lanes.
TEST(BatchLaneLimit, TakesAWidthOfAPolicy) {
  TQuillEvaluator evaluator;
  evaluator.SetCodeModel(cmNative);
  evaluator.SetFormula("x*2+1");
  std::vector<double> x(11), results(11);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i);
  for (int limit : {1, 3, 5, 7, 9}) {
    LimitBatchLanes(limit);
    const int lanes = BatchLanes();
    evaluator.Compile();
    evaluator.EvaluateBatch(x.data(), nullptr, nullptr, results.data(), x.size());
    LimitBatchLanes(0);
    EXPECT_TRUE(lanes == 2 || lanes == 4 || lanes == 8) << "limit " << limit << ": " << lanes;
    EXPECT_LE(lanes, std::max(limit, 2)) << limit;
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(results[i], 2 * x[i] + 1) << "limit " << limit << ", row " << i;
  }
}

#if defined(__x86_64__)
TEST(BatchX87, LoopsOverTheRoutine) {
  TQuillEvaluator evaluator;
  evaluator.SetCodeModel(cmX87);
  evaluator.SetFormula("x*y");
  evaluator.Compile();
  std::vector<double> x = {1, 2, 3}, y = {4, 5, 6}, results(3);
  evaluator.EvaluateBatch(x.data(), y.data(), nullptr, results.data(), 3);
  EXPECT_EQ(results, (std::vector<double>{4, 10, 18}));
}
#endif

}  // namespace
}  // namespace quill
