// The shape of the native model's code: each optimisation the writer makes
// (sincos fusion, the constant pool, frameless leaves, the argument registers,
// expanded powers), read from the listing the assembler prints, so that a
// change that silently turns one off fails here.
#include <gtest/gtest.h>

#if defined(__x86_64__)

#include <string>
#include <vector>

#include "backend/NativeCodeGen.h"
#include "evaluator/QuillEvaluator.h"
#include "support/EvaluatorInternals.h"

namespace quill {
namespace {

int Count(const std::string& AText, const std::string& APart) {
  int count = 0;
  for (std::size_t at = AText.find(APart); at != std::string::npos; at = AText.find(APart, at + 1)) ++count;
  return count;
}

// The listing of the per-point routine (ALanes 1) or of the batch routine
// (2 lanes; empty when the formula goes point by point).
std::string ListingOf(const std::string& AFormula, int ALanes = 1) {
  TQuillEvaluator evaluator;
  evaluator.SetCodeModel(cmNative);
  evaluator.SetFormula(AFormula);
  evaluator.Compile();
  TEvaluatorInternals internals(evaluator);
  TCode code;
  std::string listing;
  if (ALanes == 1) {
    TAnalysis analysis;
    Analyze(internals.Commands(), NativeAnalysisOptions, analysis);
    WriteNativeRoutine(internals.Commands(), analysis, code, &listing);
  } else {
    LimitBatchLanes(ALanes);
    std::size_t stackUse = 0;
    WriteBatchRoutine(internals.Commands(), code, stackUse, &listing);
    LimitBatchLanes(0);
  }
  return listing;
}

struct TShapeRow {
  const char* Formula;
  int Lanes;
  std::vector<std::pair<const char*, int>> Counts;  // listing text, times it occurs
};

const std::vector<TShapeRow> Shapes = {
    // sincos fusion: one call for a sine and a cosine of one variable, even
    // through SEC; none across different variables
    {"sin(x)*cos(x)", 1, {{"call", 1}, {"lea  rdi", 1}, {"lea  rsi", 1}}},
    {"sin(x)*sec(x)", 1, {{"call", 1}, {"divsd", 1}}},
    {"sin(x)*cos(y)", 1, {{"call", 2}, {"lea  rdi", 0}}},
    // constant pool: each value once behind the code, read RIP-relative;
    // +0 is made by xorpd, never stored
    {"x*2+2+3*x", 1, {{"dq   ", 2}, {"[rip+", 3}, {"mov  rax", 0}}},
    {"x+0", 1, {{"dq   ", 0}, {"xorpd xmm15, xmm15", 1}}},
    // frameless leaves: no frame when nothing is called and the registers
    // suffice; a call or a deep stack needs one, with a frame pointer for
    // the unwinder, and RSP 16-byte aligned below it
    {"x*y+z", 1, {{"rsp", 0}, {"rbp", 0}, {"ret", 1}}},
    {"sin(x)", 1, {{"push rbp", 1}, {"mov  rbp, rsp", 1}, {"sub  rsp, 16", 1}, {"leave", 1}, {"add  rsp", 0}}},
    {"1+(2+(3+(4+(5+(6+(7+(8+(9+(10+(11+(12+x)))))))))))", 1, {{"push rbp", 1}, {"sub  rsp", 1}, {"leave", 1}}},
    // argument registers: x, y, z are taken from XMM0-2 into XMM11-13, and
    // read from there until the first call; after it, from the cell
    {"x*y+z", 1, {{"movapd xmm11, xmm0", 1}, {"movapd xmm12, xmm1", 1}, {"movapd xmm13, xmm2", 1}, {"mov  rax", 0}}},
    {"sin(x)+x", 1, {{"movapd xmm0, xmm11", 1}, {"[rax]", 1}}},
    // expanded powers: products for small integral constants, a reciprocal
    // for negative ones, FloatPower otherwise
    {"x^3", 1, {{"call", 0}, {"mulsd", 2}}},
    {"x^-2", 1, {{"call", 0}, {"mulsd", 1}, {"divsd", 1}}},
    {"x^0.5", 1, {{"call rax", 1}}},
    {"x^3", 2, {{"mulpd", 2}, {"call", 0}}},
    {"sqrt(x)+x^3", 2, {{"sqrtpd", 1}, {"movupd [r14], xmm0", 1}, {"jne  L", 1}}},
    // the batch routine keeps a frame pointer too, beneath the saved registers
    {"sin(x)", 2, {{"push rbp", 1}, {"mov  rbp, rsp", 1}, {"sub  rsp, 24", 1}, {"pop  rbp", 1}}},
};

TEST(NativeShape, EachOptimisationShowsInTheCode) {
  for (const TShapeRow& row : Shapes) {
    const std::string listing = ListingOf(row.Formula, row.Lanes);
    for (const auto& [text, times] : row.Counts)
      EXPECT_EQ(Count(listing, text), times) << row.Formula << ": \"" << text << "\" in\n" << listing;
  }
}

// What cannot be computed lane-parallel gets no batch routine.
TEST(NativeShape, BatchRefusesWhatHasNoVectorForm) {
  EXPECT_EQ(ListingOf("x^0.5", 2), "");
  EXPECT_NE(ListingOf("x^2", 2), "");
}

}  // namespace
}  // namespace quill

#endif  // __x86_64__
