// The shape of the native model's code: each optimisation the writer makes
// (sincos fusion, the constant pool, frameless leaves, the argument registers,
// expanded powers), read from the listing the assembler prints, so that a
// change that silently turns one off fails here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/native/NativeCodeGen.h"
#include "quill/QuillEvaluator.h"
#include "backend/Code.h"
#include "symbols/Cells.h"
#include "symbols/CommandList.h"
#include "support/EvaluatorInternals.h"
#include "support/Text.h"

namespace quill {
namespace {

using testing::Count;

// The listing of the per-point routine (ALanes 1) or of the batch routine
// (2 lanes; empty when the formula goes point by point).
std::string ListingOf(const std::string& AFormula, int ALanes = 1) {
  TQuillEvaluator evaluator;
  evaluator.SetCodeModel(cmNative);
  evaluator.SetLanguage(lgExtended);  // a formula of the standard level gives the same code
  evaluator.AddFunc("h", [](double A) { return A; });
  evaluator.SetFormula(AFormula);
  evaluator.Compile();
  TEvaluatorInternals internals(evaluator);
  TCode code;
  std::string listing;
  if (ALanes == 1) {
    TAnalysis analysis;
    TAnalysisOptions options = NativeAnalysisOptions;
    options.Extended = true;
    Analyze(internals.Commands(), options, ThisThreadsCells(), analysis);
    WriteNativeRoutine(internals.Commands(), analysis, code, &listing);
  } else {
    LimitBatchLanes(ALanes);
    std::size_t stackUse = 0;
    WriteBatchRoutine(internals.Commands(), ThisThreadsCells(), code, stackUse, &listing);
    LimitBatchLanes(0);
  }
  return listing;
}

struct TShapeRow {
  const char* Formula;
  int Lanes;
  std::vector<std::pair<const char*, int>> Counts;  // listing text, times it occurs
};

#if defined(__x86_64__)
const std::vector<TShapeRow> Shapes = {
    // sincos fusion: one call for a sine and a cosine of one variable, even
    // through SEC; none across different variables
    {"sin(x)*cos(x)", 1, {{"call", 1}, {"lea  rdi", 1}, {"lea  rsi", 1}}},
    {"sin(x)*sec(x)", 1, {{"call", 1}, {"divsd", 1}}},
    {"sin(x)*cos(y)", 1, {{"call", 2}, {"lea  rdi", 0}}},
    // and every further sine or cosine of the variable reads the same call's
    // results, two sines as well; a host function between them ends the reuse
    {"sin(x)+sin(x)*cos(x)-sec(x)", 1, {{"call", 1}, {"lea  rdi", 1}}},
    {"sin(y)+sin(y)", 1, {{"call", 1}, {"lea  rdi", 1}}},
    {"sin(x)+h(1)+sin(x)", 1, {{"call", 3}, {"lea  rdi", 0}}},
    // constant pool: each value once behind the code, read RIP-relative;
    // +0 is made by xorpd, never stored
    {"x*5+5+3*x", 1, {{"dq   ", 2}, {"[rip+", 3}, {"mov  rax", 0}}},
    {"x+0", 1, {{"dq   ", 0}, {"xorpd xmm15, xmm15", 1}}},
    // frameless leaves: no frame when nothing is called and the registers
    // suffice; a call or a deep stack needs one, with a frame pointer for
    // the unwinder, and RSP 16-byte aligned below it
    {"x*y+z", 1, {{"rsp", 0}, {"rbp", 0}, {"ret", 1}}},
    {"sin(x)", 1, {{"push rbp", 1}, {"mov  rbp, rsp", 1}, {"sub  rsp, 32", 1}, {"leave", 1}, {"add  rsp", 0}}},
    {"1+(2+(3+(4+(5+(6+(7+(8+(9+(10+(11+(12+x)))))))))))", 1, {{"push rbp", 1}, {"sub  rsp", 1}, {"leave", 1}}},
    // argument registers: x, y, z are taken from XMM0-2 into XMM11-13, and
    // read from there until the first call; after a library call from the
    // frame's copy, never from the cell
    {"x*y+z", 1, {{"movapd xmm11, xmm0", 1}, {"movapd xmm12, xmm1", 1}, {"movapd xmm13, xmm2", 1}, {"mov  rax", 0}}},
    {"sin(x)+x", 1, {{"addsd xmm0, [rsp+", 1}, {"fs:", 0}}},
    // only what is read after a call, or waits across one, is kept in the frame
    {"exp(-x*x/2)", 1, {{"movsd [rsp+", 0}}},
    {"x+sin(y)", 1, {{"movsd [rsp+", 1}, {"movsd xmm0, [rsp+", 1}}},
    // the routine's first instruction reads x, y and z where they arrived
    {"x*3+1", 1, {{"mulsd xmm0, [rip+", 1}, {"movapd xmm0, xmm11", 0}}},
    // a product with 2 is a sum
    {"x*2+2*y", 1, {{"addsd xmm0, xmm0", 1}, {"addsd xmm1, xmm1", 1}, {"mulsd", 0}, {"dq", 0}}},
    // a division by a power of two multiplies by its reciprocal; by others, and by
    // a power whose reciprocal is no double, it divides
    {"x/2+y/0.25-z/-1024", 1, {{"mulsd", 3}, {"divsd", 0}}},
    {"x/3+y/(2^-1074)", 1, {{"mulsd", 0}, {"divsd", 2}}},
    {"x/8", 2, {{"mulpd", 2}, {"divpd", 0}}},  // two copies of the body: see below
    {"y*x", 1, {{"movapd xmm0, xmm1", 1}, {"mulsd xmm0, xmm11", 1}}},
    // expanded powers: products for small integral constants, a reciprocal
    // for negative ones, FloatPower otherwise
    {"x^3", 1, {{"call", 0}, {"mulsd", 2}}},
    {"x^-2", 1, {{"call", 0}, {"mulsd", 1}, {"divsd", 1}}},
    {"x^0.5", 1, {{"call rax", 1}}},
    {"x^3", 2, {{"mulpd", 4}, {"call", 0}}},
    // a short loop that calls nothing holds its body twice, for two vectors of
    // rows per iteration (an odd count enters at the second): what one body
    // holds shows twice in these rows
    {"sqrt(x)+x^3", 2, {{"sqrtpd", 2}, {"movupd [r13+r12], xmm0", 1}, {"movupd [r13+r12+16], xmm0", 1}, {"jne  L", 1},
                        {"shr  r15, 1", 1}, {"jae  L", 1}, {"sub  r12, 16", 1}, {"add  r12, 32", 1}}},
    {"sin(x)+x", 2, {{"shr", 0}, {"add  r12, 16", 1}}},
    // the batch reads each column in its loop at the row offset, and never a
    // cell: from the column's address in a register, taken from the table
    // once; a routine that calls keeps one in R14 only, and reads the others'
    // from the table at each use
    {"x*y+z", 2, {{"mov  r14, [rbx]", 1}, {"mov  rcx, [rbx+8]", 1}, {"mov  rsi, [rbx+16]", 1}, {"[r14+r12]", 1},
                  {"[rcx+r12]", 1}, {"[rsi+r12]", 1}, {"rax", 0}, {"fs:", 0}}},
    {"sin(x)*y+z", 2, {{"mov  r14, [rbx]", 1}, {"[r14+r12]", 1}, {"mov  rax, [rbx+8]", 1}, {"mov  rax, [rbx+16]", 1},
                       {"[rax+r12]", 2}, {"rcx", 0}}},
    // a routine that calls nothing keeps a column read twice and its
    // constants in registers: one load of x a row, 1.0 broadcast before the loop
    {"(x+1)*(x-1)/(x*x+1)", 2, {{"[r14+r12]", 1}, {"unpcklpd", 1}}},
    // the batch routine keeps a frame pointer too, beneath the saved registers
    {"sin(x)", 2, {{"push rbp", 1}, {"mov  rbp, rsp", 1}, {"sub  rsp, 24", 1}, {"pop  rbp", 1}}},
    // the extended language: per point a condition jumps past the value not
    // chosen (a NaN condition is true), a leaf stays a leaf; a comparison that
    // is a condition jumps on its flags, not made 1 or 0 first; a batch
    // computes both values and selects by the comparison's mask
    {"x ? y : z", 1, {{"ucomisd", 1}, {"jp   L", 1}, {"je   L", 1}, {"jmp  L", 1}, {"rsp", 0}}},
    {"x<0 ? -x : x", 1, {{"ucomisd", 1}, {"jbe  L", 1}, {"jmp  L", 1}, {"cmpltsd", 0}, {"andpd", 0}, {"rsp", 0}}},
    {"x ? y : z", 2, {{"cmpneqpd", 2}, {"andnpd", 2}, {" orpd", 2}, {"ucomisd", 0}, {"jmp", 1}}},  // the odd count's jmp
    {"x<0 ? -x : x", 2, {{"cmpltpd", 2}, {"cmpneqpd", 0}, {"andpd", 2}, {"andnpd", 2}, {" orpd", 2}}},
    // > on SSE compares the other way round; MIN is minsd with the NaN fix-up;
    // "!" is a comparison with 0; "%" calls fmod
    {"(x>y)+(x<=y)", 1, {{"cmpltsd xmm15, xmm0", 1}, {"cmplesd", 1}, {"andpd", 2}, {"call", 0}}},
    {"min(x, y)", 1, {{"minsd", 1}, {"cmpunordsd", 1}, {" orpd", 1}, {"call", 0}}},
    {"!x", 1, {{"cmpeqsd", 1}, {"call", 0}}},
    {"x%y", 1, {{"call rax", 1}}},
    // a sine and a cosine in different branches are not fused
    {"x>0 ? sin(x) : cos(x)", 1, {{"call rax", 2}, {"lea  rdi", 0}}},
};
#else
const std::vector<TShapeRow> Shapes = {
    // sincos fusion, the frame record around calls, the result read back
    {"sin(x)*cos(x)", 1, {{"blr", 1}, {"add x0, sp", 1}, {"add x1, sp", 1}, {"stp x29, x30, [sp, #-16]!", 1}}},
    {"sin(x)*cos(y)", 1, {{"blr", 2}, {"add x0, sp", 0}}},
    {"sin(x)+sin(x)*cos(x)-sec(x)", 1, {{"blr", 1}, {"add x0, sp", 1}}},
    // constant pool, each value once; +0 by movi; frameless leaves
    {"x*5+5+3*x", 1, {{"dq ", 2}, {"ldr d31, L", 2}, {"movz", 0}}},
    {"x+0", 1, {{"dq ", 0}, {"movi v31.2d, #0", 1}}},
    {"x*y+z", 1, {{"sp", 0}, {"x29", 0}, {"ret", 1}, {"fmov d27, d0", 1}, {"fmov d29, d2", 1}}},
    // after a library call x comes from the frame's copy, never from the cell
    {"sin(x)+x", 1, {{"ldr d31, [sp, #", 1}, {"mrs", 0}}},
    // after a host function, from the running thread's cell
    {"h(x)+x", 1, {{"mrs x16, tpidr_el0", 1}}},
    // expanded powers and sign operations in line
    {"x^3", 1, {{"blr", 0}, {"fmul d", 2}}},
    {"x^-2", 1, {{"blr", 0}, {"fmul d", 1}, {"fdiv d", 1}}},
    {"-x+abs(y)", 1, {{"fneg d", 1}, {"fabs d", 1}}},
    // two lanes: arithmetic in vectors, a library function lane by lane; a
    // short loop that calls nothing holds its body twice, for two vectors of
    // rows per iteration (an odd count enters at the second): what one body
    // holds shows twice in these rows
    {"sqrt(x)+x^3", 2, {{"fsqrt v", 2}, {"fmul v", 4}, {"str q0, [x21]", 1}, {"str q0, [x21, #16]", 1}, {"b.ne L", 1},
                        {"tst x23, #0x1", 1}, {"lsr x23, x23, #1", 1}, {"b.eq L", 1}, {"sub x20, x20, #16", 1},
                        {"add x20, x20, #32", 1}}},
    {"sin(x)+x", 2, {{"lsr", 0}, {"add x20, x20, #16", 1}}},
    // the columns' addresses wait in x22 and, where nothing is called,
    // x9-x15: the first copy reads [base, x20], the second adds first
    {"x*y+z", 2, {{"ldr x22, [x19]", 1}, {"ldr x10, [x19, #16]", 1}, {"ldr q0, [x22, x20]", 1},
                  {"add x16, x22, x20", 1}, {"ldr q0, [x16, #16]", 1}, {"ldr x16, [x19", 0}, {"mrs", 0}}},
    {"sin(x)*y+z", 2, {{"ldr x22, [x19]", 1}, {"ldr x9", 0}, {"ldr x16, [x19, #8]", 1}, {"ldr x16, [x19, #16]", 1}}},
    // a routine that calls nothing keeps a column read twice and its
    // constants in registers: one load of x a row, 1.0 set before the loop
    {"(x+1)*(x-1)/(x*x+1)", 2, {{"[x22, x20]", 1}, {"add x16, x22, x20", 1}, {"dup v", 1}}},
    {"sin(x)", 2, {{"blr", 2}, {"str q0, [sp]", 1}, {"ldr d0, [sp, #8]", 1}}},
    {"tg(x)*3", 2, {{"blr", 2}, {"dup v31.2d, v31.d[0]", 1}}},
    // the extended language: a comparison that is a condition branches on
    // fcmp's flags per point and is the selection's mask in a batch; MIN by
    // fcsel; the roundings are one instruction each, never a call
    {"x<0 ? -x : x", 1, {{"fcmp d0, d1", 1}, {"b.mi L", 1}, {"cset", 0}, {"sp", 0}}},
    {"x ? y : z", 1, {{"fcmp d0, #0.0", 1}, {"b.ne L", 1}}},
    {"min(x, y)+(x>=y)", 1, {{"fcsel", 2}, {"cset x16, ge", 1}, {"scvtf", 1}, {"blr", 0}}},
    {"x<0 ? -x : x", 2, {{"fcmgt v", 2}, {"bit v", 2}, {"fcmeq", 0}, {"b.ne L", 1}}},
    {"x ? y : z", 2, {{"fcmeq v", 2}, {"mvn v", 2}, {"bit v", 2}}},
    {"floor(x)+ceil(y)+trunc(z)+round(x)", 2, {{"frintm v", 1}, {"frintp v", 1}, {"frintz v", 1}, {"frinta v", 1}, {"blr", 0}}},
};
#endif

TEST(NativeShape, EachOptimisationShowsInTheCode) {
  for (const TShapeRow& row : Shapes) {
    const std::string listing = ListingOf(row.Formula, row.Lanes);
    for (const auto& [text, times] : row.Counts)
      EXPECT_EQ(Count(listing, text), times) << row.Formula << ": \"" << text << "\" in\n" << listing;
  }
}

#if defined(__x86_64__)
// What depends on the machine: FLOOR is roundsd with SSE4.1, else a call; AVX2
// compares with the greater-than predicate and selects with vblendvpd by the
// comparison's own mask.
TEST(NativeShape, ExtendedInstructionsOfTheMachine) {
  const bool sse41 = __builtin_cpu_supports("sse4.1");
  EXPECT_EQ(Count(ListingOf("floor(x)"), "roundsd xmm0, xmm0, 9"), sse41 ? 1 : 0);
  EXPECT_EQ(Count(ListingOf("round(x)"), "call rax"), 1);  // half away from zero: no rounding mode is
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 here";
  const std::string listing = ListingOf("x>y ? x : ceil(y)", 4);
  for (const auto& [text, times] : {std::pair{"vcmpgtpd", 1}, {"vcmpneqpd", 0}, {"vblendvpd", 1}, {"vroundpd", 1}})
    EXPECT_EQ(Count(listing, text), times) << text << "\n" << listing;
}

// AVX-512: 8 lanes in ZMM, never a YMM or legacy SSE instruction between
// them (either would cost a transition or clear the upper lanes); a
// comparison goes to k1 and, where it must wait, to a vector of all-ones
// lanes; a comparison's value is 1.0 broadcast under its mask; MIN's NaN
// fix-up; vzeroupper at the exit.
TEST(NativeShape, EightLanesStayInZmm) {
  if (BatchLanes() < 8) GTEST_SKIP() << "no AVX-512 here";
  const std::vector<TShapeRow> rows = {
      {"x*y+sqrt(z)", 8, {{"vmulpd zmm0, zmm0, [rcx+r12]", 1}, {"vmulpd zmm0, zmm0, [rcx+r12+64]", 1}, {"vsqrtpd zmm", 2},
                          {"vmovupd [r13+r12], zmm0", 1}, {"add  r12, 128", 1}, {"vzeroupper", 1}, {"ymm", 0}, {"xmm", 0}}},
      {"x>y ? x : ceil(y)", 8, {{"vcmpgtpd k1, zmm0, [rax+r12]", 1}, {"vpmovm2q zmm0, k1", 1}, {"vpmovq2m k1, zmm15", 1},
                                {"vblendmpd zmm0{k1}, zmm0, [rsp+", 1}, {"vrndscalepd zmm0, zmm0, 10", 1}}},
      {"(x+1)*(x-1)/(x*x+1)", 8, {{"vmovupd zmm4, [r14+r12]", 1}, {"[r14+r12]", 1}, {"vbroadcastsd zmm5, [rip+", 1}, {"vbroadcastsd", 1}}},
      {"(x<y)*2", 8, {{"vcmpltpd k1", 2}, {"vbroadcastsd zmm0{k1}{z}, [rip+", 2}, {"vpmovm2q", 0}}},
      {"min(x, y)", 8, {{"vcmpunordpd k1", 2}, {"vminpd zmm0, zmm0", 2}, {"vpmovm2q zmm15, k1", 2}, {"vorpd zmm0, zmm0, zmm15", 2}}},
      {"x ? y : z", 8, {{"vxorpd zmm15, zmm15, zmm15", 2}, {"vcmpneqpd k1", 2}, {"vblendmpd", 2}}},
      // sin from libmvec's 8-lane function, fmod lane by lane
      {"sin(x)+x%y", 8, {{"call rax", 9}, {"movsd xmm0, [rsp+", 8}, {"movsd [rsp+", 8}}},
  };
  for (const TShapeRow& row : rows) {
    const std::string listing = ListingOf(row.Formula, row.Lanes);
    for (const auto& [text, times] : row.Counts)
      EXPECT_EQ(Count(listing, text), times) << row.Formula << ": \"" << text << "\" in\n" << listing;
  }
}
#endif

// What cannot be computed lane-parallel gets no batch routine.
TEST(NativeShape, BatchRefusesWhatHasNoVectorForm) {
  EXPECT_EQ(ListingOf("x^0.5", 2), "");
  EXPECT_NE(ListingOf("x^2", 2), "");
}

}  // namespace
}  // namespace quill
