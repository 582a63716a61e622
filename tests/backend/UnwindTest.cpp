// Generated code seen from outside: a C++ exception thrown by a host function
// registered by address reaches the caller of Evaluate through the routine in
// both code models, at any depth of waiting values and with arguments on the
// stack, and afterwards the x87 unit is as before and the evaluator evaluates
// and compiles again; and profilers find the routines' names in the perf map.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "quill/QuillEvaluator.h"
#include "support/Machine.h"

namespace quill {
namespace {

#if defined(__x86_64__)

// Throws for arguments above 1, otherwise returns them: the routine runs
// through to its end or is left from the middle, by the same code.
double Checked(double AValue) {
  if (AValue > 1) throw std::out_of_range("argument " + std::to_string(AValue));
  return AValue;
}

// Ten arguments: two of them go on the stack below the routine's values.
double Checked10(double A, double B, double C, double D, double E, double F, double G, double H, double I, double J) {
  return Checked(A + B + C + D + E + F + G + H + I + J);
}

std::vector<TCodeModel> Models() { return {cmX87, cmNative}; }

TEST(HostExceptions, LeaveTheRoutineForTheCallerOfEvaluate) {
  struct {
    const char* Formula;
    double Value;  // at x = 0.5
  } const rows[] = {
      {"checked(x)", 0.5},
      {"1+2*checked(x)", 2},
      {"sin(x)+checked(x)^2", std::sin(0.5) + 0.25},
      {"x+(x+(x+(x+(x+(x+(x+(x+(x+(x+(x+(x+checked(x))))))))))))", 6.5},  // values wait on the stack
      {"checked(x)*checked(2*x)", 0.5},
      {"1+checked10(x,x,x,x,x,x,x,x,x,x)-x^2", 0},  // ten halves throw: checked at x = 0.05 instead
  };
  const std::uint16_t controlWord = testing::X87ControlWord();
  for (TCodeModel model : Models()) {
    TQuillEvaluator evaluator;
    evaluator.SetCodeModel(model);
    evaluator.AddFunc("checked", reinterpret_cast<void*>(&Checked), 1);
    evaluator.AddFunc("checked10", reinterpret_cast<void*>(&Checked10), 10);
    for (const auto& row : rows) {
      const std::string what = std::string(row.Formula) + (model == cmNative ? " (native)" : " (x87)");
      evaluator.SetFormula(row.Formula);
      evaluator.Compile();
      if (std::string(row.Formula).find("checked10") != std::string::npos) {
        EXPECT_THROW(evaluator.Evaluate1D(0.5), std::out_of_range) << what;  // ten halves are 5
        EXPECT_EQ(evaluator.Evaluate1D(0.05), 1 + 0.5 - 0.0025) << what;
        continue;
      }
      EXPECT_THROW(evaluator.Evaluate1D(2.0), std::out_of_range) << what;
      EXPECT_EQ(testing::X87Depth(), 0) << what;
      EXPECT_EQ(testing::X87ControlWord(), controlWord) << what;
      EXPECT_DOUBLE_EQ(evaluator.Evaluate1D(0.5), row.Value) << what;
      std::vector<double> xs = {0.5, 3.0}, results(2);
      EXPECT_THROW(evaluator.EvaluateBatch(xs.data(), nullptr, nullptr, results.data(), 2), std::out_of_range) << what;
    }
    evaluator.SetFormula("checked(x)+1");  // the evaluator is not left running
    evaluator.Compile();
    EXPECT_EQ(evaluator.Evaluate1D(0.25), 1.25);
  }
}

// A control word other than the default survives the exception too.
TEST(HostExceptions, KeepTheX87ControlWord) {
  const std::uint16_t saved = testing::X87ControlWord();
  const std::uint16_t doublePrecision = static_cast<std::uint16_t>((saved & ~0x0300) | 0x0200);
  testing::SetX87ControlWord(doublePrecision);
  TQuillEvaluator evaluator;
  evaluator.SetCodeModel(cmX87);
  evaluator.AddFunc("checked", reinterpret_cast<void*>(&Checked), 1);
  evaluator.SetFormula("sin(x)*checked(x)");
  evaluator.Compile();
  EXPECT_THROW(evaluator.Evaluate1D(5.0), std::out_of_range);
  EXPECT_EQ(testing::X87ControlWord(), doublePrecision);
  EXPECT_EQ(testing::X87Depth(), 0);
  testing::SetX87ControlWord(saved);
}

#else

TEST(HostExceptions, LeaveTheRoutineForTheCallerOfEvaluate) {
  GTEST_SKIP() << "the i386 routines have no unwind information: a host function must not throw through them";
}

#endif

// The lines of this process's perf map; empty when there is none.
std::vector<std::string> PerfMapLines() {
  std::vector<std::string> lines;
  std::ifstream in("/tmp/perf-" + std::to_string(getpid()) + ".map");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// While the map is on, each routine is appended under its formula's first 40
// characters, a tab shown as a blank; while it is off, none.
TEST(PerfMap, NamesEachRoutineWhileOn) {
  const std::string path = "/tmp/perf-" + std::to_string(getpid()) + ".map";
  std::remove(path.c_str());
  const bool saved = TQuillEvaluator::PerfMap();
  TQuillEvaluator::SetPerfMap(true);
  TQuillEvaluator evaluator;
  evaluator.SetCodeModel(cmX87);  // the portable model writes no routine
  const std::string formula = "sin(x)*2\t+cos(y)*3+x^2+y^2+1234567890+12345678";
  evaluator.SetFormula(formula);
  evaluator.Compile();
  TQuillEvaluator::SetPerfMap(false);
  evaluator.SetFormula("x+1");
  evaluator.Compile();
  TQuillEvaluator::SetPerfMap(saved);
  const std::vector<std::string> lines = PerfMapLines();
  std::remove(path.c_str());
  ASSERT_EQ(lines.size(), 1u);
  std::istringstream fields(lines[0]);
  unsigned long long start = 0, size = 0;
  std::string name;
  fields >> std::hex >> start >> size;
  std::getline(fields >> std::ws, name);
  EXPECT_NE(start, 0u);
  EXPECT_GT(size, 0u);
  EXPECT_EQ(name, "quill:sin(x)*2 +cos(y)*3+x^2+y^2+1234567890+12");
}

}  // namespace
}  // namespace quill
