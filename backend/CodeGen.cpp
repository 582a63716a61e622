// Build: turns the command list into a native routine, one template per entry.
// This file holds the walk and the x87 templates of the operators and built-in
// functions, which encode alike on both targets; the templates that touch the
// processor stack, memory and calls are in the target's own file.
#include "backend/CodeGen.h"
#include "backend/NativeCodeGen.h"
#include "backend/PerfMap.h"

#include <utility>
#include <vector>

#include "evaluator/QuillEvaluator.h"
#include "rtl/Exceptions.h"

namespace quill {

// -- Built-in functions ---------------------------------------------------------

const TBuiltin Builtins[18] = {
    {"SIN", 200, 1},    {"COS", 201, 1},   {"TG", 202, 1},     {"CTG", 203, 1},    {"SEC", 204, 1},
    {"COSEC", 205, 1},  {"ARCSIN", 207, 1}, {"ARCCOS", 208, 1}, {"ARCTG", 206, 1},  {"EXP", 224, 1},
    {"SQRT", 217, 1},   {"LN", 214, 1},    {"LOG10", 215, 1},  {"LOG2", 216, 1},   {"NEG", 199, 1},
    {"ABS", 209, 1},    {"PI", 222, 0},    {"SUM", 225, 2},
};

const TBuiltin* TEmitter::FindBuiltin(std::int32_t AOpcode) noexcept {
  for (const TBuiltin& builtin : Builtins)
    if (builtin.Code == AOpcode) return &builtin;
  return nullptr;
}

bool TEmitter::IsSupported(TOpType AOperator) noexcept {
  return AOperator == otAdd || AOperator == otSub || AOperator == otMul || AOperator == otDiv || AOperator == otPow;
}

// -- x87 instructions -------------------------------------------------------------
//                                bytes                    mnemonic
constexpr TInsn FaddP       = {{0xDE, 0xC1}, 2,             "faddp st(1), st"};
constexpr TInsn FsubrP      = {{0xDE, 0xE1}, 2,             "fsubrp st(1), st"};
constexpr TInsn FmulP       = {{0xDE, 0xC9}, 2,             "fmulp st(1), st"};
constexpr TInsn FdivrP      = {{0xDE, 0xF1}, 2,             "fdivrp st(1), st"};
constexpr TInsn Fchs        = {{0xD9, 0xE0}, 2,             "fchs"};
constexpr TInsn Fabs        = {{0xD9, 0xE1}, 2,             "fabs"};
constexpr TInsn Fsin        = {{0xD9, 0xFE}, 2,             "fsin"};
constexpr TInsn Fcos        = {{0xD9, 0xFF}, 2,             "fcos"};
constexpr TInsn Fptan       = {{0xD9, 0xF2}, 2,             "fptan"};
constexpr TInsn Fpatan      = {{0xD9, 0xF3}, 2,             "fpatan"};
constexpr TInsn Fsqrt       = {{0xD9, 0xFA}, 2,             "fsqrt"};
constexpr TInsn Fyl2x       = {{0xD9, 0xF1}, 2,             "fyl2x"};
constexpr TInsn Fld1        = {{0xD9, 0xE8}, 2,             "fld1"};
constexpr TInsn Fldz        = {{0xD9, 0xEE}, 2,             "fldz"};
constexpr TInsn Fldpi       = {{0xD9, 0xEB}, 2,             "fldpi"};
constexpr TInsn Fldln2      = {{0xD9, 0xED}, 2,             "fldln2"};
constexpr TInsn Fldlg2      = {{0xD9, 0xEC}, 2,             "fldlg2"};
constexpr TInsn Fldl2e      = {{0xD9, 0xEA}, 2,             "fldl2e"};
constexpr TInsn FxchSt1     = {{0xD9, 0xC9}, 2,             "fxch st(1)"};
constexpr TInsn FstSt1      = {{0xDD, 0xD1}, 2,             "fst st(1)"};
constexpr TInsn FstpSt0     = {{0xDD, 0xD8}, 2,             "fstp st(0)"};
constexpr TInsn FstpSt1     = {{0xDD, 0xD9}, 2,             "fstp st(1)"};
constexpr TInsn FldSt0      = {{0xD9, 0xC0}, 2,             "fld st(0)"};
constexpr TInsn FmulSt0St0  = {{0xD8, 0xC8}, 2,             "fmul st, st(0)"};
constexpr TInsn FaddSt0St0  = {{0xD8, 0xC0}, 2,             "fadd st, st(0)"};
constexpr TInsn FmulP1      = {{0xDE, 0xC9}, 2,             "fmulp st(1), st"};
constexpr TInsn FrndInt     = {{0xD9, 0xFC}, 2,             "frndint"};
constexpr TInsn FsubSt1St0  = {{0xDC, 0xE9}, 2,             "fsub st(1), st"};
constexpr TInsn F2xm1       = {{0xD9, 0xF0}, 2,             "f2xm1"};
constexpr TInsn Fscale      = {{0xD9, 0xFD}, 2,             "fscale"};
constexpr TInsn Fprem1      = {{0xD9, 0xF5}, 2,             "fprem1"};
constexpr TInsn Fxam        = {{0xD9, 0xE5}, 2,             "fxam"};
constexpr TInsn FnstswAx    = {{0xDF, 0xE0}, 2,             "fnstsw ax"};
constexpr TInsn TestAhC2    = {{0xF6, 0xC4, 0x04}, 3,       "test ah, 0x04"};      // C2
constexpr TInsn AndAhClass  = {{0x80, 0xE4, 0x47}, 3,       "and ah, 0x47"};       // C3 C2 C1 C0
constexpr TInsn CmpAhPlusInf  = {{0x80, 0xFC, 0x05}, 3,     "cmp ah, 0x05"};       // +infinity
constexpr TInsn CmpAhMinusInf = {{0x80, 0xFC, 0x07}, 3,     "cmp ah, 0x07"};       // -infinity

// -- Operators ----------------------------------------------------------------------
// ST0 holds the left operand, ST1 the right; the result replaces both.

void TEmitter::Operator(TOpType AOperator) {
  switch (AOperator) {
    case otAdd: Emit(FaddP); break;   // left + right
    case otSub: Emit(FsubrP); break;  // ST1 = ST0 - ST1: left - right
    case otMul: Emit(FmulP); break;   // left * right
    case otDiv: Emit(FdivrP); break;  // ST1 = ST0 / ST1: left / right
    case otPow: CallPower(); break;
    default: throw Exception("OPERATION NOT SUPPORTED");
  }
}

// -- Functions -----------------------------------------------------------------------
// ST0 holds the first argument, ST1 the second.

// FSIN, FCOS and FPTAN leave an operand of magnitude 2^63 or more unchanged and
// set C2. Then the argument is reduced modulo 2pi with FPREM1 (partial: repeat
// while C2 is set) and the instruction runs again on the remainder.
//
//   op
//   fnstsw ax / test ah, 4 / je done      in range: done
//   fldpi / fadd st, st(0) / fxch st(1)   ST0 = x, ST1 = 2pi
//   again: fprem1 / fnstsw ax / test ah, 4 / jne again
//   fstp st(1)                            drop 2pi
//   op
//   done:
void TEmitter::EmitReduced(const TInsn& AInsn) {
  constexpr TInsn JeDone     = {{0x74, 0x13}, 2, "je   done"};    // over the 19 bytes below
  constexpr TInsn JneAgain   = {{0x75, 0xF7}, 2, "jne  again"};   // back over 9 bytes
  Emit(AInsn);
  Emit(FnstswAx);
  Emit(TestAhC2);
  Emit(JeDone);
  Emit(Fldpi);
  Emit(FaddSt0St0);
  Emit(FxchSt1);
  Emit(Fprem1);  // again:
  Emit(FnstswAx);
  Emit(TestAhC2);
  Emit(JneAgain);
  Emit(FstpSt1);
  Emit(AInsn);
}

// e^x: t = x log2 e, split into the nearest integer n and f = t - n, then
// (2^f - 1 + 1) scaled by 2^n. Infinities are answered first, because t - n
// would be inf - inf: e^+inf = +inf, e^-inf = +0.
static void EmitExp(TCode& ACode) {
  constexpr TInsn JeDone     = {{0x74, 0x21}, 2, "je   done"};    // over 33 bytes
  constexpr TInsn JneFinite  = {{0x75, 0x06}, 2, "jne  finite"};  // over 6 bytes
  constexpr TInsn JmpDone    = {{0xEB, 0x16}, 2, "jmp  done"};    // over 22 bytes
  for (const TInsn& insn : {Fxam, FnstswAx, AndAhClass, CmpAhPlusInf, JeDone, CmpAhMinusInf, JneFinite,
                            FstpSt0, Fldz, JmpDone,
                            // finite:
                            Fldl2e, FmulP1, FldSt0, FrndInt, FsubSt1St0, FxchSt1, F2xm1, Fld1, FaddP, Fscale,
                            FstpSt1})
    ACode.AddInsn(insn);
  // done:
}

void TEmitter::Function(std::int32_t AOpcode) {
  switch (AOpcode) {
    case 199: Emit(Fchs); break;                                         // NEG    -x
    case 200: EmitReduced(Fsin); break;                                  // SIN
    case 201: EmitReduced(Fcos); break;                                  // COS
    case 202: EmitReduced(Fptan); Emit(FstpSt0); break;                  // TG     drop the 1.0 above tan x
    case 203: EmitReduced(Fptan); Emit(FdivrP); break;                   // CTG    1 / tan x
    case 204: EmitReduced(Fcos); Emit(Fld1); Emit(FdivrP); break;        // SEC    1 / cos x
    case 205: EmitReduced(Fsin); Emit(Fld1); Emit(FdivrP); break;        // COSEC  1 / sin x
    case 206: Emit(Fld1); Emit(Fpatan); break;                           // ARCTG  atan(x / 1)
    case 207:                                                            // ARCSIN angle of (sqrt(1 - x^2), x)
      for (const TInsn& insn : {FstSt1, FmulSt0St0, Fld1, FsubrP, Fsqrt, Fpatan}) Emit(insn);
      break;
    case 208:                                                            // ARCCOS angle of (x, sqrt(1 - x^2))
      for (const TInsn& insn : {FstSt1, FmulSt0St0, Fld1, FsubrP, Fsqrt, FxchSt1, Fpatan}) Emit(insn);
      break;
    case 209: Emit(Fabs); break;                                         // ABS
    case 214: Emit(Fldln2); Emit(FxchSt1); Emit(Fyl2x); break;           // LN     ln 2 * log2 x
    case 215: Emit(Fldlg2); Emit(FxchSt1); Emit(Fyl2x); break;           // LOG10  log10 2 * log2 x
    case 216: Emit(Fld1); Emit(FxchSt1); Emit(Fyl2x); break;             // LOG2   1 * log2 x
    case 217: Emit(Fsqrt); break;                                        // SQRT
    case 222: Emit(Fldpi); break;                                        // PI
    case 224: EmitExp(FCode); break;                                     // EXP
    case 225: Emit(FaddP); break;                                        // SUM    x + y
    default: throw Exception("UNSUPPORTED FUNCTION");
  }
}

void TEmitter::LoadZero() { Emit(Fldz); }

// -- Build ---------------------------------------------------------------------------

// Whether a variable followed by AItem may stay in ST0: the next entry takes it
// as its last operand.
static bool TakesOperandInST0(const TStackItem& AItem) noexcept {
  return AItem.ItemType == siOperation || (AItem.ItemType == siFunction && AItem.ParamCount >= 1);
}

// The list must leave exactly one value and each entry must find its operands;
// a routine built from any other list would return with values left on the
// processor stack, or take its return address for one. The same walk collects
// the Address fields of the host functions called, in list order, into ACalls:
// a long list is read from memory once for both.
static void CheckCommandList(const TCommandList& ACommands, std::vector<const void*>& ACalls) {
  int depth = 0;
  for (int i = 0; i < ACommands.Count(); ++i) {
    const TStackItem& item = *ACommands.GetUnchecked(i);
    int pops = 0;
    switch (item.ItemType) {
      case siConst:
      case siVariable: break;
      case siOperation: pops = 2; break;
      case siFunction: {
        const TBuiltin* builtin = TEmitter::FindBuiltin(static_cast<std::int32_t>(item.Operand));
        if (builtin && builtin->ParamCount != item.ParamCount) throw Exception("INVALID COMMAND LIST");
        pops = item.ParamCount;
        break;
      }
      case siExternalFunction:
        pops = item.ParamCount;
        ACalls.push_back(reinterpret_cast<const void*>(item.Operand));
        break;
      default: throw Exception("INVALID COMMAND LIST");
    }
    if (depth < pops) throw Exception("INVALID COMMAND LIST");
    depth += 1 - pops;
  }
  if (ACommands.Count() > 0 && depth != 1) throw Exception("INVALID COMMAND LIST");
}

// The x87 routine: one template per entry, then the peephole pass.
static void WriteX87Routine(const TCommandList& ACommands, TCode& ACode) {
  TEmitter emit(ACode);
  const int count = ACommands.Count();
  bool inRegister = false;  // the last value is in ST0 rather than on the processor stack

  emit.Prologue();
  if (count == 0) emit.LoadZero();
  for (int i = 0; i < count; ++i) {
    const TStackItem& item = *ACommands.GetUnchecked(i);
    switch (item.ItemType) {
      case siConst:
        emit.PushConst(item.Value);
        break;
      case siVariable:
        emit.LoadVariable(item.Operand);
        inRegister = i + 1 < count && TakesOperandInST0(*ACommands.GetUnchecked(i + 1));
        if (!inRegister) emit.PushResult();
        break;
      case siOperation:
        if (!TEmitter::IsSupported(item.OpType)) throw Exception("OPERATION NOT SUPPORTED");
        if (!inRegister) emit.Fetch();  // the right operand
        emit.Fetch();                   // the left operand; the right is now in ST1
        inRegister = false;
        emit.Operator(item.OpType);
        emit.PushResult();
        break;
      case siFunction:
        if (!TEmitter::FindBuiltin(static_cast<std::int32_t>(item.Operand))) throw Exception("UNSUPPORTED FUNCTION");
        for (int k = 0; k < item.ParamCount; ++k)
          if (k > 0 || !inRegister) emit.Fetch();
        inRegister = false;
        emit.Function(static_cast<std::int32_t>(item.Operand));
        emit.PushResult();
        break;
      case siExternalFunction:
        emit.CallExternal(item.Operand, item.ParamCount);
        emit.PushResult();
        break;
    }
  }
  if (count > 0) emit.Fetch();  // the epilogue: the one remaining value into ST0
  emit.Return();
  ACode.Optimize();
}

void TQuillEvaluator::Build() {
  CheckNotEvaluating();
  DropRoutine();  // the buffer is rewritten from here on: the old routine is gone
  std::vector<const void*> calls;
  CheckCommandList(*FCommands, calls);
  FCode->Rewind();
#if defined(__x86_64__)
  if (FCodeModel == cmNative)
    WriteNativeRoutine(*FCommands, *FCode);
  else
#endif
    WriteX87Routine(*FCommands, *FCode);
  FCode->Seal();
  AnnounceRoutine(FCode->Entry(), static_cast<std::size_t>(FCode->Size()), FFormula);
  // The Address fields the routine calls through, so that deleting one of
  // those functions can take the routine with it.
  FRoutineCalls = std::move(calls);
  FEntry = reinterpret_cast<TRoutine>(const_cast<std::uint8_t*>(FCode->Entry()));
  FDirectEntry = FRoutineCalls.empty() ? FEntry : nullptr;
  // The batch routine waits for the first EvaluateBatch: most hosts never
  // ask for one, and writing it would double the cost of every compile.
  FBatchPending = FCodeModel == cmNative;
}

#if defined(__x86_64__)
// The batch routine of the native model, where the formula can be computed
// lane-parallel.
void TQuillEvaluator::BuildBatch() {
  FBatchPending = false;
  if (!FBatchCode) FBatchCode = std::make_unique<TCode>();
  FBatchCode->Rewind();
  FBatchLanes = WriteBatchRoutine(*FCommands, *FBatchCode);
  if (FBatchLanes == 0) return;
  FBatchCode->Seal();
  AnnounceRoutine(FBatchCode->Entry(), static_cast<std::size_t>(FBatchCode->Size()), FFormula, " [batch]");
  FBatch = reinterpret_cast<TBatchRoutine>(const_cast<std::uint8_t*>(FBatchCode->Entry()));
}
#endif

void TQuillEvaluator::DropRoutine() noexcept {
  FEntry = nullptr;
  FDirectEntry = nullptr;
  FBatch = nullptr;
  FBatchPending = false;
  FRoutineCalls.clear();
}

}  // namespace quill
