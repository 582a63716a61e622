// The one walk over a command list that the code writers of the native and
// the portable model share: what each command means, what is folded, which
// powers are multiplied out and which built-ins are computed in line. A
// writer supplies only how a value is kept and an operation emitted, as
// hooks of TCommandWalker (below); the walk is a template, so a hook costs
// no virtual call and no allocation per command.
#pragma once

#include <cmath>
#include <cstdint>

#include "backend/Analysis.h"
#include "backend/FloatPower.h"
#include "backend/LibraryCalls.h"
#include "quill/Exceptions.h"
#include "symbols/Builtins.h"
#include "symbols/CommandList.h"

namespace quill {

// The operations computed in line, each with the C++ expression that computes
// it on doubles A and B. Folding computes the expression while the code is
// written, the portable interpreter while it runs, and the native writers emit
// the instruction that computes it, so a constant folded gives what the
// formula computes at run time, bit for bit. A unary row's name is also its
// built-in's (fnNeg, fnAbs, fnSqrt). Each row is _(Op, Expression, AExtra):
// AExtra passes through, for a user that makes several entries of a row.
#define QUILL_INLINE_BINARIES(_, AExtra) _(Add, A + B, AExtra) _(Sub, A - B, AExtra) _(Mul, A * B, AExtra) _(Div, A / B, AExtra)
#define QUILL_INLINE_UNARIES(_, AExtra) _(Neg, -A, AExtra) _(Abs, std::fabs(A), AExtra) _(Sqrt, std::sqrt(A), AExtra)

// The extended language's operations of two values, as the C++ expression
// they are bit for bit: the comparisons (1 or 0; false with a NaN but for
// !=), "%" as std::fmod, MIN and MAX as NumPy's minimum and maximum (a NaN
// argument gives it back), and the functions of two arguments.
#define QUILL_EXTENDED_BINARIES(_, AExtra)                                                                    \
  _(Less, A < B ? 1.0 : 0.0, AExtra) _(LessEqual, A <= B ? 1.0 : 0.0, AExtra)                              \
  _(Greater, A > B ? 1.0 : 0.0, AExtra) _(GreaterEqual, A >= B ? 1.0 : 0.0, AExtra)                        \
  _(Equal, A == B ? 1.0 : 0.0, AExtra) _(NotEqual, A != B ? 1.0 : 0.0, AExtra)                             \
  _(Mod, std::fmod(A, B), AExtra) _(Min, A < B || A != A ? A : B, AExtra) _(Max, A > B || A != A ? A : B, AExtra) \
  _(Atan2, std::atan2(A, B), AExtra) _(PowFunction, std::pow(A, B), AExtra) _(Hypot, std::hypot(A, B), AExtra)

// The extended operations: exLess... exHypot.
enum TExtendedOp : std::uint8_t {
#define QUILL_EXTENDED_ENUM(Op, Expression, AExtra) ex##Op,
  QUILL_EXTENDED_BINARIES(QUILL_EXTENDED_ENUM, )
#undef QUILL_EXTENDED_ENUM
  exCount
};

// The arithmetic computed in line: arAdd... arDiv, then arNeg... arSqrt.
enum TArith : std::uint8_t {
#define QUILL_ARITH_ENUM(Op, Expression, AExtra) ar##Op,
  QUILL_INLINE_BINARIES(QUILL_ARITH_ENUM, ) QUILL_INLINE_UNARIES(QUILL_ARITH_ENUM, )
#undef QUILL_ARITH_ENUM
  arCount
};
constexpr TArith arFirstUnary = arNeg;  // the binary operations come first
inline constexpr bool IsUnary(TArith AOp) { return AOp >= arFirstUnary; }

// Each operation as a type: TAdd::Do(A, B), TNeg::Do(A)...
#define QUILL_ARITH_BINARY_TYPE(Op, Expression, AExtra) \
  struct T##Op {                                 \
    static double Do(double A, double B) { return Expression; } \
  };
#define QUILL_ARITH_UNARY_TYPE(Op, Expression, AExtra) \
  struct T##Op {                                \
    static double Do(double A) { return Expression; } \
  };
QUILL_INLINE_BINARIES(QUILL_ARITH_BINARY_TYPE, )
QUILL_INLINE_UNARIES(QUILL_ARITH_UNARY_TYPE, )
QUILL_EXTENDED_BINARIES(QUILL_ARITH_BINARY_TYPE, )
#undef QUILL_ARITH_BINARY_TYPE
#undef QUILL_ARITH_UNARY_TYPE

// AOp on constants, as the formula computes it at run time.
inline double Fold(TArith AOp, double A, double B) {
  switch (AOp) {
#define QUILL_ARITH_FOLD(Op, Expression, AExtra) \
  case ar##Op: return T##Op::Do(A, B);
    QUILL_INLINE_BINARIES(QUILL_ARITH_FOLD, )
#undef QUILL_ARITH_FOLD
#define QUILL_ARITH_FOLD(Op, Expression, AExtra) \
  case ar##Op: return T##Op::Do(A);
    QUILL_INLINE_UNARIES(QUILL_ARITH_FOLD, )
#undef QUILL_ARITH_FOLD
    case arCount: break;
  }
  return 0.0;
}

// An extended operation on constants, as the formula computes it at run time.
inline double FoldExtended(TExtendedOp AOp, double A, double B) {
  switch (AOp) {
#define QUILL_EXTENDED_FOLD(Op, Expression, AExtra) \
  case ex##Op: return T##Op::Do(A, B);
    QUILL_EXTENDED_BINARIES(QUILL_EXTENDED_FOLD, )
#undef QUILL_EXTENDED_FOLD
    case exCount: break;
  }
  return 0.0;
}

// The extended operation of a comparison or of "%"; exCount for the others.
constexpr TExtendedOp ExtendedOpOf(TOpType AOp) {
  switch (AOp) {
    case otMod: return exMod;
    case otLess: return exLess;
    case otLessEqual: return exLessEqual;
    case otGreater: return exGreater;
    case otGreaterEqual: return exGreaterEqual;
    case otEqual: return exEqual;
    case otNotEqual: return exNotEqual;
    default: return exCount;
  }
}

// x^n multiplied out, as both models compute it (n a small nonzero integer):
// square and multiply by the base from the bit below the highest down, then
// the reciprocal for a negative n; +0 added to an odd positive power turns the
// product of -0s into the +0 of the power routine. ASteps computes or emits
// each step: Square(), MultiplyByBase(), Reciprocal(), AddPositiveZero().
template <class TSteps>
inline void MultiplyOut(int AExponent, TSteps& ASteps) {
  const unsigned magnitude = AExponent < 0 ? 0u - static_cast<unsigned>(AExponent) : static_cast<unsigned>(AExponent);
  for (int bit = 30 - __builtin_clz(magnitude); bit >= 0; --bit) {
    ASteps.Square();
    if (magnitude & (1u << bit)) ASteps.MultiplyByBase();
  }
  if (AExponent < 0) {
    ASteps.Reciprocal();
  } else if (magnitude & 1u) {
    ASteps.AddPositiveZero();
  }
}

// The walk. TEmitter derives from TCommandWalker<TEmitter> and keeps, for each
// waiting value of the postfix stack, where it is; it supplies:
//   bool   IsConstant(int ADepth), double ConstantAt(int ADepth)
//                                     a value not computed yet but known
//   void   PushConstant(int ADepth, double AValue)
//                                     the value at ADepth (the stack cut there) is a constant
//   void   PushVariable(int ADepth, std::intptr_t ACell)
//   void   Binary(TArith AOp, int ALeft)      ALeft := ALeft op ALeft + 1
//   void   Unary(TArith AOp, int ADepth)      ADepth := op ADepth
//   void   ExpandedPower(int ABase, int AExponent)
//                                     ABase := ABase ^ AExponent, multiplied out (AExponent != 0)
//   bool   GeneralPower(int ABase)    ABase := FloatPower(ABase, ABase + 1); false: not here
//   void   Library(int AIndex, const TLibraryCall& ACall, int ADepth)
//                                     ADepth := the library built-in of command AIndex
//   void   CallHost(std::intptr_t ACell, int AParamCount, int AFirst)
//                                     AFirst := the host function of the values from AFirst on
//   void   AfterCommand()             optional: between commands
// and, for the extended language (a writer without them refuses its lists
// before the walk: the defaults below are never reached):
//   void   Extended(TExtendedOp AOp, int ALeft)   ALeft := ALeft op ALeft + 1
//   void   If(int ADepth)             the condition at ADepth is taken; the first value follows
//   void   Else(int ADepth)           the first value is at ADepth; the second follows
//   void   EndIf(int ADepth)          the second value is at ADepth: the chosen one is there now
// No hook is called for an operation on constants: the walk folds it.
template <class TEmitter>
class TCommandWalker {
protected:
  // AExpandedDepths: a power is multiplied out only with its base below this
  // depth. False when a hook could not write a command.
  bool Walk(const TCommandList& ACommands, int AExpandedDepths) {
    FExpandedDepths = AExpandedDepths;
    FDepth = 0;
    for (int i = 0; i < ACommands.Count(); ++i) {
      const TStackItem& item = *ACommands.GetUnchecked(i);
      if (item.ItemType >= siIf) {
        if (item.ItemType == siIf) Self().If(--FDepth);
        if (item.ItemType == siElse) Self().Else(--FDepth);
        if (item.ItemType == siEndIf) Self().EndIf(FDepth - 1);
        Self().AfterCommand();
        continue;
      }
      switch (item.ItemType) {
        case siConst: Self().PushConstant(FDepth++, item.Value); break;
        case siVariable: Self().PushVariable(FDepth++, item.Operand); break;
        case siOperation:
          switch (item.OpType) {
            case otAdd: WalkBinary(arAdd); break;
            case otSub: WalkBinary(arSub); break;
            case otMul: WalkBinary(arMul); break;
            case otDiv: WalkBinary(arDiv); break;
            case otPow:
              if (!WalkPower()) return false;
              break;
            default:  // the analysis let only the extended operations through
              WalkExtended(ExtendedOpOf(item.OpType));
              break;
          }
          break;
        case siFunction: WalkFunction(i, static_cast<std::int32_t>(item.Operand)); break;
        case siExternalFunction:
          FDepth -= item.ParamCount;
          Self().CallHost(item.Operand, item.ParamCount, FDepth++);
          break;
      }
      Self().AfterCommand();
    }
    return true;
  }

  void AfterCommand() {}
  void Extended(TExtendedOp, int) { throw Exception("OPERATION NOT SUPPORTED"); }
  void If(int) { throw Exception("OPERATION NOT SUPPORTED"); }
  void Else(int) { throw Exception("OPERATION NOT SUPPORTED"); }
  void EndIf(int) { throw Exception("OPERATION NOT SUPPORTED"); }

private:
  TEmitter& Self() { return static_cast<TEmitter&>(*this); }

  void WalkBinary(TArith AOp) {
    const int left = --FDepth - 1;
    if (Self().IsConstant(left) && Self().IsConstant(left + 1))
      return Self().PushConstant(left, Fold(AOp, Self().ConstantAt(left), Self().ConstantAt(left + 1)));
    Self().Binary(AOp, left);
  }

  void WalkExtended(TExtendedOp AOp) {
    const int left = --FDepth - 1;
    if (Self().IsConstant(left) && Self().IsConstant(left + 1))
      return Self().PushConstant(left, FoldExtended(AOp, Self().ConstantAt(left), Self().ConstantAt(left + 1)));
    Self().Extended(AOp, left);
  }

  void WalkUnary(TArith AOp) {
    const int depth = FDepth - 1;
    if (Self().IsConstant(depth)) return Self().PushConstant(depth, Fold(AOp, Self().ConstantAt(depth), 0.0));
    Self().Unary(AOp, depth);
  }

  // x^n with a small integral constant n and a base within the expanded
  // depths is multiplied out (x^0 is 1 whatever x is); any other power is
  // FloatPower's.
  bool WalkPower() {
    const int base = --FDepth - 1;
    const int exponent = base + 1;
    if (Self().IsConstant(base) && Self().IsConstant(exponent)) {
      Self().PushConstant(base, FloatPowerValue(Self().ConstantAt(base), Self().ConstantAt(exponent)));
      return true;
    }
    if (Self().IsConstant(exponent) && IsExpandedPower(base, FExpandedDepths, Self().ConstantAt(exponent))) {
      const auto n = static_cast<int>(Self().ConstantAt(exponent));
      if (n == 0) {
        Self().PushConstant(base, 1.0);
      } else {
        Self().ExpandedPower(base, n);
      }
      return true;
    }
    return Self().GeneralPower(base);
  }

  // The built-ins computed in line, and the library calls; the analysis let
  // only built-ins through.
  void WalkFunction(int AIndex, std::int32_t AOpcode) {
    switch (AOpcode) {
#define QUILL_INLINE_CASE(Op, Expression, AExtra) \
  case fn##Op: return WalkUnary(ar##Op);
      QUILL_INLINE_UNARIES(QUILL_INLINE_CASE, )
#undef QUILL_INLINE_CASE
      case fnPi: return Self().PushConstant(FDepth++, M_PI);
      case fnSum: return WalkBinary(arAdd);
      case fnMin: return WalkExtended(exMin);
      case fnMax: return WalkExtended(exMax);
      case fnAtan2: return WalkExtended(exAtan2);
      case fnPow: return WalkExtended(exPowFunction);
      case fnHypot: return WalkExtended(exHypot);
      default: break;
    }
    const TLibraryCall* call = FindLibraryCall(AOpcode);
    const int depth = FDepth - 1;
    if (Self().IsConstant(depth)) {
      const double value = call->Function(Self().ConstantAt(depth));
      return Self().PushConstant(depth, call->Reciprocal ? 1.0 / value : value);
    }
    Self().Library(AIndex, *call, depth);
  }

  int FExpandedDepths = 0;
  int FDepth = 0;  // values waiting
};

}  // namespace quill
