// The x87 templates of the extended language, where the case table of
// ExtendedResultsTest does not reach: the rounding built-ins and "%" at the
// values where a shortcut goes wrong, in each rounding mode a caller may have
// set; conditions over long, deep and calling branches; the listing; the
// peephole pass beside the conditions' jumps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "backend/x87/CodeGen.h"
#include "quill/Exceptions.h"
#include "quill/QuillEvaluator.h"
#include "support/Doubles.h"
#include "support/Machine.h"

namespace quill {
namespace {

using namespace quill::testing;

constexpr double Inf = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

class X87Extended : public ::testing::Test {
protected:
  X87Extended() {
    Evaluator.SetCodeModel(cmX87);
    Evaluator.SetLanguage(lgExtended);
  }
  void Compile(const std::string& AFormula) {
    Evaluator.SetFormula(AFormula);
    Evaluator.Compile();
  }
  TQuillEvaluator Evaluator;
};

// The routine leaves the control word as the caller set it, and floor, ceil,
// trunc and round are exact in every rounding mode and at 64-bit and 53-bit
// precision: halves, the double just below 1/2 (where x + 1/2 rounds up),
// the last doubles with a fraction, subnormals, signed zeros, infinities.
TEST_F(X87Extended, RoundingBuiltinsAreExactInEveryRoundingMode) {
  struct TBuiltin {
    const char* Formula;
    double (*Cxx)(double);
  };
  const TBuiltin builtins[] = {{"floor(x)", [](double A) { return std::floor(A); }},
                               {"ceil(x)", [](double A) { return std::ceil(A); }},
                               {"trunc(x)", [](double A) { return std::trunc(A); }},
                               {"round(x)", [](double A) { return std::round(A); }}};
  const double values[] = {0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 0.7, -0.7, 3, -3, 0.49999999999999994,
                           -0.49999999999999994, 4503599627370495.5, -4503599627370495.5, 4503599627370497.0,
                           1e300, -1e300, 5e-324, -5e-324, -1e-300, 0.0, -0.0, Inf, -Inf, NaN};
  for (const TBuiltin& builtin : builtins) {
    Compile(builtin.Formula);
    const std::uint16_t saved = X87ControlWord();
    for (std::uint16_t precision : {0x0300, 0x0200})
      for (std::uint16_t rounding : {0x0000, 0x0400, 0x0800, 0x0C00})  // nearest, down, up, toward zero
        for (double x : values) {
          SetX87ControlWord(static_cast<std::uint16_t>((saved & ~0x0F00) | precision | rounding));
          const double result = Evaluator.Evaluate1D(x);
          const std::uint16_t after = X87ControlWord();
          SetX87ControlWord(saved);
          EXPECT_EQ(after, (saved & ~0x0F00) | precision | rounding) << builtin.Formula;
          EXPECT_TRUE(SameValue(result, builtin.Cxx(x)))
              << builtin.Formula << " at " << x << ", control word " << std::hex << (precision | rounding) << ": " << result;
        }
  }
}

// "%" is std::fmod: exact, with the dividend's sign, over exponent gaps that
// take FPREM many rounds.
TEST_F(X87Extended, RemainderIsFmod) {
  const double pairs[][2] = {{5, 3},     {-5, 3},       {5, -3},    {6, 3},    {-6, 3},    {0.3, 0.1},
                             {1e300, 3}, {-1e308, 1e-308}, {1e308, 5e-324}, {5e-324, 1e308}, {-0.0, 2},
                             {7, Inf},   {Inf, 2},      {2, 0},     {NaN, 2},  {2, NaN}};
  Compile("x%y");
  for (const auto& pair : pairs) {
    const double result = Evaluator.Evaluate2D(pair[0], pair[1]);
    EXPECT_TRUE(SameValue(result, std::fmod(pair[0], pair[1]))) << pair[0] << " % " << pair[1] << ": " << result;
  }
}

// A comparison that a condition takes at once jumps on its own flags: every
// comparison, with NaN, signed zeros and infinities on either side.
TEST_F(X87Extended, ComparisonsTakenByAConditionJumpOnTheirFlags) {
  struct TComparison {
    const char* Formula;
    bool (*Cxx)(double, double);
  };
  const TComparison comparisons[] = {{"x<y ? 1 : 2", [](double A, double B) { return A < B; }},
                                     {"x<=y ? 1 : 2", [](double A, double B) { return A <= B; }},
                                     {"x>y ? 1 : 2", [](double A, double B) { return A > B; }},
                                     {"x>=y ? 1 : 2", [](double A, double B) { return A >= B; }},
                                     {"x==y ? 1 : 2", [](double A, double B) { return A == B; }},
                                     {"x!=y ? 1 : 2", [](double A, double B) { return A != B; }}};
  const double values[] = {-1, -0.0, 0.0, 2, Inf, -Inf, NaN};
  for (const TComparison& comparison : comparisons) {
    Compile(comparison.Formula);
    for (double x : values)
      for (double y : values)
        EXPECT_EQ(Evaluator.Evaluate2D(x, y), comparison.Cxx(x, y) ? 1 : 2) << comparison.Formula << " at " << x << ", " << y;
  }
}

// A branch longer than a short jump reaches, conditions nested deep, and host
// functions called from a branch with the stack aligned for them.
TEST_F(X87Extended, ConditionsOverLongDeepAndCallingBranches) {
  std::string longBranch = "x>0 ? 0";
  for (int i = 1; i <= 30; ++i) longBranch += "+sin(x*" + std::to_string(i) + ")";
  longBranch += " : -1";
  Compile(longBranch);
  double sum = 0;
  for (int i = 1; i <= 30; ++i) sum += std::sin(0.25 * i);
  EXPECT_NEAR(Evaluator.Evaluate1D(0.25), sum, 1e-14);
  EXPECT_EQ(Evaluator.Evaluate1D(-0.25), -1);

  // x>1 ? (x>2 ? ... : 2) : 1 over 40 levels: the count of levels below x.
  std::string deep = "0";
  for (int level = 40; level >= 1; --level)
    deep = "x>" + std::to_string(level) + " ? (" + deep + ") : " + std::to_string(level);
  Compile(deep);
  for (double x : {0.5, 1.5, 17.5, 39.5, 40.5}) {
    const double expected = x < 1 ? 1 : x > 40 ? 0 : std::ceil(x);
    EXPECT_EQ(Evaluator.Evaluate1D(x), expected) << x;
  }

  Evaluator.AddFunc("aligned", [](double A) {
    alignas(16) volatile double slot[2] = {A, A};
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&slot[0]) % 16, 0u);
    return slot[0] + slot[1];
  });
  struct TRow {
    const char* Formula;
    double X;
    double Expected;
  };
  const TRow rows[] = {{"x>0 ? aligned(x) : 1+aligned(x)", 1, 2},
                       {"x>0 ? aligned(x) : 1+aligned(x)", -1, -1},
                       {"1+(2+(x>0 ? 3+aligned(x) : aligned(x)))", 1, 8},
                       {"1+(2+(x>0 ? 3+aligned(x) : aligned(x)))", -1, 1},
                       {"aligned(x>0 ? aligned(x) : x) * (x ? 2 : 3)", 1, 8}};
  for (const TRow& row : rows) {
    Compile(row.Formula);
    EXPECT_EQ(Evaluator.Evaluate1D(row.X), row.Expected) << row.Formula << " at " << row.X;
    EXPECT_EQ(X87Depth(), 0) << row.Formula;
  }
}

// quill --disasm lists the new instructions by mnemonic and the jumps by
// label, and the listing's lines are the routine's bytes after the peephole
// pass, in order.
TEST_F(X87Extended, ListingShowsTheNewInstructions) {
  Compile("x>0 ? floor(x)%2 : max(x, y) <= round(y)");
  const std::string listing = Evaluator.Listing();
  for (const char* text : {"fucompp", "fucom st(1)", "frndint", "fprem", "fxam", "je   L", "jmp  L", "fldz", "fld1"})
    EXPECT_NE(listing.find(text), std::string::npos) << text << " in\n" << listing;
  EXPECT_EQ(ListingBytes(listing), Hex(Evaluator.Code().Buffer(), static_cast<std::size_t>(Evaluator.Code().Size())))
      << listing;
}

// The peephole pass moves labels and pending jumps with the code, and refuses
// to delete a pair that a jump lands inside.
TEST(X87Peephole, LabelsMoveWithTheCode) {
  TCode code;
  std::string pair = std::string(TEmitter::PeepholePattern());
  TAssemblerBase assembler(code);
  const TLabel target = assembler.NewLabel();
  assembler.NearJump({{0xE9}, 1, "jmp  "}, target);
  code.AddBytes(pair.data(), static_cast<std::int32_t>(pair.size()));
  assembler.Bind(target);
  assembler.Optimize(pair);
  assembler.Finish();
  EXPECT_EQ(Hex(code.Buffer(), static_cast<std::size_t>(code.Size())), "E900000000");

  TCode inside;
  TAssemblerBase split(inside);
  const TLabel middle = split.NewLabel();
  split.NearJump({{0xE9}, 1, "jmp  "}, middle);
  inside.AddBytes(pair.data(), 6);
  split.Bind(middle);
  inside.AddBytes(pair.data() + 6, static_cast<std::int32_t>(pair.size()) - 6);
  EXPECT_THROW(split.Optimize(pair), Exception);
}

// A short jump gets its displacement once both ends are written: backward at
// once, forward when its label is bound. One that does not reach, or whose
// label is never bound, is refused rather than written as a wrong jump.
TEST(X87ShortJumps, DisplacementsAreFilledInAsTheLabelsAreBound) {
  const TInsn jne = {{0x75, 0x00}, 2, "jne  "}, jmp = {{0xEB, 0x00}, 2, "jmp  "}, fld1 = {{0xD9, 0xE8}, 2, "fld1"};
  TCode code;
  TAssemblerBase assembler(code);
  const TLabel back = assembler.NewLabel(), ahead = assembler.NewLabel();
  assembler.Bind(back);
  assembler.Insn(fld1);
  assembler.ShortJump(jne, back);
  assembler.ShortJump(jmp, ahead);
  assembler.ShortJump(jne, ahead);
  EXPECT_EQ(Hex(code.Buffer(), static_cast<std::size_t>(code.Size())), "D9E875FCEB007500");
  assembler.Insn(fld1);
  assembler.Bind(ahead);
  assembler.Finish();
  EXPECT_EQ(Hex(code.Buffer(), static_cast<std::size_t>(code.Size())), "D9E875FCEB047502D9E8");

  TCode unbound;
  TAssemblerBase never(unbound);
  never.ShortJump(jmp, never.NewLabel());
  EXPECT_THROW(never.Finish(), Exception);

  TCode far;
  TAssemblerBase tooFar(far);
  const TLabel end = tooFar.NewLabel();
  tooFar.ShortJump(jmp, end);
  for (int i = 0; i < 64; ++i) tooFar.Insn(fld1);
  EXPECT_THROW(tooFar.Bind(end), Exception);
}

}  // namespace
}  // namespace quill
