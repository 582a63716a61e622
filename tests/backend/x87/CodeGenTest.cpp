// The generated code, byte for byte: the routine of a command list written by
// hand, after the peephole pass, against its listing with the real addresses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <utility>

#include "backend/x87/CodeGen.h"
#include "backend/FloatPower.h"
#include "support/Commands.h"
#include "support/EvaluatorInternals.h"
#include "support/Machine.h"
#include "support/Weighers.h"

namespace quill {
namespace {

using namespace quill::testing;

// f(a, b) = a - 10 b in the target's host convention: arguments in formula order.
#if defined(__i386__)
double __attribute__((stdcall)) HostMinus10(double AB, double AA) { return AA - 10 * AB; }
#else
double HostMinus10(double AA, double AB) { return AA - 10 * AB; }
#endif

class CodeGen : public ::testing::Test {
protected:
  CodeGen() {
    Evaluator.SetCodeModel(cmX87);  // the listings are the x87 templates
    Evaluator.AddFunc("f", reinterpret_cast<void*>(&HostMinus10), 2);
  }

  // Builds the list and returns the routine's bytes.
  std::string BuildHex(const std::vector<TCommand>& ACommands) {
    Fill(Internals.Commands(), ACommands);
    Internals.Build();
    return Hex(Evaluator.Code().Buffer(), static_cast<std::size_t>(Evaluator.Code().Size()));
  }

  void* const* FCell() {
    return &static_cast<TExtPointer*>(Evaluator.ExtFunctions().FindItem("f"))->Address;
  }

  std::map<std::string, const void*> Addresses() {
    return {{"x", &_x}, {"y", &_y}, {"f", FCell()}, {"pow", reinterpret_cast<const void*>(&FloatPower)}};
  }

  TQuillEvaluator Evaluator;
  TEvaluatorInternals Internals{Evaluator};
};

// The listing with <fs:x> and <fs:y> replaced by the cells' offsets from the
// thread pointer, as 4 little-endian bytes.
std::string CellOffsets(std::string AListing) {
#if defined(__x86_64__)
  for (int cell = 0; cell < 2; ++cell) {
    const std::string name = cell == 0 ? "<fs:x>" : "<fs:y>";
    const auto offset = static_cast<std::uint32_t>(CellOffset(cell));
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(offset), static_cast<std::uint8_t>(offset >> 8),
                                   static_cast<std::uint8_t>(offset >> 16), static_cast<std::uint8_t>(offset >> 24)};
    for (std::size_t at; (at = AListing.find(name)) != std::string::npos;) AListing.replace(at, name.size(), Hex(bytes, 4));
  }
#endif
  return AListing;
}

struct TListingRow {
  const char* Formula;               // what the list computes
  std::vector<TCommand> Commands;
  const char* Listing;               // after the peephole pass
};

#if defined(__i386__)
// sin with its reduction for arguments beyond 2^63:
//   fsin / fnstsw ax / test ah,4 / je +19 / fldpi / fadd st,st(0) / fxch st(1)
//   fprem1 / fnstsw ax / test ah,4 / jne -9 / fstp st(1) / fsin
#define SIN_REDUCED "D9FE DFE0 F6C404 7413 D9EB D8C0 D9C9 D9F5 DFE0 F6C404 75F7 DDD9 D9FE"

const std::vector<TListingRow> Listings = {
    {"(empty)", {}, "D9EE C3"},
    {"2", {Const(2)}, "68 00000040 68 00000000 DD0424 83C408 C3"},
    {"x", {Var(&_x)}, "DD05 <x> C3"},
    {"-x", {Var(&_x), Fn(NEG, 1)}, "DD05 <x> D9E0 C3"},
    {"x*2+1",
     {Var(&_x), Const(2), Op(otMul), Const(1), Op(otAdd)},
     "DD05 <x> 83EC08 DD1C24  68 00000040 68 00000000  DD0424 83C408 DD0424 83C408 DEC9 83EC08 DD1C24"
     "  68 0000F03F 68 00000000  DD0424 83C408 DD0424 83C408 DEC1  C3"},
    {"sin(x)^2",
     {Var(&_x), Fn(SIN, 1), Const(2), Op(otPow)},
     "DD05 <x> " SIN_REDUCED " 83EC08 DD1C24  68 00000040 68 00000000"
     "  DD0424 83C408 DD0424 83C408 50 50 DD1C24 50 50 DD1C24 B8 <pow> FFD0  C3"},
    {"x-pi()",
     {Var(&_x), Fn(PI, 0), Op(otSub)},
     "DD05 <x> 83EC08 DD1C24 D9EB DD0424 83C408 DEE1 C3"},
    {"f(x,y)",
     {Var(&_x), Var(&_y), Ext(nullptr, 2)},  // the cell is filled in below
     "DD05 <x> 83EC08 DD1C24 DD05 <y> 83EC08 DD1C24 FF15 <f> C3"},
    {"sum(x,y)",
     {Var(&_x), Var(&_y), Fn(SUM, 2)},
     "DD05 <x> 83EC08 DD1C24 DD05 <y> DD0424 83C408 DEC1 C3"},
    {"2^x",
     {Const(2), Var(&_x), Op(otPow)},
     "68 00000040 68 00000000 DD05 <x> DD0424 83C408 50 50 DD1C24 50 50 DD1C24 B8 <pow> FFD0 C3"},
    {"x^2",
     {Var(&_x), Const(2), Op(otPow)},
     "DD05 <x> 83EC08 DD1C24 68 00000040 68 00000000"
     " DD0424 83C408 DD0424 83C408 50 50 DD1C24 50 50 DD1C24 B8 <pow> FFD0 C3"},
    {"exp(x)",
     {Var(&_x), Fn(EXP, 1)},
     // infinities first: fxam / fnstsw ax / and ah,47h / cmp ah,5 / je done / cmp ah,7 / jne finite
     // / fstp st(0) / fldz / jmp done, then the exponential itself
     "DD05 <x> D9E5 DFE0 80E447 80FC05 7421 80FC07 7506 DDD8 D9EE EB16"
     " D9EA DEC9 D9C0 D9FC DCE9 D9C9 D9F0 D9E8 DEC1 D9FD DDD9 C3"},
    {"arccos(x)", {Var(&_x), Fn(ARCCOS, 1)}, "DD05 <x> DDD1 D8C8 D9E8 DEE1 D9FA D9C9 D9F3 C3"},
    {"ln(x)", {Var(&_x), Fn(LN, 1)}, "DD05 <x> D9ED D9C9 D9F1 C3"},
};
#else
#define SIN_REDUCED "D9FE DFE0 F6C404 7413 D9EB D8C0 D9C9 D9F5 DFE0 F6C404 75F7 DDD9 D9FE"
// The frame pointer: push rbp / mov rbp, rsp.
#define ENTER "55 4889E5 "
// The cells of x and y are the running thread's: fld qword fs:[offset],
// <fs:x> the offset. The return: fstp qword [rsp-8] / movsd xmm0, [rsp-8] / leave / ret.
#define RETURN "DD5C24F8 F20F104424F8 C9 C3"

const std::vector<TListingRow> Listings = {
    {"(empty)", {}, ENTER "D9EE " RETURN},
    {"2", {Const(2)}, ENTER "48B8 0000000000000040 50 DD0424 4883C408 " RETURN},
    {"x", {Var(&_x)}, ENTER "64DD0425 <fs:x> " RETURN},
    {"-x", {Var(&_x), Fn(NEG, 1)}, ENTER "64DD0425 <fs:x> D9E0 " RETURN},
    {"x*2+1",
     {Var(&_x), Const(2), Op(otMul), Const(1), Op(otAdd)},
     ENTER "64DD0425 <fs:x> 4883EC08 DD1C24  48B8 0000000000000040 50"
     "  DD0424 4883C408 DD0424 4883C408 DEC9 4883EC08 DD1C24  48B8 000000000000F03F 50"
     "  DD0424 4883C408 DD0424 4883C408 DEC1 " RETURN},
    {"x-pi()",
     {Var(&_x), Fn(PI, 0), Op(otSub)},
     ENTER "64DD0425 <fs:x> 4883EC08 DD1C24 D9EB DD0424 4883C408 DEE1 " RETURN},
    // The arguments go to XMM0 and XMM1. No value waits beneath them, so
    // RSP is aligned once both slots are released.
    {"f(x,y)",
     {Var(&_x), Var(&_y), Ext(nullptr, 2)},
     ENTER "64DD0425 <fs:x> 4883EC08 DD1C24 64DD0425 <fs:y> 4883EC08 DD1C24"
     " F20F10442408 F20F100C24 4883C410 48B8 <f> FF10 F20F114424F8 DD4424F8 " RETURN},
    // No value waits at the call: RSP is aligned.
    {"x^2",
     {Var(&_x), Const(2), Op(otPow)},
     ENTER "64DD0425 <fs:x> 4883EC08 DD1C24 48B8 0000000000000040 50 DD0424 4883C408 DD0424 4883C408"
     " DD5C24F0 DD5C24F8 F20F104424F0 F20F104C24F8 48B8 <pow> FFD0"
     " F20F114424F8 DD4424F8 " RETURN},
    {"sin(x)", {Var(&_x), Fn(SIN, 1)}, ENTER "64DD0425 <fs:x> " SIN_REDUCED " " RETURN},
};
#endif

TEST_F(CodeGen, ListingsAfterThePeepholePass) {
  for (TListingRow row : Listings) {
    for (TCommand& command : row.Commands)
      if (command.ItemType == siExternalFunction) command.Operand = reinterpret_cast<std::intptr_t>(FCell());
    EXPECT_EQ(BuildHex(row.Commands), Expand(CellOffsets(row.Listing), Addresses())) << row.Formula;
  }
}

// The worked examples' lengths: the pass deletes one 12-byte pair per value
// handed on in ST0 (14 bytes on x86-64).
TEST_F(CodeGen, ThePassDeletesEveryStoreAndReloadPair) {
  const std::string pattern(TEmitter::PeepholePattern());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(pattern.data());
#if defined(__x86_64__)
  EXPECT_EQ(Hex(bytes, pattern.size()), "4883EC08" "DD1C24" "DD0424" "4883C408");
#else
  EXPECT_EQ(Hex(bytes, pattern.size()), "83EC08" "DD1C24" "DD0424" "83C408");
#endif
  for (const TListingRow& row : Listings) {
    BuildHex(row.Commands);
    EXPECT_EQ(Evaluator.Code().CodePos(pattern), -1) << row.Formula;
    EXPECT_EQ(Evaluator.Code().Buffer()[Evaluator.Code().Size() - 1], 0xC3) << row.Formula;
  }
}

#if defined(__x86_64__)
// The x86-64 templates are written through the assembler, whose listing
// names each instruction as the templates' comments do.
TEST(CodeGenListing, TemplatesPrintAsAListing) {
  TCode code;
  TEmitter emit(code, ThisThreadsCells(), true);
  emit.Prologue();
  emit.PushResult();
  emit.Fetch();
  emit.Operator(otAdd);
  emit.Return();
  const std::string listing = emit.Listing();
  for (const char* line : {"55                      push rbp\n", "4889E5                  mov  rbp, rsp\n",
                           "4883EC08                sub  rsp, 8\n", "DD1C24                  fstp qword [rsp]\n",
                           "DD0424                  fld  qword [rsp]\n", "4883C408                add  rsp, 8\n",
                           "DEC1                    faddp st(1), st\n", "F20F104424F8            movsd xmm0, [rsp-8]\n",
                           "C9                      leave\n", "C3                      ret\n"})
    EXPECT_NE(listing.find(line), std::string::npos) << line << " in\n" << listing;
}
#endif

// What quill --disasm prints: the routine as the code generator wrote it,
// after the peephole pass. The lines' bytes, in order and without gaps, are
// the routine's, and the x87 templates show the cells' addresses as values.
TEST(CodeGenListing, TheEvaluatorsListingIsItsRoutine) {
  std::vector<TCodeModel> models = {cmX87};
#if defined(__x86_64__)
  models.push_back(cmNative);
#endif
  char cell[24];  // how the x87 routine names x: the running thread's cell, or the process's
#if defined(__x86_64__)
  std::snprintf(cell, sizeof cell, "fs:[");
#else
  std::snprintf(cell, sizeof cell, "0x%llX", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&_x)));
#endif
  for (TCodeModel model : models)
    for (const char* formula : {"0", "x*2+1", "sin(x)^2 + f(x, y) - pi()", "sum(x, -y) / sqrt(abs(x))"}) {
      SCOPED_TRACE(std::string(formula) + (model == cmX87 ? " (x87)" : " (native)"));
      TQuillEvaluator evaluator;
      evaluator.SetCodeModel(model);
      evaluator.AddFunc("f", reinterpret_cast<void*>(&HostMinus10), 2);
      evaluator.SetFormula(formula);
      evaluator.Compile();
      const std::string listing = evaluator.Listing();
      EXPECT_EQ(ListingBytes(listing), Hex(evaluator.Code().Buffer(), static_cast<std::size_t>(evaluator.Code().Size())))
          << listing;
      if (model == cmX87 && formula[0] == 'x') {
        EXPECT_NE(listing.find(cell), std::string::npos) << listing;
      }
    }
  TQuillEvaluator uncompiled;
  EXPECT_THROW(uncompiled.Listing(), Exception);
}

// The routine as the walk would write it with every push-result and fetch in
// place, the pairs left to the peephole pass; returns its stack use.
std::size_t WriteWithEveryPair(const TCommandList& ACommands, TCode& ACode) {
  TEmitter emit(ACode);
  const int count = ACommands.Count();
  const auto takesST0 = [](const TStackItem& AItem) {
    return AItem.ItemType == siOperation || (AItem.ItemType == siFunction && AItem.ParamCount >= 1);
  };
  bool inRegister = false;
  emit.Prologue();
  if (count == 0) emit.LoadZero();
  for (int i = 0; i < count; ++i) {
    const TStackItem& item = *ACommands.GetUnchecked(i);
    if (item.ItemType == siIf) emit.If();
    if (item.ItemType == siElse) emit.Else();
    if (item.ItemType == siEndIf) emit.EndIf();
    if (item.ItemType == siConst) emit.PushConst(item.Value);
    if (item.ItemType == siVariable) {
      emit.LoadVariable(item.Operand);
      inRegister = i + 1 < count && takesST0(*ACommands.GetUnchecked(i + 1));
      if (!inRegister) emit.PushResult();
    }
    if (item.ItemType == siOperation) {
      if (!inRegister) emit.Fetch();
      emit.Fetch();
      inRegister = false;
      if (item.OpType >= otLess && i + 1 < count && ACommands.GetUnchecked(i + 1)->ItemType == siIf) {
        emit.IfComparison(item.OpType);
        ++i;
        continue;
      }
      emit.Operator(item.OpType);
      emit.PushResult();
    }
    if (item.ItemType == siFunction) {
      for (int k = 0; k < item.ParamCount; ++k)
        if (k > 0 || !inRegister) emit.Fetch();
      inRegister = false;
      emit.Function(static_cast<std::int32_t>(item.Operand));
      emit.PushResult();
    }
    if (item.ItemType == siExternalFunction) {
      emit.CallExternal(item.Operand, item.ParamCount);
      emit.PushResult();
    }
  }
  if (count > 0) emit.Fetch();
  emit.Return();
  emit.Optimize();
  return emit.StackUse();
}

// The walk hands a value to the next entry in ST0 without writing the pair
// between them: the routine and its stack use are those of the templates
// written whole and cleaned by the pass, at both language levels, with host
// calls, built-ins of no, one and two arguments, and conditions.
TEST(CodeGenWalk, WritesWhatThePassLeaves) {
  for (const auto& [formula, language] : std::vector<std::pair<const char*, TLanguage>>{
           {"0", lgStandard},
           {"x", lgStandard},
           {"x*y+1", lgStandard},
           {"-x^2 + 2^-y", lgStandard},
           {"pi() + x - pi()", lgStandard},
           {"sin(x)+cos(y)*2-sqrt(abs(x*y))", lgStandard},
           {"(x+1)*(y-2)/(x*y) + sum(x, -y)", lgStandard},
           {"f(x, y) + 1 - f(1, f(y, 2))", lgStandard},
           {"x < 1 ? y+1 : sin(x)", lgExtended},
           {"max(x, y, 1) + (x && y) - !(x || 0)", lgExtended},
           {"if(x > y, x-y, y-x)*2 + clip(x, 0, 1) % 3", lgExtended},
       }) {
    SCOPED_TRACE(formula);
    TQuillEvaluator evaluator;
    evaluator.SetCodeModel(cmX87);
    evaluator.SetLanguage(language);
    evaluator.AddFunc("f", reinterpret_cast<void*>(&HostMinus10), 2);
    evaluator.SetFormula(formula);
    evaluator.Compile();
    const TCommandList& commands = TEvaluatorInternals(evaluator).Commands();
    TCode walked, whole;
    const std::size_t stackUse = WriteX87Routine(commands, ThisThreadsCells(), walked);
    EXPECT_EQ(stackUse, WriteWithEveryPair(commands, whole));
    EXPECT_EQ(Hex(walked.Buffer(), static_cast<std::size_t>(walked.Size())),
              Hex(whole.Buffer(), static_cast<std::size_t>(whole.Size())));
    std::string listing;
    TCode listed;
    EXPECT_EQ(WriteX87Routine(commands, ThisThreadsCells(), listed, &listing), stackUse);
    EXPECT_EQ(ListingBytes(listing), Hex(whole.Buffer(), static_cast<std::size_t>(whole.Size())));
  }
}

TEST_F(CodeGen, RoutinesComputeTheirListsValue) {
  _x = 0.5;
  _y = 2.0;
  struct TValueRow {
    std::vector<TCommand> Commands;
    double Expected;
  };
  const std::vector<TValueRow> rows = {
      {{}, 0.0},
      {{Const(2)}, 2.0},
      {{Var(&_x), Const(2), Op(otMul), Const(1), Op(otAdd)}, 2.0},
      {{Var(&_x), Fn(PI, 0), Op(otSub)}, 0.5 - M_PI},
      {{Fn(PI, 0), Var(&_x), Op(otSub)}, M_PI - 0.5},
      {{Var(&_x), Fn(PI, 0), Op(otDiv)}, 0.5 / M_PI},
      {{Fn(PI, 0), Var(&_x), Op(otDiv)}, M_PI / 0.5},
      {{Var(&_x), Var(&_y), Fn(SUM, 2)}, 2.5},
      {{Const(2), Var(&_y), Op(otPow)}, 4.0},
      {{Var(&_y), Const(3), Op(otPow)}, 8.0},
      {{Var(&_x), Var(&_y), Ext(nullptr, 2)}, 0.5 - 20.0},
      {{Const(1), Const(2), Ext(nullptr, 2)}, 1.0 - 20.0},
  };
  for (TValueRow row : rows) {
    for (TCommand& command : row.Commands)
      if (command.ItemType == siExternalFunction) command.Operand = reinterpret_cast<std::intptr_t>(FCell());
    Fill(Internals.Commands(), row.Commands);
    Internals.Build();
    EXPECT_DOUBLE_EQ(Evaluator.Evaluate(), row.Expected) << Describe(row.Commands);
    EXPECT_EQ(X87Depth(), 0) << Describe(row.Commands);
  }
}

TEST_F(CodeGen, UnsupportedEntriesAreRefusedAndLeaveNoRoutine) {
  struct TErrorRow {
    std::vector<TCommand> Commands;
    const char* Message;
  };
  const std::vector<TErrorRow> rows = {
      {{Const(5), Const(3), Op(otMod)}, "OPERATION NOT SUPPORTED"},
      {{Const(5), Const(3), Op(otNone)}, "OPERATION NOT SUPPORTED"},
      {{Const(5), Const(3), Op(static_cast<TOpType>(7))}, "OPERATION NOT SUPPORTED"},
      {{Const(5), Fn(210, 1)}, "UNSUPPORTED FUNCTION"},
      {{Const(5), Fn(198, 1)}, "UNSUPPORTED FUNCTION"},
      {{Const(5), Fn(226, 1)}, "UNSUPPORTED FUNCTION"},
      // Lists that would leave the stacks unbalanced are never built.
      {{Const(1), Const(2)}, "INVALID COMMAND LIST"},
      {{Op(otAdd)}, "INVALID COMMAND LIST"},
      {{Const(1), Fn(SUM, 2)}, "INVALID COMMAND LIST"},
      {{Const(1), Fn(SIN, 2)}, "INVALID COMMAND LIST"},
  };
  for (const TErrorRow& row : rows) {
    Fill(Internals.Commands(), {Const(7)});
    Internals.Build();
    ASSERT_EQ(Evaluator.Evaluate(), 7.0);
    Fill(Internals.Commands(), row.Commands);
    try {
      Internals.Build();
      ADD_FAILURE() << "built " << Describe(row.Commands);
    } catch (const ESyntaxError&) {
      ADD_FAILURE() << "a code generation error is not a formula error";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), row.Message) << Describe(row.Commands);
    }
    EXPECT_FALSE(Internals.Runnable());
    EXPECT_THROW(Evaluator.Evaluate(), Exception) << Describe(row.Commands);
    EXPECT_EQ(Internals.Commands().Count(), static_cast<int>(row.Commands.size()));  // the list is kept
  }
}

template <std::size_t N>
void CheckHostCall(int AWaiting) {
  TQuillEvaluator evaluator;
  evaluator.AddFunc("g", Weigher<N>());  // the sum of (i + 1) * argument i
  // "1+(2+(g(...)))": AWaiting values lie beneath the arguments at the call.
  std::string formula;
  double expected = 0;
  for (int w = 1; w <= AWaiting; ++w) {
    formula += std::to_string(w) + "+(";
    expected += w;
  }
  formula += "g(";
  for (std::size_t i = 0; i < N; ++i) {
    formula += (i ? "," : "") + std::to_string(i) + ".5";
    expected += static_cast<double>(i + 1) * (static_cast<double>(i) + 0.5);
  }
  formula += ")" + std::string(static_cast<std::size_t>(AWaiting), ')');
  evaluator.SetFormula(formula);
  evaluator.Compile();
  EXPECT_EQ(evaluator.Evaluate(), expected) << N << " arguments, " << AWaiting << " waiting";
  EXPECT_EQ(X87Depth(), 0);
}

// Host functions find their arguments in formula order whatever their count,
// and however many values wait beneath them (on x86-64: XMM registers, stack
// arguments beyond eight, and the 16-byte alignment at the call).
TEST(HostCalls, PassArgumentsInFormulaOrder) {
  for (int waiting = 0; waiting <= 3; ++waiting) {
    CheckHostCall<0>(waiting);
    CheckHostCall<1>(waiting);
    CheckHostCall<2>(waiting);
    CheckHostCall<7>(waiting);
    CheckHostCall<8>(waiting);
    CheckHostCall<9>(waiting);
    CheckHostCall<10>(waiting);
    CheckHostCall<17>(waiting);
    CheckHostCall<255>(waiting);
  }
}

// A host function that keeps SSE values on an aligned stack slot (movaps)
// faults when called with a misaligned stack.
TEST(HostCalls, StackIsAlignedForTheCallee) {
  TQuillEvaluator evaluator;
  evaluator.AddFunc("aligned", [](double A) {
    alignas(16) volatile double slot[2] = {A, A};
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&slot[0]) % 16, 0u);
    return slot[0] + slot[1];
  });
  for (const char* formula : {"aligned(1)", "1+aligned(1)", "1+(2+aligned(1))", "x^aligned(1)", "2^(3+aligned(1))"}) {
    evaluator.SetFormula(formula);
    evaluator.Compile();
    EXPECT_TRUE(std::isfinite(evaluator.Evaluate1D(2))) << formula;
  }
}

}  // namespace
}  // namespace quill
