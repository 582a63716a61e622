// Input from users the host does not trust: nesting deep enough to overflow a
// small thread stack, formulas of megabytes, stray bytes, hostile message
// texts, host functions of every arity and host functions that throw. Each
// ends in the right value or a clear exception, in bounded time, with the
// x87 unit left as the caller had it.
#include <gtest/gtest.h>


#include <algorithm>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <locale>
#include <string>
#include <utility>
#include <vector>

#include "quill/QuillEvaluator.h"
#include "rtl/Format.h"
#include "quill/Messages.h"
#include "symbols/CommandList.h"
#include "support/CommaLocale.h"
#include "support/EvaluatorInternals.h"
#include "support/FormulaText.h"
#include "support/Machine.h"
#include "support/Thread.h"
#include "support/Weighers.h"

namespace quill {
namespace {

using namespace std::string_literals;
using testing::Nested;
using testing::AddRawWeigher;
using testing::Repeat;

// Sanitizers and the emulator that runs the i386 tests slow everything down;
// time bounds only catch hangs and quadratic blow-ups, so they scale with it.
#if defined(__SANITIZE_ADDRESS__)
constexpr double SanitizerSlowdown = 6.0;
#else
constexpr double SanitizerSlowdown = 1.0;
#endif
#if defined(__i386__)
constexpr double TargetSlowdown = 12.0;
#else
constexpr double TargetSlowdown = 1.0;
#endif
constexpr double Slowdown = SanitizerSlowdown * TargetSlowdown;

// The processor time of this thread so far: what other processes and
// threads take of the machine does not count.
double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

double SecondsSince(std::chrono::steady_clock::time_point AStart) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - AStart).count();
}

// Evaluates and checks that the routine left the x87 unit as it found it:
// register stack empty, control word unchanged.
double CheckedEvaluate(TQuillEvaluator& AEvaluator) {
  const std::uint16_t controlWord = testing::X87ControlWord();
  double value = AEvaluator.Evaluate();
  EXPECT_EQ(testing::X87Depth(), 0) << AEvaluator.Formula().substr(0, 60);
  EXPECT_EQ(testing::X87ControlWord(), controlWord) << AEvaluator.Formula().substr(0, 60);
  return value;
}

// The message of the formula error that compiling AFormula raises, or "".
std::string CompileError(TQuillEvaluator& AEvaluator, const std::string& AFormula) {
  AEvaluator.SetFormula(AFormula);
  try {
    AEvaluator.Compile();
  } catch (const ESyntaxError& error) {
    EXPECT_EQ(AEvaluator.Commands().Count(), 0);
    return error.Message();
  }
  return "";
}

// -- Nesting ------------------------------------------------------------------

struct TNesting {
  const char* What;
  std::string Prefix, Core, Suffix;
};

// Every recursion of the parser: parentheses, signs in parentheses, calls of
// built-ins and of host functions, arguments after the first, and the "^"
// chain, which recurses without any parenthesis.
const TNesting Nestings[] = {
    {"parentheses", "(", "1", ")"},
    {"signs in parentheses", "(-", "1", ")"},
    {"built-in calls", "sin(", "0", ")"},
    {"host calls", "twice(", "1", ")"},
    {"second arguments", "sum(1,", "0", ")"},
    {"powers", "1^", "1", ""},
    {"signed powers", "1^-", "1", ""},
};

// 100,000 levels of each kind are a formula error. On a thread whose stack is
// only 256 KiB the stack sets the limit (also in the sanitized build, whose
// frames are larger): the message names the deepest level that fitted, and a
// formula of that depth compiles and runs on the same thread.
TEST(HostileInput, NestingOnASmallStack) {
  constexpr int Max = TQuillEvaluator::MaxNesting;
  testing::RunOnStack(256 * 1024, [&] {
    TQuillEvaluator evaluator;
    evaluator.AddFunc("twice", [](double AValue) { return 2 * AValue; });
    for (const TNesting& n : Nestings) {
      const std::string message = CompileError(evaluator, Nested(n.Prefix, n.Core, n.Suffix, 100000));
      int deepest = 0;
      ASSERT_EQ(std::sscanf(message.c_str(), "Formula nested too deeply (more than %d levels)", &deepest), 1)
          << n.What << ": " << message;
      std::printf("  %-22s deepest level on a 256 KiB stack: %d\n", n.What, deepest);
      EXPECT_GE(deepest, 40) << n.What;
      EXPECT_LE(deepest, Max) << n.What;
      EXPECT_EQ(CompileError(evaluator, Nested(n.Prefix, n.Core, n.Suffix, deepest + 1)), message) << n.What;
      EXPECT_EQ(CompileError(evaluator, Nested(n.Prefix, n.Core, n.Suffix, deepest)), "") << n.What;
      ASSERT_TRUE(evaluator.Compiled()) << n.What << " at depth " << deepest;
      EXPECT_TRUE(std::isfinite(CheckedEvaluate(evaluator))) << n.What;
    }
  });
}

// With a large stack the level limit holds: thousands of levels compile and
// run, one more than MaxNesting is refused.
TEST(HostileInput, ThousandsOfLevelsOnALargeStack) {
  constexpr int Max = TQuillEvaluator::MaxNesting;
  const std::string tooDeep = Format(ErrNestingTooDeep, {Max});
  testing::RunOnStack(64 * 1024 * 1024, [&] {
    TQuillEvaluator evaluator;
    evaluator.AddFunc("twice", [](double AValue) { return 2 * AValue; });
    for (const TNesting& n : Nestings) {
      EXPECT_EQ(CompileError(evaluator, Nested(n.Prefix, n.Core, n.Suffix, 100000)), tooDeep) << n.What;
      EXPECT_EQ(CompileError(evaluator, Nested(n.Prefix, n.Core, n.Suffix, Max)), "") << n.What;
      EXPECT_FALSE(std::isnan(CheckedEvaluate(evaluator))) << n.What;  // twice() 5000 times is +inf
    }
  });
}

// -- Stack --------------------------------------------------------------------

// A raw host function of N arguments that gives its last one, with the
// target's own convention (on i386 the last formula argument is the first
// parameter).
template <class TIndexes>
struct TRawLast;
template <std::size_t... I>
struct TRawLast<std::index_sequence<I...>> {
  static constexpr std::size_t N = sizeof...(I);
#if defined(__i386__)
  static double __attribute__((stdcall, force_align_arg_pointer)) Call(TDoubleAt<I>... AArgs) {
    const double args[] = {AArgs...};
    return args[0];
  }
#else
  static double Call(TDoubleAt<I>... AArgs) {
    const double args[] = {AArgs...};
    return args[N - 1];
  }
#endif
};

// ALevels calls of last() of 255 arguments, each the last argument of the
// one around it: 254 values wait at each level. Its value is x.
std::string NestedLast(int ALevels) { return Nested("last(" + Repeat("0,", 254), "x", ")", ALevels); }

void AddLast(TQuillEvaluator& AEvaluator) {
  AEvaluator.AddFunc("last", reinterpret_cast<void*>(&TRawLast<std::make_index_sequence<255>>::Call), 255);
}

const std::string NoStackLeft = "Not enough stack left on this thread to evaluate the formula";

// Routines that need more stack than a small thread has: each entry point
// computes the value or raises Exception, and nothing writes beyond the
// thread's stack. Regression: the native batch routine reserved its frame in
// one step, without touching its pages, and wrote up to 72 KB below a 64 KiB
// stack; 510 nested calls of a 255-argument host function compiled on a
// 256 KiB stack and crashed evaluating there.
TEST(HostileInput, DeepRoutinesOnSmallStacks) {
  struct {
    const char* What;
    std::string Formula;
    std::size_t Stack;
    bool MustRaise;  // the routine surely needs more than the stack holds
  } const cases[] = {
      {"4000 values waiting", "sin(x)+" + Nested("(1+", "1", ")", 4000), 64 * 1024, false},
      {"510 nested calls of 255 arguments", NestedLast(510), 256 * 1024, true},
  };
  const std::vector<double> xs = {0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4};
  using TEntryPoint = std::function<std::vector<double>(TQuillEvaluator&)>;
  const std::pair<const char*, TEntryPoint> entryPoints[] = {
      {"Evaluate3D", [&](TQuillEvaluator& AEvaluator) { return std::vector<double>{AEvaluator.Evaluate3D(0.5, 0, 0)}; }},
      {"PointFunction",
       [&](TQuillEvaluator& AEvaluator) { return std::vector<double>{AEvaluator.PointFunction()(0.5, 0, 0)}; }},
      {"EvaluateBatch",
       [&](TQuillEvaluator& AEvaluator) {
         std::vector<double> results(xs.size());
         AEvaluator.EvaluateBatch(xs.data(), nullptr, nullptr, results.data(), xs.size());
         return results;
       }},
  };
  for (const auto& c : cases) {
    for (const auto& [name, evaluate] : entryPoints) {
      TQuillEvaluator evaluator;
      AddLast(evaluator);
      std::vector<double> expected;
      testing::RunOnStack(64 * 1024 * 1024, [&] {
        evaluator.SetFormula(c.Formula);
        evaluator.Compile();
        evaluator.EvaluateBatch(xs.data(), nullptr, nullptr, std::vector<double>(xs.size()).data(), xs.size());
        expected = evaluate(evaluator);
      });
      bool raised = false;
      const bool untouched = testing::RunOnWatchedStack(c.Stack, [&] {
        try {
          EXPECT_EQ(evaluate(evaluator), expected) << c.What << ", " << name;
        } catch (const Exception& e) {
          raised = true;
          EXPECT_EQ(std::string(e.what()).rfind(NoStackLeft, 0), 0u) << c.What << ", " << name << ": " << e.what();
        }
      });
      EXPECT_TRUE(untouched) << c.What << ", " << name << ": written beyond the stack";
      // A portable program's stack use does not grow with the formula.
      if (c.MustRaise && evaluator.CodeModel() != cmPortable) {
        EXPECT_TRUE(raised) << c.What << ", " << name;
      }
      std::printf("  %-34s %-13s on %3zu KiB: %s\n", c.What, name, c.Stack / 1024, raised ? "refused" : "ran");
    }
  }
}

// A routine that would need more stack than MaxRoutineStack is a formula
// error at compile time: 510 nested calls of 255 arguments compile, 520 do
// not. (A portable program needs no more stack for them, and runs them all.)
// Regression: 5000 levels (2.5 MB of text) compiled, and crashed at
// evaluation even on an 8 MiB stack.
TEST(HostileInput, RoutinesNeedingTooMuchStackAreFormulaErrors) {
  const std::string tooLarge = Format(ErrStackTooLarge, {1024});
  testing::RunOnStack(64 * 1024 * 1024, [&] {
    for (int levels : {510, 520, 5000}) {
      TQuillEvaluator evaluator;
      AddLast(evaluator);
      const std::string message = CompileError(evaluator, NestedLast(levels));
      if (levels == 510 || evaluator.CodeModel() == cmPortable) {
        EXPECT_EQ(message, "") << levels;
        EXPECT_EQ(evaluator.Evaluate1D(0.25), 0.25) << levels;
        continue;
      }
      EXPECT_EQ(message, tooLarge) << levels;
      EXPECT_EQ(evaluator.ErrorPosition(), 1) << levels;
      EXPECT_THROW(evaluator.Evaluate(), Exception) << levels;
    }
  });
}

// -- Size ---------------------------------------------------------------------

// Long formulas, long names and long runs of blanks take time linear in their
// length. Each text is made at two lengths, and the longer, eight times as
// long, may take at most 24 times as long: eight when the work is linear,
// 64 once a quadratic step leads (code buffer growth, the peephole pass, the
// tokenizer's scans; one that would take an hour at 10 MB takes over half a
// second here). Both lengths stay small, so that the code of both fits the
// same caches. The times are the thread's processor time, the best of five
// runs taken in turn, with a small constant allowed on top, so that neither a
// busy machine nor the timer's grain decides.
TEST(HostileInput, LongTextsInLinearTime) {
  constexpr std::size_t Short = 16 * 1024, Long = 8 * Short;  // bytes, about
  constexpr double Ratio = 24.0;
  const double grain = 0.002 * Slowdown;
  TQuillEvaluator evaluator;
  double cell = 2.5;
  for (std::size_t length : {Short, Long}) evaluator.AddVariable("v" + std::string(length, 'q'), &cell);
  struct TText {
    std::string Formula;
    double Value;          // NaN: a formula error with Message
    std::string Message;
  };
  struct {
    const char* What;
    TText (*Text)(std::size_t ALength);  // the text of about ALength bytes
  } const cases[] = {
      {"sum", [](std::size_t ALength) {
         const int terms = static_cast<int>(ALength / 2);
         return TText{Repeat("1+", terms) + "1", terms + 1.0, ""};
       }},
      {"products and powers", [](std::size_t ALength) {  // x = 1.5
         const int terms = static_cast<int>(ALength / 6);
         return TText{Repeat("x*1^1+", terms) + "x", 1.5 * (terms + 1), ""};
       }},
      {"registered long name", [](std::size_t ALength) {
         return TText{"v" + std::string(ALength, 'q') + "*2", 5.0, ""};
       }},
      {"unknown long name", [](std::size_t ALength) {
         const std::string name = "w" + std::string(ALength, 'q');
         return TText{name + "+1", NAN, Format(ErrUnknownFV, {name})};
       }},
      {"blanks", [](std::size_t ALength) {
         return TText{std::string(ALength / 2, ' ') + "1" + std::string(ALength / 2, '\t'), 1.0, ""};
       }},
      {"blanks only", [](std::size_t ALength) { return TText{std::string(ALength, ' '), NAN, ErrInvalidExpression}; }},
      {"digits", [](std::size_t ALength) {
         return TText{"1" + std::string(ALength, '0') + "e-" + std::to_string(ALength), 1.0, ""};
       }},
  };
  // The processor time of one compile and evaluation of the text, checked.
  auto seconds = [&](const TText& AText) {
    _x = 1.5;
    const double start = ThreadSeconds();
    if (std::isnan(AText.Value)) {
      EXPECT_EQ(CompileError(evaluator, AText.Formula), AText.Message);
    } else {
      evaluator.SetFormula(AText.Formula);
      evaluator.Compile();
      EXPECT_EQ(CheckedEvaluate(evaluator), AText.Value);
    }
    return ThreadSeconds() - start;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    const TText shortText = c.Text(Short), longText = c.Text(Long);
    double shortSeconds = INFINITY, longSeconds = INFINITY;
    for (int run = 0; run < 5; ++run) {  // in turn, so that both lengths meet the same machine
      shortSeconds = std::min(shortSeconds, seconds(shortText));
      longSeconds = std::min(longSeconds, seconds(longText));
    }
    std::printf("  %-22s %7zu bytes %8.4f s, %7zu bytes %8.4f s\n", c.What, Short, shortSeconds, Long, longSeconds);
    EXPECT_LT(longSeconds, Ratio * shortSeconds + grain);
  }
}

// Positions in the text are 32-bit: a text that they cannot count is refused
// whole, at the first character beyond the limit, never read in part (as
// "x+1" followed by 4 GiB of letters once was). The limit is lowered here so
// that short texts show it.
TEST(HostileInput, TextsTooLongForThePositionsAreRefused) {
  TQuillEvaluator evaluator;
  TEvaluatorInternals(evaluator).SetMaxFormulaLength(7);
  const std::string tooLong = Format(ErrFormulaTooLong, {7});
  struct {
    std::string Formula;
    double Value;  // NaN: refused
  } const cases[] = {
      {"x+1", 3},
      {"(x + 1)", 3},                        // 7 characters: at the limit
      {"(x + 1) ", NAN},                     // 8
      {"x+1" + std::string(100, 'a'), NAN},
      {"1+(1\r\n((", NAN},                    // refused before any other error is found
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Formula);
    _x = 2;
    if (std::isnan(c.Value)) {
      EXPECT_EQ(CompileError(evaluator, c.Formula), tooLong);
      EXPECT_EQ(evaluator.ErrorPosition(), 8);
    } else {
      evaluator.SetFormula(c.Formula);
      evaluator.Compile();
      EXPECT_EQ(evaluator.Evaluate(), c.Value);
    }
  }
  // With AutoCompile the previous text stays, as after any formula error.
  evaluator.SetAutoCompile(true);
  evaluator.SetFormula("x*2");
  EXPECT_THROW(evaluator.SetFormula("x*2+1+1+1"), ESyntaxError);
  EXPECT_EQ(evaluator.Formula(), "x*2");
  EXPECT_EQ(evaluator.ErrorMessage(), tooLong);
}

// 100,000 host variables register, and a formula that names each of them
// compiles, in time linear in their number: a name is found through the
// tables' indexes, never by a scan of every entry (which takes minutes here).
TEST(HostileInput, ManyNamesInLinearTime) {
  constexpr int Names = 100000;
  const double budget = 10.0 * Slowdown;
  TQuillEvaluator evaluator;
  std::vector<double> cells(Names);
  std::string formula;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < Names; ++i) {
    const std::string name = std::string("v").append(std::to_string(i));
    cells[static_cast<std::size_t>(i)] = i;
    evaluator.AddVariable(name, &cells[static_cast<std::size_t>(i)]);
    formula += (i ? "+" : "") + name;
    if (i % 1000 == 0 && SecondsSince(start) > budget) break;  // a quadratic run ends early
  }
  const double registering = SecondsSince(start);
  std::printf("  %d registrations %7.3f s\n", Names, registering);
  ASSERT_LT(registering, budget);
  start = std::chrono::steady_clock::now();
  evaluator.SetFormula(formula);
  evaluator.Compile();
  const double compiling = SecondsSince(start);
  std::printf("  a formula of %d names %7.3f s\n", Names, compiling);
  EXPECT_LT(compiling, budget);
  EXPECT_EQ(CheckedEvaluate(evaluator), 4999950000.0);  // 0 + 1 + ... + 99,999
}

// -- Bytes --------------------------------------------------------------------

// The formula is a counted string: NUL, line breaks and bytes above 127 are
// characters like any other, never an end of the text.
TEST(HostileInput, StrayBytes) {
  TQuillEvaluator evaluator;
  double cell = 4.0;
  evaluator.AddVariable("t\xE9mp", &cell);
  struct {
    std::string Formula;
    double Value;          // NaN: a formula error with Message
    std::string Message;
  } const cases[] = {
      {"1\0+2"s, NAN, ErrSyntaxError},            // not 1: the NUL is a token no rule takes
      {"\0"s, NAN, ErrSyntaxError},
      {"(1\0)"s, NAN, Format(ErrExpectedButFound, {")", "\0"s})},
      {"sin(\0)"s, NAN, ErrSyntaxError},
      {"1+2\r\n", NAN, ErrSyntaxError},
      {"1\r+2", NAN, ErrSyntaxError},             // CR swallows the next byte with it
      {"1\n+2", NAN, ErrSyntaxError},
      {"(1\r\n)", NAN, Format(ErrExpectedButFound, {")", "\r\n"})},
      {"\t1\t+\t2\t", 3.0, ""},
      {"\xC3\xA9", NAN, ErrInvalidExpression},    // above 127 at the start of a name
      {"x\xC3\xA9+1", NAN, Format(ErrUnknownFV, {"x\xC3\xA9"})},
      {"1+\xFF", NAN, ErrSyntaxError},
      {"T\xE9MP*2", 8.0, ""},                     // above 127 inside a registered name
      {"t\xC9mp", NAN, Format(ErrUnknownFV, {"t\xC9mp"})},  // only ASCII letters fold
  };
  for (const auto& c : cases) {
    if (std::isnan(c.Value)) {
      EXPECT_EQ(CompileError(evaluator, c.Formula), c.Message) << testing::Hex(
          reinterpret_cast<const std::uint8_t*>(c.Formula.data()), c.Formula.size());
    } else {
      evaluator.SetFormula(c.Formula);
      evaluator.Compile();
      EXPECT_EQ(CheckedEvaluate(evaluator), c.Value) << c.Formula;
    }
  }
}

// -- Numbers and the locale ---------------------------------------------------

// Numbers at the edges of the double range convert the same under a locale
// with a decimal comma, and the comma stays a separator of arguments.
TEST(HostileInput, NumbersUnderACommaLocale) {
  testing::TCommaLocale locale;
  if (!locale.Active()) GTEST_SKIP() << "no locale with a decimal comma could be made";
  TQuillEvaluator evaluator;
  struct {
    std::string Formula;
    double Value;  // NaN: a formula error with Message
    std::string Message;
  } const cases[] = {
      {"1.5+0.25", 1.75, ""},
      {"1,5", NAN, ErrSyntaxError},
      {"sum(1,5)", 6.0, ""},
      {"sum(1.5,2.5e-1)", 1.75, ""},
      {"1e999999", NAN, ErrInvalidNumber},
      {"1e-99999999999999999999", 0.0, ""},
      {"1.7976931348623159e308", NAN, ErrInvalidNumber},  // rounds beyond the largest double
      {"2.2250738585072014e-308", 2.2250738585072014e-308, ""},
      {"0.5e-323", 4.9406564584124654e-324, ""},
      {"0." + std::string(3000, '0') + "1e3001", 1.0, ""},
  };
  for (const auto& c : cases) {
    if (std::isnan(c.Value)) {
      EXPECT_EQ(CompileError(evaluator, c.Formula), c.Message) << c.Formula;
    } else {
      evaluator.SetFormula(c.Formula);
      evaluator.Compile();
      EXPECT_EQ(CheckedEvaluate(evaluator), c.Value) << c.Formula.substr(0, 40);
    }
  }
}

// -- Message texts --------------------------------------------------------------

// Puts a message text back however the test ends.
class TReplacedText {
public:
  TReplacedText(std::string& AText, std::string AReplacement) : FText(AText), FSaved(AText) {
    FText = std::move(AReplacement);
  }
  ~TReplacedText() { FText = std::move(FSaved); }
  TReplacedText(const TReplacedText&) = delete;
  TReplacedText& operator=(const TReplacedText&) = delete;

private:
  std::string& FText;
  std::string FSaved;
};

// A host's text with surplus or unknown placeholders gives a defined message
// in linear time: placeholders without an argument stay as written, nothing
// reads past the arguments.
TEST(HostileInput, HostileMessageTexts) {
  const std::string manyPlaceholders = Repeat("%s", 100000);
  struct {
    std::string* Text;
    std::string Replacement;
    std::string Formula;
    std::string Message;
  } const cases[] = {
      {&ErrUnknownFV, "%s%s%n%d%x%p", "foo", "foo%s%n%d%x%p"},
      {&ErrUnknownFV, "%", "foo", "%"},
      {&ErrUnknownFV, "%%", "foo", "%"},
      {&ErrUnknownFV, "%%s", "foo", "%s"},
      {&ErrUnknownFV, manyPlaceholders, "foo", "foo" + manyPlaceholders.substr(2)},
      {&ErrExpectedButFound, "%s%s%s%s", "(1", ")%s%s"},      // the found text is the empty end
      {&ErrSyntaxError, "%s|%s|%d", "2+", "0|%s|%d"},        // kinds without a name pass a 0
      {&ErrInvalidNumber, "%s%s", "1.2.3", "1.2.3%s"},
      {&ErrEmptyExpression, "%d%%", "", "0%"},
  };
  for (const auto& c : cases) {
    TReplacedText replaced(*c.Text, c.Replacement);
    TQuillEvaluator evaluator;
    auto start = std::chrono::steady_clock::now();
    std::string message = CompileError(evaluator, c.Formula);
    EXPECT_EQ(message, c.Message) << c.Replacement.substr(0, 20) << " / " << c.Formula;
    EXPECT_LT(SecondsSince(start), 5.0 * Slowdown) << c.Replacement.substr(0, 20);
  }
}

// -- Host functions -------------------------------------------------------------

// Raw host functions of 0, 1, 2, 8, 9 and 255 arguments: every argument
// reaches its parameter, inside other calls and with values waiting.
TEST(HostileInput, RawHostFunctionsOfEveryArity) {
  TQuillEvaluator evaluator;
  AddRawWeigher<0>(evaluator, "r0");
  AddRawWeigher<1>(evaluator, "r1");
  AddRawWeigher<2>(evaluator, "r2");
  AddRawWeigher<8>(evaluator, "r8");
  AddRawWeigher<9>(evaluator, "r9");
  AddRawWeigher<255>(evaluator, "r255");
  for (int arity : {0, 1, 2, 8, 9, 255}) {
    // Argument i is x + i, exact in binary; the weighted sum is exact too.
    std::string formula = "r" + std::to_string(arity) + "(";
    double expected = 0.0;
    for (int i = 0; i < arity; ++i) {
      formula += (i > 0 ? "," : "") + (i % 2 ? "x+" + std::to_string(i) : std::to_string(i) + "+x");
      expected += (i + 1) * (0.5 + i);
    }
    formula += ")";
    for (const std::string& text : {formula, "1+r2(" + formula + ", x)*2", "r9(1,2,3,4,5,6,7,8," + formula + ")"}) {
      double value = text == formula ? expected
                     : text[0] == '1' ? 1 + 2 * (expected + 2 * 0.5)
                                      : 1 + 4 + 9 + 16 + 25 + 36 + 49 + 64 + 9 * expected;
      evaluator.SetFormula(text);
      evaluator.Compile();
      _x = 0.5;
      EXPECT_EQ(CheckedEvaluate(evaluator), value) << "arity " << arity << ": " << text.substr(0, 50);
    }
  }
}

// What a host may throw, deliberately no std::exception.
struct THostFault {
  int Code;
};

// A C++ callable that throws, wherever it is called: its exception never
// unwinds through generated code; the routine runs to its end, leaves the x87
// unit clean, and Evaluate rethrows the host's own exception, the first one
// if several calls fail. The next evaluation runs normally.
TEST(HostileInput, ThrowingHostFunctions) {
  TQuillEvaluator evaluator;
  int calls = 0;
  evaluator.AddFunc("fail", [&calls](double AValue) {
    ++calls;
    if (AValue > 0) throw THostFault{static_cast<int>(AValue)};
    return AValue;
  });
  evaluator.AddFunc("w9", [](double A1, double A2, double A3, double A4, double A5, double A6, double A7, double A8,
                             double A9) { return A1 + A2 + A3 + A4 + A5 + A6 + A7 + A8 + A9; });
  AddRawWeigher<2>(evaluator, "r2");
  struct {
    const char* Formula;
    int Calls;       // of fail at x = 3
    int Code;        // of the exception rethrown
  } const cases[] = {
      {"fail(x)", 1, 3},
      {"1 + fail(x) * 2", 1, 3},
      {"w9(1, 2, 3, 4, 5, 6, 7, 8, fail(x))", 1, 3},
      {"r2(fail(x), fail(x + 1))", 2, 3},                 // the first failure is the one reported
      {"sin(fail(fail(x) - 4))^2 + fail(x - 9)", 3, 3},
      {"w9(fail(x+1), 2, 3, 4, 5, 6, 7, 8, 9) + r2(1, fail(x))", 2, 4},
  };
  const std::uint16_t saved = testing::X87ControlWord();
  for (std::uint16_t precision : {0x0300, 0x0200}) {  // 64-bit and 53-bit mantissa
    testing::SetX87ControlWord(static_cast<std::uint16_t>((saved & ~0x0300) | precision));
    for (const auto& c : cases) {
      evaluator.SetFormula(c.Formula);
      evaluator.Compile();
      calls = 0;
      _x = 3.0;
      try {
        CheckedEvaluate(evaluator);
        ADD_FAILURE() << c.Formula << ": no exception";
      } catch (const THostFault& fault) {
        EXPECT_EQ(fault.Code, c.Code) << c.Formula;
      }
      EXPECT_EQ(calls, c.Calls) << c.Formula;
      EXPECT_EQ(testing::X87Depth(), 0) << c.Formula;
      _x = -3.0;
      EXPECT_NO_THROW(CheckedEvaluate(evaluator)) << c.Formula;
    }
  }
  testing::SetX87ControlWord(saved);
}

}  // namespace
}  // namespace quill
