// The x87 model of the x86 targets: the command list turned into a routine,
// one x87 template per entry. This file holds the walk and the x87 templates
// of the operators and built-in functions, which encode alike on both
// targets; the templates that touch the processor stack, memory and calls are
// in the processor's own folder (i386/, x86_64/). Other targets build without
// it (CMakeLists.txt).
#include "backend/x87/CodeGen.h"

#include <array>
#include <cmath>
#include <cstring>

#include "backend/x87/LibraryEntries.h"
#include "quill/Exceptions.h"

namespace quill {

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
constexpr TInsn FrndInt     = {{0xD9, 0xFC}, 2,             "frndint"};
constexpr TInsn FsubSt1St0  = {{0xDC, 0xE9}, 2,             "fsub st(1), st"};
constexpr TInsn F2xm1       = {{0xD9, 0xF0}, 2,             "f2xm1"};
constexpr TInsn Fscale      = {{0xD9, 0xFD}, 2,             "fscale"};
constexpr TInsn Fprem1      = {{0xD9, 0xF5}, 2,             "fprem1"};
constexpr TInsn Fxam        = {{0xD9, 0xE5}, 2,             "fxam"};
constexpr TInsn Fprem       = {{0xD9, 0xF8}, 2,             "fprem"};
constexpr TInsn FsubP       = {{0xDE, 0xE9}, 2,             "fsubp st(1), st"};
constexpr TInsn Fucompp     = {{0xDA, 0xE9}, 2,             "fucompp"};
constexpr TInsn FucomSt0    = {{0xDD, 0xE0}, 2,             "fucom st(0)"};
constexpr TInsn FucomSt1    = {{0xDD, 0xE1}, 2,             "fucom st(1)"};
constexpr TInsn FnstswAx    = {{0xDF, 0xE0}, 2,             "fnstsw ax"};
constexpr TInsn TestAhC2    = {{0xF6, 0xC4, 0x04}, 3,       "test ah, 0x04"};      // C2
// After a comparison of ST0 with ST1: C3 C2 C0 are 000 for >, 001 for <, 100
// for =, 111 for unordered (a NaN).
constexpr TInsn TestAhAbove   = {{0xF6, 0xC4, 0x45}, 3,     "test ah, 0x45"};      // zero: ST0 > ST1
constexpr TInsn TestAhNotBelow = {{0xF6, 0xC4, 0x05}, 3,    "test ah, 0x05"};      // zero: ST0 >= ST1
constexpr TInsn AndAhOrder    = {{0x80, 0xE4, 0x45}, 3,     "and ah, 0x45"};       // C3 C2 C0
constexpr TInsn CmpAhEqual    = {{0x80, 0xFC, 0x40}, 3,     "cmp ah, 0x40"};       // ST0 = ST1
constexpr TInsn CmpAhBelow    = {{0x80, 0xFC, 0x01}, 3,     "cmp ah, 0x01"};       // ST0 < ST1
constexpr TInsn TestAhSign    = {{0xF6, 0xC4, 0x02}, 3,     "test ah, 0x02"};      // C1 after fxam: negative
constexpr TInsn AndAhClass  = {{0x80, 0xE4, 0x47}, 3,       "and ah, 0x47"};       // C3 C2 C1 C0
constexpr TInsn CmpAhPlusInf  = {{0x80, 0xFC, 0x05}, 3,     "cmp ah, 0x05"};       // +infinity
constexpr TInsn CmpAhMinusInf = {{0x80, 0xFC, 0x07}, 3,     "cmp ah, 0x07"};       // -infinity
// Short jumps: the second byte is the displacement, filled in from a label.
constexpr TInsn JeShort     = {{0x74, 0x00}, 2,             "je   "};
constexpr TInsn JneShort    = {{0x75, 0x00}, 2,             "jne  "};
constexpr TInsn JmpShort    = {{0xEB, 0x00}, 2,             "jmp  "};
// Near jumps, over code of any length: a rel32 follows, filled in from a label.
constexpr TInsn JeNear      = {{0x0F, 0x84}, 2,             "je   "};
constexpr TInsn JneNear     = {{0x0F, 0x85}, 2,             "jne  "};
constexpr TInsn JmpNear     = {{0xE9}, 1,                   "jmp  "};

// -- Operators ----------------------------------------------------------------------
// ST0 holds the left operand, ST1 the right; the result replaces both.

void TEmitter::Operator(TOpType AOperator) {
  switch (AOperator) {
    case otAdd: Emit(FaddP); break;   // left + right
    case otSub: Emit(FsubrP); break;  // ST1 = ST0 - ST1: left - right
    case otMul: Emit(FmulP); break;   // left * right
    case otDiv: Emit(FdivrP); break;  // ST1 = ST0 / ST1: left / right
    case otPow: CallPower(); break;
    case otMod: EmitRemainder(); break;
    case otLess: case otLessEqual: case otGreater: case otGreaterEqual: case otEqual: case otNotEqual:
      Compare(AOperator);
      break;
    default: throw Exception("OPERATION NOT SUPPORTED");
  }
}

// A comparison gives exactly 1.0 or 0.0, false with a NaN but for "!=".
// FUCOMPP compares ST0 with ST1 and pops both; it raises no invalid operation
// for a quiet NaN. "<" and "<=" exchange the operands first, so that every
// ordered test is one TEST of C3 C2 C0.
void TEmitter::Compare(TOpType AComparison) {
  CompareFlags(AComparison);
  EmitTruth(AComparison == otNotEqual ? JneShort : JeShort);
}

// ZF set where the comparison holds ("!=": where it does not); both operands
// are taken.
void TEmitter::CompareFlags(TOpType AComparison) {
  if (AComparison == otLess || AComparison == otLessEqual) Emit(FxchSt1);
  EmitAll({Fucompp, FnstswAx});
  switch (AComparison) {
    case otLess: case otGreater: Emit(TestAhAbove); break;
    case otLessEqual: case otGreaterEqual: Emit(TestAhNotBelow); break;
    default: EmitAll({AndAhOrder, CmpAhEqual}); break;
  }
}

//   jcc  true
//   fldz / jmp done
//   true: fld1
//   done:
void TEmitter::EmitTruth(const TInsn& AJumpIfTrue) {
  const TLabel isTrue = FAsm.NewLabel(), done = FAsm.NewLabel();
  FAsm.ShortJump(AJumpIfTrue, isTrue);
  Emit(Fldz);
  FAsm.ShortJump(JmpShort, done);
  FAsm.Bind(isTrue);
  Emit(Fld1);
  FAsm.Bind(done);
}

// ZF set where ST0 is zero of either sign; a NaN is not zero (C3 C2 C0 =
// 111), as C++ has it. ST0 is taken.
void TEmitter::EmitIsZero() { EmitAll({Fldz, Fucompp, FnstswAx, AndAhOrder, CmpAhEqual}); }

// "%" as std::fmod: FPREM's remainder has the dividend's sign and is exact;
// it reduces the exponent by at most 63 per round, so repeat while C2 is set.
// A zero divisor or an infinite dividend gives NaN, an infinite divisor the
// dividend.
//
//   again: fprem / fnstsw ax / test ah, 4 / jne again
//   fstp st(1)                              drop the divisor
void TEmitter::EmitRemainder() {
  const TLabel again = FAsm.NewLabel();
  FAsm.Bind(again);
  EmitAll({Fprem, FnstswAx, TestAhC2});
  FAsm.ShortJump(JneShort, again);
  Emit(FstpSt1);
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
//
// Its jumps stay inside it, so its bytes are the same wherever it stands:
// the assembler writes each of the three once, and later routines copy the
// bytes, as they do push-result and fetch. A routine written with a listing
// goes through the assembler, to list each instruction.
void TEmitter::EmitReduced(const TInsn& AInsn) {
  if (FAsm.IsListing()) return WriteReduced(AInsn);
  static constexpr const TInsn* Reducible[] = {&Fsin, &Fcos, &Fptan};
  struct TBlock {
    std::uint8_t Bytes[32];
    std::int32_t Length;
  };
  static const auto blocks = [] {
    std::array<TBlock, std::size(Reducible)> written{};
    for (std::size_t i = 0; i < written.size(); ++i) {
      TCode code;
      TEmitter emit(code);
      emit.WriteReduced(*Reducible[i]);
      if (code.Size() > static_cast<std::int32_t>(sizeof written[i].Bytes)) throw Exception("TEMPLATE TOO LONG");
      written[i].Length = code.Size();
      std::memcpy(written[i].Bytes, code.Buffer(), static_cast<std::size_t>(code.Size()));
    }
    return written;
  }();
  for (std::size_t i = 0; i < blocks.size(); ++i)
    if (Reducible[i] == &AInsn) return FCode.AddBytes(blocks[i].Bytes, blocks[i].Length);
  WriteReduced(AInsn);
}

void TEmitter::WriteReduced(const TInsn& AInsn) {
  const TLabel again = FAsm.NewLabel(), done = FAsm.NewLabel();
  Emit(AInsn);
  Emit(FnstswAx);
  Emit(TestAhC2);
  FAsm.ShortJump(JeShort, done);
  Emit(Fldpi);
  Emit(FaddSt0St0);
  Emit(FxchSt1);
  FAsm.Bind(again);
  Emit(Fprem1);
  Emit(FnstswAx);
  Emit(TestAhC2);
  FAsm.ShortJump(JneShort, again);
  Emit(FstpSt1);
  Emit(AInsn);
  FAsm.Bind(done);
}

// e^x: t = x log2 e, split into the nearest integer n and f = t - n, then
// (2^f - 1 + 1) scaled by 2^n. Infinities are answered first, because t - n
// would be inf - inf: e^+inf = +inf, e^-inf = +0. 2^x (not ANatural) is the
// same without the factor log2 e.
void TEmitter::EmitExp(bool ANatural) {
  const TLabel finite = FAsm.NewLabel(), done = FAsm.NewLabel();
  EmitAll({Fxam, FnstswAx, AndAhClass, CmpAhPlusInf});
  FAsm.ShortJump(JeShort, done);
  Emit(CmpAhMinusInf);
  FAsm.ShortJump(JneShort, finite);
  EmitAll({FstpSt0, Fldz});
  FAsm.ShortJump(JmpShort, done);
  FAsm.Bind(finite);
  if (ANatural) EmitAll({Fldl2e, FmulP});
  EmitAll({FldSt0, FrndInt, FsubSt1St0, FxchSt1, F2xm1, Fld1, FaddP, Fscale, FstpSt1});
  FAsm.Bind(done);
}

// MIN and MAX as NumPy's minimum and maximum: the first argument (ST0) where
// it is below (MIN) or above (MAX) the second, or is NaN; else the second.
// The result is one of the arguments, exactly.
//
//   fucom st(1) / fnstsw ax               x ? y
//   MIN: and ah, 0x45 / cmp ah, 1 / je keep    x < y
//   MAX: test ah, 0x45 / je keep               x > y
//   fucom st(0) / fnstsw ax / test ah, 4 / jne keep    x is NaN
//   fxch st(1)                            y
//   keep: fstp st(1)
void TEmitter::EmitKeepFirst(bool AMax) {
  const TLabel keep = FAsm.NewLabel();
  EmitAll({FucomSt1, FnstswAx});
  if (AMax) {
    Emit(TestAhAbove);
  } else {
    EmitAll({AndAhOrder, CmpAhBelow});
  }
  FAsm.ShortJump(JeShort, keep);
  EmitAll({FucomSt0, FnstswAx, TestAhC2});
  FAsm.ShortJump(JneShort, keep);
  Emit(FxchSt1);
  FAsm.Bind(keep);
  Emit(FstpSt1);
}

// floor x exactly, whatever the caller's rounding mode (the routine leaves
// the control word alone): FRNDINT gives x itself or an integer next to it,
// floor x or ceil x; one above x is lowered by 1, which is exact, as the
// integer is below 2^53 wherever x has a fraction. NaN, infinities and
// zeros come through unchanged.
//
//   fld st(0) / frndint                   r, x
//   fucom st(1) / fnstsw ax / fstp st(1)  r
//   test ah, 0x45 / jne done              r > x: r - 1
//   fld1 / fsubp st(1), st
//   done:
void TEmitter::EmitFloor() {
  const TLabel done = FAsm.NewLabel();
  EmitAll({FldSt0, FrndInt, FucomSt1, FnstswAx, FstpSt1, TestAhAbove});
  FAsm.ShortJump(JneShort, done);
  EmitAll({Fld1, FsubP});
  FAsm.Bind(done);
}

// ST0 takes the sign of x in ST1, and x is dropped (FXAM's C1 is the sign,
// of a zero and a NaN too).
//
//   fxch st(1) / fxam / fnstsw ax / fstp st(0)
//   test ah, 2 / je done / fchs
//   done:
void TEmitter::EmitSignOfSecond() {
  const TLabel done = FAsm.NewLabel();
  EmitAll({FxchSt1, Fxam, FnstswAx, FstpSt0, TestAhSign});
  FAsm.ShortJump(JeShort, done);
  Emit(Fchs);
  FAsm.Bind(done);
}

// round x, half away from zero: f = floor |x|, plus 1 where |x| - f (exact)
// is at least 1/2, then the sign of x. Adding 1/2 first would round in the
// caller's precision. For an infinite x, |x| - f is NaN: f stays.
//
//   fld st(0) / fabs / fld st(0) / floor   f, a, x       a = |x|
//   fsub st(1), st / fxch st(1)            d, f, x       d = a - f
//   fadd st, st(0) / fld1 / fxch st(1)     2d, 1, f, x
//   fucompp / fnstsw ax / test ah, 5 / jne done     2d >= 1: f + 1
//   fld1 / faddp st(1), st
//   done: the sign of x
void TEmitter::EmitRound() {
  const TLabel done = FAsm.NewLabel();
  EmitAll({FldSt0, Fabs, FldSt0});
  EmitFloor();
  EmitAll({FsubSt1St0, FxchSt1, FaddSt0St0, Fld1, FxchSt1, Fucompp, FnstswAx, TestAhNotBelow});
  FAsm.ShortJump(JneShort, done);
  EmitAll({Fld1, FaddP});
  FAsm.Bind(done);
  EmitSignOfSecond();
}

void TEmitter::Unsupported() { throw Exception("UNSUPPORTED FUNCTION"); }

// -- Conditions ------------------------------------------------------------------------
// Both ways reach the meeting point with the chosen value in ST0 and the same
// values waiting on the processor stack; only then does it go onto the
// processor stack. So no store-and-reload pair spans a label: the peephole
// pass deletes the pair before each jump and the one after the meeting point
// (the value stays in ST0 on both ways), and keeps every jump's target.
//
//   If:     fetch / fldz / fucompp / fnstsw ax / and ah, 0x45 / cmp ah, 0x40
//           je   second                  the condition is 0
//           (after a comparison: its own flags, and jne second)
//           ...the first value...
//   Else:   fetch / jmp meet
//           second: ...the second value...
//   EndIf:  fetch / meet: push-result

void TEmitter::If() {
  const TCondition condition{FAsm.NewLabel(), FAsm.NewLabel()};
  FConditions.push_back(condition);
  Fetch();
  EmitIsZero();
  FAsm.NearJump(JeNear, condition.Second);
}

// A comparison (ST0 left, ST1 right) that the condition takes at once: the
// jump goes on its flags, without forming 1.0 or 0.0. A NaN takes the second
// value but for "!=", as the comparison gives 0.
void TEmitter::IfComparison(TOpType AComparison) {
  const TCondition condition{FAsm.NewLabel(), FAsm.NewLabel()};
  FConditions.push_back(condition);
  CompareFlags(AComparison);
  FAsm.NearJump(AComparison == otNotEqual ? JeNear : JneNear, condition.Second);
}

void TEmitter::Else() {
  const TCondition& condition = FConditions.back();
  Fetch();
  FAsm.NearJump(JmpNear, condition.Meet);
  FAsm.Bind(condition.Second);
}

void TEmitter::EndIf() {
  Fetch();
  FAsm.Bind(FConditions.back().Meet);
  FConditions.pop_back();
  PushResult();
}

// The template of each built-in is its row's x87 column (symbols/Builtins.h):
// TG drops the 1.0 that FPTAN leaves above tan x, CTG, SEC and COSEC divide 1
// by it, ARCSIN and ARCCOS take the angle of (sqrt(1 - x^2), x) or the other
// way round, LN, LOG10 and LOG2 scale log2 x.
void TEmitter::Function(std::int32_t AOpcode) {
  switch (AOpcode) {
#define QUILL_X87_TEMPLATE(Id, Name, Code, Arity, X87, Library, Reciprocal) \
  case fn##Id:                                                              \
    X87;                                                                    \
    return;
    QUILL_BUILTINS(QUILL_X87_TEMPLATE)
    QUILL_EXTENDED_BUILTINS(QUILL_X87_TEMPLATE)
#undef QUILL_X87_TEMPLATE
  }
  throw Exception("UNSUPPORTED FUNCTION");
}

void TEmitter::LoadZero() { Emit(Fldz); }

// Written by the templates themselves, once, so the pattern is never a second
// copy of their encodings.
std::string_view TEmitter::PeepholePattern() {
  static const std::string pattern = [] {
    TCode code;
    TEmitter emit(code);
    emit.PushResult();
    emit.Fetch();
    return std::string(reinterpret_cast<const char*>(code.Buffer()), static_cast<std::size_t>(code.Size()));
  }();
  return pattern;
}

// -- Build ---------------------------------------------------------------------------

// Whether a variable followed by AItem may stay in ST0: the next entry takes it
// as its last operand.
static bool TakesOperandInST0(const TStackItem& AItem) noexcept {
  return AItem.ItemType == siOperation || (AItem.ItemType == siFunction && AItem.ParamCount >= 1);
}

static bool IsComparison(TOpType AOperator) noexcept { return AOperator >= otLess && AOperator <= otNotEqual; }

// One template per entry, then the peephole pass. A result that the next
// entry fetches at once stays in ST0: the push-result and fetch between them,
// the pair the pass would delete, are not written at all, so a long routine is
// written at its final size. The pass still deletes the pairs that other
// templates form.
std::size_t WriteX87Routine(const TCommandList& ACommands, const TCellAddresses& ACells, TCode& ACode,
                            std::string* AListing) {
  TEmitter emit(ACode, ACells, AListing != nullptr);
  const int count = ACommands.Count();
  bool inRegister = false;  // the last value is in ST0 rather than on the processor stack
  bool pushPending = false;  // the last value is in ST0 and its push-result is not yet written
  const auto pushResult = [&] { pushPending = true; };
  const auto writePending = [&] {
    if (pushPending) emit.PushResult();
    pushPending = false;
  };
  const auto fetch = [&] {
    if (pushPending) {
      emit.KeepInST0();
      pushPending = false;
    } else {
      emit.Fetch();
    }
  };

  emit.Prologue();
  if (count == 0) emit.LoadZero();
  for (int i = 0; i < count; ++i) {
    const TStackItem& item = *ACommands.GetUnchecked(i);
    // The extended language's conditions; the analysis found them nested.
    if (item.ItemType >= siIf) {
      writePending();
      if (item.ItemType == siIf) emit.If();
      if (item.ItemType == siElse) emit.Else();
      if (item.ItemType == siEndIf) emit.EndIf();
      continue;
    }
    switch (item.ItemType) {
      case siConst:
        writePending();
        emit.PushConst(item.Value);
        break;
      case siVariable:
        writePending();
        emit.LoadVariable(item.Operand);
        inRegister = i + 1 < count && TakesOperandInST0(*ACommands.GetUnchecked(i + 1));
        if (!inRegister) pushResult();
        break;
      case siOperation:
        if (!inRegister) fetch();  // the right operand
        emit.Fetch();              // the left operand; the right is now in ST1
        inRegister = false;
        if (IsComparison(item.OpType) && i + 1 < count && ACommands.GetUnchecked(i + 1)->ItemType == siIf) {
          emit.IfComparison(item.OpType);
          ++i;  // the IF is written
          break;
        }
        emit.Operator(item.OpType);
        pushResult();
        break;
      case siFunction:
        for (int k = 0; k < item.ParamCount; ++k)
          if (k > 0 || !inRegister) fetch();
        writePending();  // a built-in without arguments
        inRegister = false;
        emit.Function(static_cast<std::int32_t>(item.Operand));
        pushResult();
        break;
      case siExternalFunction:
        writePending();
        emit.CallExternal(item.Operand, item.ParamCount);
        pushResult();
        break;
    }
  }
  if (count > 0) fetch();  // the epilogue: the one remaining value into ST0
  emit.Return();
  emit.Optimize();
  if (AListing) *AListing = emit.Listing();
  return emit.StackUse();
}

}  // namespace quill
