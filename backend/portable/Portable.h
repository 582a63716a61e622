// The portable code model: the command list compiled in one pass into a
// compact program for a small interpreter, on every architecture and without
// any executable memory.
//
// The machine has an accumulator and a frame of double slots:
//   slot 0, 1, 2        x, y and z as the evaluation passed them
//   slot 3 + d          the waiting value of stack depth d, when it must wait
//   then                a junk slot that takes spills nobody reads, two
//                       slots per open condition, and the sine and cosine
//                       of each pair that one call of sincos computes
// Each instruction computes into the accumulator from at most two operands,
// each of them the accumulator (Acc), a slot (R), a constant carried in the
// instruction (K) or a variable's cell read at that moment (V). An
// instruction that starts a new value while the accumulator still holds a
// waiting one first stores it into its depth's slot (the Spill field), so a
// spill costs no dispatch of its own.
//
// The semantics are the native model's: C++ double arithmetic in formula
// order, the C library's functions of the built-in table, FloatPower for
// general powers, and small integral constant powers multiplied out exactly
// where and as the native model does it; so the results are those of the
// native model, bit for bit.
//
// One program runs per point (one double per slot) or over a block of points
// (one block of doubles per slot), the same instructions with two lane
// policies; a program that calls the host runs point by point only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "backend/Analysis.h"
#include "backend/Columns.h"
#include "backend/Walker.h"
#include "symbols/CommandList.h"
#include "quill/Targets.h"

namespace quill {

// Operand shapes of a two-operand instruction: left then right.
#define QUILL_PORTABLE_SHAPES_OF(_, Op) \
  _(Op, AccR) _(Op, AccK) _(Op, AccV) _(Op, RAcc) _(Op, KAcc) _(Op, VAcc) _(Op, RR) _(Op, RK) _(Op, KR) _(Op, RV) _(Op, VR)
enum TPortableShape : std::uint8_t { shAccR, shAccK, shAccV, shRAcc, shKAcc, shVAcc, shRR, shRK, shKR, shRV, shVR, shCount };

// The two-operand instructions: every operation computed in line, then the
// power, then the extended language's operations, in every shape.
#define QUILL_PORTABLE_SHAPES_ROW(Op, Expression, _) QUILL_PORTABLE_SHAPES_OF(_, Op)
#define QUILL_PORTABLE_BINARIES(_)                                                      \
  QUILL_INLINE_BINARIES(QUILL_PORTABLE_SHAPES_ROW, _) QUILL_PORTABLE_SHAPES_OF(_, Pow) \
  QUILL_EXTENDED_BINARIES(QUILL_PORTABLE_SHAPES_ROW, _)
enum TPortableOperation : std::uint8_t {
#define QUILL_PORTABLE_OPERATION_ENUM(Op, Expression, AExtra) po##Op,
  QUILL_INLINE_BINARIES(QUILL_PORTABLE_OPERATION_ENUM, )
  poPow,
  QUILL_EXTENDED_BINARIES(QUILL_PORTABLE_OPERATION_ENUM, )
#undef QUILL_PORTABLE_OPERATION_ENUM
  poBinaryCount
};

// The one-operand instructions computed in line: of the accumulator, or of a slot.
#define QUILL_PORTABLE_UNARY_ROW(Op, Expression, _) _(Op, Acc) _(Op, R)
#define QUILL_PORTABLE_UNARIES(_) QUILL_INLINE_UNARIES(QUILL_PORTABLE_UNARY_ROW, _)

// The rest, with the fields each uses.
#define QUILL_PORTABLE_OTHERS(_)                                                      \
  _(LoadR)              /* Spill; Acc := slot A                                   */  \
  _(LoadK)              /* Spill; Acc := K                                        */  \
  _(LoadV)              /* Spill; Acc := the cell's value                         */  \
  _(Store)              /* slot B := Acc                                          */  \
  _(CopyR)              /* slot B := slot A                                       */  \
  _(CopyK)              /* slot B := K                                            */  \
  _(CopyV)              /* slot B := the cell's value                             */  \
  _(Library)            /* Acc := Function(Acc)                                   */  \
  _(LibraryR)           /* Spill; Acc := Function(slot A)                         */  \
  _(LibraryReciprocal)  /* Acc := 1 / Function(Acc)                               */  \
  _(Power)              /* Acc := Acc ^ A (A a small integer), multiplied out     */  \
  _(PowerR)             /* Spill; Acc := slot A ^ B, multiplied out               */  \
  _(Sincos)             /* slots B, B + 1 := sine and cosine of slot A, one call  */  \
  _(Call)               /* Acc := host function A of the slots from B on          */  \
  _(LoadArgument)       /* slot B := the current value of the cell of x, y or z (A) */ \
  _(If)                 /* the condition is Acc: a point goes to B where it is 0; */ \
                        /* a block keeps it in slot A and goes on                 */ \
  _(Else)               /* the first value is Acc: a point goes to B; a block     */ \
                        /* keeps it in slot A and goes on                         */ \
  _(EndIf)              /* the second value is Acc: a block takes slot B's lanes  */ \
                        /* where slot A's condition holds; a point has its value  */ \
  _(Return)             /* the result is Acc                                      */  \
  _(Operand)            /* K: the second constant of the two-word instruction     */  \
                        /* before it; never run                                   */

// Fused instructions: pairs of the instructions above that FuseInstructions
// joins where the first one's value goes straight into the second, so that
// the pair costs one dispatch and no spill that is read back at once.
//   Op2 Acc,Op1 Shape     Acc := Acc op2 (left op1 right): a new value of
//                         slots and constants combined with the waiting one
//                         (op1 in RR, RK or KR spilling to a slot, then op2
//                         RAcc of that slot)
//   Op1 Shape1,Op2 Shape2 Acc := (left op1 right) op2 K (op1 in AccR or RR,
//                         then op2 AccK or KAcc); the first one's Spill
//   Op2 Acc,LibraryR      Acc := Acc op2 Function(slot A) (LibraryR, then op2
//                         RAcc of its spill slot)
//   Op3 Acc,Op1 RR,Op2 Shape2
//                         Acc := Acc op3 ((slot A op1 slot B) op2 K): the
//                         second form's value into the waiting one (x/(z*z+1))
//   Unary Acc,Op2 Acc,Op1 Shape
//                         Acc := unary(Acc op2 (left op1 right)): the first
//                         form, then Neg, Abs or Sqrt of its value
//                         (sqrt(x^2+y^2+z^2))
//   Op2 Op1 Shape1,Op3 Shape3
//                         Acc := (slot A op1 K) op2 (slot B op3 K'), each
//                         side a slot and a constant added or subtracted
//                         either way ((x+1)*(x-1)): a new value (op1 RK or
//                         KR), then Op2 Acc,Op3 Shape3 of it; two words, K'
//                         in the Operand after it; the first one's Spill
// QUILL_PORTABLE_ARITH and QUILL_PORTABLE_ARITH_INNER list the operations of
// QUILL_INLINE_BINARIES again, since a macro does not expand inside itself.
#define QUILL_PORTABLE_ARITH(_, ...) _(Add, __VA_ARGS__) _(Sub, __VA_ARGS__) _(Mul, __VA_ARGS__) _(Div, __VA_ARGS__)
#define QUILL_PORTABLE_ARITH_INNER(_, ...) _(Add, __VA_ARGS__) _(Sub, __VA_ARGS__) _(Mul, __VA_ARGS__) _(Div, __VA_ARGS__)
#define QUILL_PORTABLE_INTO_SHAPES(Op1, _, Op2) _(Op2, Op1, RR) _(Op2, Op1, RK) _(Op2, Op1, KR)
#define QUILL_PORTABLE_INTO_ROW(Op2, Expression, _) QUILL_PORTABLE_ARITH(QUILL_PORTABLE_INTO_SHAPES, _, Op2)
#define QUILL_PORTABLE_INTO(_) QUILL_INLINE_BINARIES(QUILL_PORTABLE_INTO_ROW, _)
#define QUILL_PORTABLE_THEN_SHAPES(Op2, _, Op1) \
  _(Op1, AccR, Op2, AccK) _(Op1, AccR, Op2, KAcc) _(Op1, RR, Op2, AccK) _(Op1, RR, Op2, KAcc)
#define QUILL_PORTABLE_THEN_ROW(Op1, Expression, _) QUILL_PORTABLE_ARITH(QUILL_PORTABLE_THEN_SHAPES, _, Op1)
#define QUILL_PORTABLE_THEN(_) QUILL_INLINE_BINARIES(QUILL_PORTABLE_THEN_ROW, _)
#define QUILL_PORTABLE_INTO_LIBRARY_ROW(Op2, Expression, _) _(Op2)
#define QUILL_PORTABLE_INTO_LIBRARY(_) QUILL_INLINE_BINARIES(QUILL_PORTABLE_INTO_LIBRARY_ROW, _)
#define QUILL_PORTABLE_INTO_THEN_SHAPES(Op2, _, Op3, Op1) _(Op3, Op1, Op2, AccK) _(Op3, Op1, Op2, KAcc)
#define QUILL_PORTABLE_INTO_THEN_FIRST(Op1, _, Op3) QUILL_PORTABLE_ARITH_INNER(QUILL_PORTABLE_INTO_THEN_SHAPES, _, Op3, Op1)
#define QUILL_PORTABLE_INTO_THEN_ROW(Op3, Expression, _) QUILL_PORTABLE_ARITH(QUILL_PORTABLE_INTO_THEN_FIRST, _, Op3)
#define QUILL_PORTABLE_INTO_THEN(_) QUILL_INLINE_BINARIES(QUILL_PORTABLE_INTO_THEN_ROW, _)
// QUILL_PORTABLE_UNARY_OF lists the operations of QUILL_INLINE_UNARIES again.
#define QUILL_PORTABLE_UNARY_OF(_, ...) _(Neg, __VA_ARGS__) _(Abs, __VA_ARGS__) _(Sqrt, __VA_ARGS__)
#define QUILL_PORTABLE_UNARY_INTO_SHAPES(Op1, _, Op2) \
  QUILL_PORTABLE_UNARY_OF(_, Op2, Op1, RR) QUILL_PORTABLE_UNARY_OF(_, Op2, Op1, RK) QUILL_PORTABLE_UNARY_OF(_, Op2, Op1, KR)
#define QUILL_PORTABLE_UNARY_INTO_ROW(Op2, Expression, _) QUILL_PORTABLE_ARITH(QUILL_PORTABLE_UNARY_INTO_SHAPES, _, Op2)
#define QUILL_PORTABLE_UNARY_INTO(_) QUILL_INLINE_BINARIES(QUILL_PORTABLE_UNARY_INTO_ROW, _)

// QUILL_PORTABLE_SHIFTS and QUILL_PORTABLE_SHIFTS_INNER list the sides of
// Op2 Op1 Shape1,Op3 Shape3, by operation and shape.
#define QUILL_PORTABLE_SHIFTS(_, ...) \
  _(Add, RK, __VA_ARGS__) _(Add, KR, __VA_ARGS__) _(Sub, RK, __VA_ARGS__) _(Sub, KR, __VA_ARGS__)
#define QUILL_PORTABLE_SHIFTS_INNER(_, ...) \
  _(Add, RK, __VA_ARGS__) _(Add, KR, __VA_ARGS__) _(Sub, RK, __VA_ARGS__) _(Sub, KR, __VA_ARGS__)
#define QUILL_PORTABLE_SHIFTED_SECOND(Op3, Shape3, _, Op2, Op1, Shape1) _(Op2, Op1, Shape1, Op3, Shape3)
#define QUILL_PORTABLE_SHIFTED_FIRST(Op1, Shape1, _, Op2) \
  QUILL_PORTABLE_SHIFTS_INNER(QUILL_PORTABLE_SHIFTED_SECOND, _, Op2, Op1, Shape1)
#define QUILL_PORTABLE_SHIFTED_ROW(Op2, Expression, _) QUILL_PORTABLE_SHIFTS(QUILL_PORTABLE_SHIFTED_FIRST, _, Op2)
#define QUILL_PORTABLE_SHIFTED(_) QUILL_INLINE_BINARIES(QUILL_PORTABLE_SHIFTED_ROW, _)

enum TPortableOp : std::uint16_t {
#define QUILL_PORTABLE_BINARY_ENUM(Op, Shape) po##Op##Shape,
  QUILL_PORTABLE_BINARIES(QUILL_PORTABLE_BINARY_ENUM)
#undef QUILL_PORTABLE_BINARY_ENUM
#define QUILL_PORTABLE_UNARY_ENUM(Op, Shape) po##Op##Shape,
  QUILL_PORTABLE_UNARIES(QUILL_PORTABLE_UNARY_ENUM)
#undef QUILL_PORTABLE_UNARY_ENUM
#define QUILL_PORTABLE_OTHER_ENUM(Name) po##Name,
  QUILL_PORTABLE_OTHERS(QUILL_PORTABLE_OTHER_ENUM)
#undef QUILL_PORTABLE_OTHER_ENUM
#define QUILL_PORTABLE_INTO_ENUM(Op2, Op1, Shape) po##Op2##Acc##Op1##Shape,
  QUILL_PORTABLE_INTO(QUILL_PORTABLE_INTO_ENUM)
#undef QUILL_PORTABLE_INTO_ENUM
#define QUILL_PORTABLE_THEN_ENUM(Op1, Shape1, Op2, Shape2) po##Op1##Shape1##Op2##Shape2,
  QUILL_PORTABLE_THEN(QUILL_PORTABLE_THEN_ENUM)
#undef QUILL_PORTABLE_THEN_ENUM
#define QUILL_PORTABLE_INTO_LIBRARY_ENUM(Op2) po##Op2##AccLibraryR,
  QUILL_PORTABLE_INTO_LIBRARY(QUILL_PORTABLE_INTO_LIBRARY_ENUM)
#undef QUILL_PORTABLE_INTO_LIBRARY_ENUM
#define QUILL_PORTABLE_INTO_THEN_ENUM(Op3, Op1, Op2, Shape2) po##Op3##Acc##Op1##RR##Op2##Shape2,
  QUILL_PORTABLE_INTO_THEN(QUILL_PORTABLE_INTO_THEN_ENUM)
#undef QUILL_PORTABLE_INTO_THEN_ENUM
#define QUILL_PORTABLE_UNARY_INTO_ENUM(Unary, Op2, Op1, Shape) po##Unary##Acc##Op2##Acc##Op1##Shape,
  QUILL_PORTABLE_UNARY_INTO(QUILL_PORTABLE_UNARY_INTO_ENUM)
#undef QUILL_PORTABLE_UNARY_INTO_ENUM
#define QUILL_PORTABLE_SHIFTED_ENUM(Op2, Op1, Shape1, Op3, Shape3) po##Op2##Op1##Shape1##Op3##Shape3,
  QUILL_PORTABLE_SHIFTED(QUILL_PORTABLE_SHIFTED_ENUM)
#undef QUILL_PORTABLE_SHIFTED_ENUM
  poCount
};
static_assert(poSubAccR - poAddAccR == shCount && poAddVR - poAddAccR == shVR, "shapes in TPortableShape order");
static_assert(poPowAccR - poAddAccR == int{poPow} * int{shCount}, "operations in TPortableOperation order");
static_assert(poNegAcc - poAddAccR == int{poBinaryCount} * int{shCount}, "the binaries first, in TPortableOperation order");
static_assert(poNegR == poNegAcc + 1 && poAbsR == poAbsAcc + 1 && poSqrtR == poSqrtAcc + 1, "the R form after the Acc form");
static_assert(int{poPow} == int{arFirstUnary}, "the operations computed in line in TArith order, then the power");
static_assert(poAddAccSubRR - poAddAccAddRR == 3 && poSubAccAddRR - poAddAccAddRR == 12 &&
                  poDivAccDivKR - poAddAccAddRR == 47,
              "Op2 Acc,Op1 Shape: by op2, then op1, then RR, RK, KR");
static_assert(poAddAccRSubAccK - poAddAccRAddAccK == 4 && poSubAccRAddAccK - poAddAccRAddAccK == 16 &&
                  poAddRRAddKAcc - poAddAccRAddAccK == 3 && poDivRRDivKAcc - poAddAccRAddAccK == 63,
              "Op1 Shape1,Op2 Shape2: by op1, then op2, then AccR or RR, then AccK or KAcc");
static_assert(poDivAccLibraryR - poAddAccLibraryR == 3, "Op2 Acc,LibraryR: by op2");
static_assert(poAddAccAddRRAddKAcc - poAddAccAddRRAddAccK == 1 && poAddAccAddRRSubAccK - poAddAccAddRRAddAccK == 2 &&
                  poAddAccSubRRAddAccK - poAddAccAddRRAddAccK == 8 && poSubAccAddRRAddAccK - poAddAccAddRRAddAccK == 32 &&
                  poDivAccDivRRDivKAcc - poAddAccAddRRAddAccK == 127,
              "Op3 Acc,Op1 RR,Op2 Shape2: by op3, then op1, then op2, then AccK or KAcc");
static_assert(poAbsAccAddAccAddRR - poNegAccAddAccAddRR == 1 && poNegAccAddAccAddRK - poNegAccAddAccAddRR == 3 &&
                  poNegAccAddAccSubRR - poNegAccAddAccAddRR == 9 && poNegAccSubAccAddRR - poNegAccAddAccAddRR == 36 &&
                  poSqrtAccDivAccDivKR - poNegAccAddAccAddRR == 143,
              "Unary Acc,Op2 Acc,Op1 Shape: in the order of Op2 Acc,Op1 Shape, then Neg, Abs, Sqrt");
static_assert(int{arCount} - int{arFirstUnary} == 3 && poAbsAcc == poNegAcc + 2 && poSqrtAcc == poNegAcc + 4,
              "QUILL_PORTABLE_UNARY_OF: the unaries computed in line, in TArith order");

// The instruction of an operation in a shape.
constexpr TPortableOp BinaryOp(TPortableOperation AOperation, TPortableShape AShape) {
  return static_cast<TPortableOp>(poAddAccR + int{AOperation} * int{shCount} + int{AShape});
}
// The operation of a binary TArith.
constexpr TPortableOperation PortableOperation(TArith AOp) { return static_cast<TPortableOperation>(AOp); }
// The operation of an extended one.
constexpr TPortableOperation PortableOperation(TExtendedOp AOp) {
  return static_cast<TPortableOperation>(int{poPow} + 1 + int{AOp});
}
// The accumulator's instruction of a unary TArith; the slot's follows it.
constexpr TPortableOp PortableUnary(TArith AOp) {
  return static_cast<TPortableOp>(poNegAcc + 2 * (int{AOp} - int{arFirstUnary}));
}

// The fused instruction Acc := Acc op2 (left op1 right), AShape RR, RK or KR.
constexpr TPortableOp IntoOp(TPortableOperation AOp2, TPortableOperation AOp1, TPortableShape AShape) {
  const int shape = AShape == shRR ? 0 : AShape == shRK ? 1 : 2;
  return static_cast<TPortableOp>(poAddAccAddRR + (int{AOp2} * 4 + int{AOp1}) * 3 + shape);
}
// The fused instruction Acc := (left op1 right) op2 K (AShape1 AccR or RR,
// AShape2 AccK or KAcc).
constexpr TPortableOp ThenOp(TPortableOperation AOp1, TPortableShape AShape1, TPortableOperation AOp2,
                             TPortableShape AShape2) {
  return static_cast<TPortableOp>(poAddAccRAddAccK + (int{AOp1} * 4 + int{AOp2}) * 4 + (AShape1 == shRR ? 2 : 0) +
                                  (AShape2 == shKAcc ? 1 : 0));
}
// The fused instruction Acc := Acc op3 ((slot op1 slot) op2 K), AShape2 AccK
// or KAcc.
constexpr TPortableOp IntoThenOp(TPortableOperation AOp3, TPortableOperation AOp1, TPortableOperation AOp2,
                                 TPortableShape AShape2) {
  return static_cast<TPortableOp>(poAddAccAddRRAddAccK + ((int{AOp3} * 4 + int{AOp1}) * 4 + int{AOp2}) * 2 +
                                  (AShape2 == shKAcc ? 1 : 0));
}
// The fused instruction Acc := unary(Acc op2 (left op1 right)), AInto the
// instruction of Acc op2 (left op1 right) and AUnary Neg, Abs or Sqrt.
constexpr TPortableOp UnaryIntoOp(TArith AUnary, TPortableOp AInto) {
  return static_cast<TPortableOp>(poNegAccAddAccAddRR + (int{AInto} - int{poAddAccAddRR}) * 3 + int{AUnary} -
                                  int{arFirstUnary});
}
// The side of Op2 Op1 Shape1,Op3 Shape3 that AOp (Add or Sub) in AShape (RK
// or KR) computes, or -1.
constexpr int ShiftSide(TPortableOperation AOp, TPortableShape AShape) {
  return (AOp != poAdd && AOp != poSub) || (AShape != shRK && AShape != shKR)
             ? -1
             : (AOp == poSub ? 2 : 0) + (AShape == shKR ? 1 : 0);
}
// The fused instruction Acc := (side ASide1) op2 (side ASide3).
constexpr TPortableOp ShiftedOp(TPortableOperation AOp2, int ASide1, int ASide3) {
  return static_cast<TPortableOp>(poAddAddRKAddRK + (int{AOp2} * 4 + ASide1) * 4 + ASide3);
}
static_assert(ShiftedOp(poMul, ShiftSide(poAdd, shRK), ShiftSide(poSub, shRK)) == poMulAddRKSubRK &&
                  ShiftedOp(poDiv, ShiftSide(poSub, shKR), ShiftSide(poAdd, shKR)) == poDivSubKRAddKR &&
                  poDivSubKRSubKR == poCount - 1,
              "Op2 Op1 Shape1,Op3 Shape3: by op2, then the first side, then the second");
static_assert(IntoThenOp(poDiv, poMul, poAdd, shAccK) == poDivAccMulRRAddAccK, "the fused instructions' order");
static_assert(UnaryIntoOp(arSqrt, poAddAccMulRR) == poSqrtAccAddAccMulRR &&
                  UnaryIntoOp(arNeg, poDivAccSubKR) == poNegAccDivAccSubKR,
              "the fused instructions' order");
static_assert(IntoOp(poMul, poSub, shKR) == poMulAccSubKR && ThenOp(poDiv, shRR, poSub, shKAcc) == poDivRRSubKAcc,
              "the fused instructions' order");

struct THostTarget;

// One instruction: 24 bytes and an address.
struct TPortableInsn {
  const void* Handler = nullptr;  // where the interpreter computes it per point (ThreadPortableCode)
  std::uint16_t Op;     // TPortableOp
  std::uint16_t Column;  // a host variable's place among the program's Variables (V operands)
  std::uint32_t Spill;  // where the accumulator goes before a new value replaces it
  std::uint32_t A;      // left slot, or the instruction's small operand
  std::uint32_t B;      // right slot, or the destination slot
  union {
    double K;                      // a constant operand
    const double* Cell;            // a variable's cell
    double (*Function)(double);    // a library function
    const THostTarget* Host;       // a Call's host function (ThreadPortableCode)
  } Imm;
};
static_assert(sizeof(TPortableInsn) == 24 + sizeof(void*), "instructions stay compact");

// A host function as the program calls it: a C++ callable through its
// invoker, or a raw function through its entry's Address field, read at every
// call as generated code reads it.
struct THostTarget {
  double (*Invoke)(const void* AContext, const double* AArgs);  // null: a raw function
  const void* Context;                                           // the callable
  const void* const* Cell;                                       // the entry's Address field
  std::uint32_t ParamCount;
  bool ThreadSafe = false;  // it may be called on several threads at once
};

struct TPortableProgram;

// Runs a program (AProgram, the context) for one point: the shape of every
// routine's entry.
using TPortableRun = TPointEntry;

// A compiled formula.
struct TPortableProgram {
  static constexpr std::uint32_t ArgumentSlots = 3;  // x, y, z

  std::vector<TPortableInsn> Code;
  std::vector<THostTarget> Calls;  // by call instruction's A
  std::uint32_t FrameSlots = 0;    // slots the frame needs, the junk slot included
  std::vector<std::intptr_t> Slots;  // the cells of its columns (ColumnSlots): a host variable's is its Column + 3
  // How a point runs: the interpreter, or, for a program of one or two
  // operations on x, y, z and constants, a function that computes them
  // without dispatching (PortableRunOf chooses); called with Context, the
  // first instruction, or the program itself where its frame goes on the
  // heap (InterpretPortableOnHeap).
  TPortableRun Run = nullptr;
  const void* Context = nullptr;

  bool CallsHost() const noexcept { return !Calls.empty(); }
};

// Compiles a command list that Analyze has checked (AAnalysis); ATargets are
// the host functions in the order of the list's host calls. The program's
// storage is reused.
void CompilePortable(const TCommandList& ACommands, const TAnalysis& AAnalysis, const std::vector<THostTarget>& ATargets,
                     TPortableProgram& AProgram);

// Calls a host function of a program with its arguments at AArgs.
double CallPortableHost(const THostTarget& ATarget, const double* AArgs);

// How the program's code runs per point: a function of its own for the
// smallest programs, as the compiler writes them before FuseInstructions;
// otherwise InterpretPortable.
TPortableRun PortableRunOf(const TPortableProgram& AProgram);

// Runs a program's code (ACode, its first instruction) for one point through
// the interpreter, with the frame on the C stack.
double InterpretPortable(const void* ACode, double AX, double AY, double AZ);
// The same for a program (AProgram) whose frame does not fit there.
double InterpretPortableOnHeap(const void* AProgram, double AX, double AY, double AZ);

// Makes the program's code ready to run per point: writes each instruction's
// Handler, so that the interpreter jumps from one instruction to the next
// without a look-up of its Op (the instruction before the Return returns
// itself), each Call's Host, and the program's Run and Context.
void ThreadPortableCode(TPortableProgram& AProgram);

// Joins the pairs of instructions that a fused instruction computes (above),
// where the second is no jump's target.
void FuseInstructions(std::vector<TPortableInsn>& ACode);

// Runs the program for one point; AX, AY, AZ are the values of the cells _x,
// _y, _z. A C++ exception of a raw host function passes through.
inline double RunPortable(const TPortableProgram& AProgram, double AX, double AY, double AZ) {
  return AProgram.Run(AProgram.Context, AX, AY, AZ);
}

// The most host variables a program that runs in blocks reads (Column's range).
constexpr std::size_t MaxPortableColumns = 65535;

// Runs a program that calls no host function, and reads at most
// MaxPortableColumns host variables, at rows [AStart, AStart + ACount), into
// AResults[0...]: each variable bound by one of AColumns takes row i of it, the others their cell's value (x, y, z:
// the calling thread's), into AResults[i]; each result is the one RunPortable
// gives with the cells set.
void RunPortableBatch(const TPortableProgram& AProgram, std::span<const TCellColumn> AColumns, std::size_t AStart,
                      double* AResults, std::size_t ACount);

// The program as a listing, one instruction per line.
std::string PortableListing(const TPortableProgram& AProgram);

}  // namespace quill
