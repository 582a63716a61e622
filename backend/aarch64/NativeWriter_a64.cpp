// The native writer's AArch64 instructions: scalar doubles in D registers,
// two lanes in Advanced SIMD (Vn.2D), the C library's functions per point
// and, for want of a vector math library, lane by lane.
//
// Registers: stack depth d in V(d) for d < 8 and in V(d + 8) above (V16-21),
// so that V8-15, whose low halves a callee must keep, stay untouched and the
// first eight depths are where a call takes its double arguments; V30 and V31
// are scratch; the scalar routine's x, y and z wait in V27-29 until the first
// call. X16 and X17, the intra-procedure scratch registers, hold addresses.
// A64 computes on registers only: operands in memory are loaded first.
//
// Scalar frame (AAPCS64):
//   stp  x29, x30, [sp, #-16]!    the frame record: the code arena's unwind
//   mov  x29, sp                  rule is CFA = X29 + 16
//   sub  sp, sp, #frame           a multiple of 16; page by page when large
//   ...
//   mov  sp, x29 / ldp x29, x30, [sp], #16 / ret
//
// Vector routine:
//   stp  x29, x30, [sp, #-16]! / mov x29, sp
//   stp  x19, x20 / stp x21, x22 / str x23     the arrays and the count survive calls
//   sub  sp, sp, #frame                         home slots, 16 bytes per depth, then a
//                                               mask and a first value per open condition
//   x19 = the columns' table;  x20 = 0, the offset of this vector's rows;
//   x21 = results;  x23 = vectors
//   ldr x22, [x19, #8*slot] ...   the first columns' addresses: x22, and where
//                                 nothing is called x9-x15 too
//   (tst x23, #1 / lsr x23, x23, #1 / b.eq again     a short loop that calls nothing
//    add x23, x23, #1 / sub x20, x21 by 16 / b second)   runs its body twice per
//                                 iteration, for the vectors at x20 and x20 + 16;
//                                 an odd count enters at the second copy
// again:
//   <formula>                     a column: ldr q, [x22, x20] (second copy: add x16,
//                                 x22, x20 / ldr q, [x16, #16]); one beyond the registers:
//                                 ldr x16, [x19, #8*slot] / add x16, x16, x20 / ldr q;
//                                 in a routine that calls nothing, a column read
//                                 twice is loaded once at the top, and the
//                                 constants wait in registers, set before again
//   str q0, [x21]                 result in V0
// (second: the same at [x16, #16] and [x21, #16])
//   add x20, x21 by the vectors done
//   subs x23, x23, #1 / b.ne again
//   mov sp, x29 / ldp ... / ret
//
// Constants are read PC-relative from a pool behind the code (or, in a long
// routine, behind a branch every so often, so that every load reaches its
// constant).
#include "backend/native/NativeWriter.h"
#include "rtl/Stack.h"

#include <cmath>
#include <bit>
#include <iterator>

#include "symbols/Cells.h"

namespace quill::native {

using namespace a64;

const TRegisterPlan RegisterPlan = {v30, v31, v27, 14};
const int VectorCopies = 2;

int MachineBatchLanes() noexcept { return 2; }

namespace {

constexpr std::int32_t PageSize = 4096;  // frames larger than this are probed page by page
constexpr TReg Address = x16;            // addresses of cells and functions
constexpr TReg Address2 = x17;           // frame addresses beyond an instruction's reach

bool IsPositiveZero(double AValue) { return std::bit_cast<std::uint64_t>(AValue) == 0; }

// By TArith:             add   sub   mul   div   neg   abs   sqrt
constexpr TFpOp Ops[] = {fadd, fsub, fmul, fdiv, fneg, fabs, fsqrt};
static_assert(std::size(Ops) == arCount, "one instruction per TArith");

}  // namespace

// A double (or, with AQ, a vector) in the frame at AOffset from SP: in reach
// of one load when the offset fits its scaled immediate, otherwise through
// X17 = SP + the offset's pages.
static TMem FrameSlot(TMachineAssembler& AAsm, std::int32_t AOffset, bool AQ) {
  const std::int32_t size = AQ ? 16 : 8;
  if (AOffset / size < 4096) return Ptr(sp, AOffset);
  AAsm.Add(Address2, sp, static_cast<std::uint32_t>(AOffset & ~0xFFF));
  return Ptr(Address2, AOffset & 0xFFF);
}

// ADest := SP + AOffset.
static void FrameAddress(TMachineAssembler& AAsm, TReg ADest, std::int32_t AOffset) {
  const auto offset = static_cast<std::uint32_t>(AOffset);
  if (offset >= 4096) {
    AAsm.Add(ADest, sp, offset & ~0xFFFu);
    if (offset & 0xFFF) AAsm.Add(ADest, ADest, offset & 0xFFF);
    return;
  }
  AAsm.Add(ADest, sp, offset);
}

// SP -= ABytes (a multiple of 16).
static void AdjustDown(TMachineAssembler& AAsm, std::int32_t ABytes) {
  const auto bytes = static_cast<std::uint32_t>(ABytes);
  if (bytes & ~0xFFFu) AAsm.Sub(sp, sp, bytes & ~0xFFFu);
  if (bytes & 0xFFF) AAsm.Sub(sp, sp, bytes & 0xFFF);
}

void TNativeWriter::Arith(TArith AOp, TVec ADest, TVec ASource1, const TOperand& ASource2) {
  TVec source2 = ASource2.Reg;
  if (ASource2.IsMemory) {
    source2 = RegisterPlan.Scratch2;
    Load(source2, ASource2);
  }
  if (IsUnary(AOp)) return FAsm.Fp(Ops[AOp], ADest, source2, IsVector());
  FAsm.Fp(Ops[AOp], ADest, ASource1, source2, IsVector());
}

void TNativeWriter::MoveRegister(TVec ADest, TVec ASource) { FAsm.Fp(fmov, ADest, ASource, IsVector()); }

void TNativeWriter::Load(TVec ADest, const TOperand& ASource) {
  if (!ASource.IsMemory) return Move(ADest, ASource.Reg);
  FAsm.Ldr(ADest, ASource.Mem, IsVector());
}

void TNativeWriter::Store(std::int32_t AOffset, TVec ASource) {
  FAsm.Str(ASource, FrameSlot(FAsm, AOffset, IsVector()), IsVector());
}

void TNativeWriter::StoreDouble(std::int32_t AOffset, TVec ASource) {
  FAsm.Str(ASource, FrameSlot(FAsm, AOffset, false), false);
}

void TNativeWriter::LoadDouble(TVec ADest, std::int32_t AOffset) {
  FAsm.Ldr(ADest, FrameSlot(FAsm, AOffset, false), false);
}

TOperand TNativeWriter::Slot(std::int32_t AOffset) { return FrameSlot(FAsm, AOffset, IsVector()); }

// +0 is made by movi, never stored; other constants are loaded from the pool
// and, for the vector policy, copied into every lane.
void TNativeWriter::LoadConstant(TVec ADest, double AValue) {
  if (IsPositiveZero(AValue)) return FAsm.MoviZero(ADest);
  if (!IsVector()) return FAsm.Ldr(ADest, FAsm.Constant(AValue));
  if (const std::optional<TVec> kept = KeptConstant(AValue)) return Move(ADest, *kept);
  BroadcastConstant(ADest, AValue);
}

void TNativeWriter::BroadcastConstant(TVec ADest, double AValue) {
  FAsm.Ldr(ADest, FAsm.Constant(AValue));
  FAsm.DupLane(ADest, ADest, 0);
}

TOperand TNativeWriter::ConstantOperand(double AValue, TVec AScratch) {
  if (IsVector() && !IsPositiveZero(AValue)) {
    if (const std::optional<TVec> kept = KeptConstant(AValue)) return *kept;
    BroadcastConstant(AScratch, AValue);
    return AScratch;
  }
  LoadConstant(AScratch, AValue);
  return AScratch;
}

TOperand TNativeWriter::ColumnRows(int ASlot) {
  if (const std::int8_t base = FColumnBases[static_cast<std::size_t>(ASlot)]; base >= 0) {
    if (FCopy == 0) return Ptr(static_cast<TReg>(base), x20);
    FAsm.Add(Address, static_cast<TReg>(base), x20);
  } else {
    FAsm.Ldr(Address, Ptr(x19, 8 * ASlot));
    FAsm.Add(Address, Address, x20);
  }
  return Ptr(Address, FCopy * SlotBytes());
}

void TNativeWriter::LoadColumnAddress(int ARegister, int ASlot) {
  FAsm.Ldr(static_cast<TReg>(ARegister), Ptr(x19, 8 * ASlot));
}

// The cell lies at a fixed offset from TPIDR_EL0.
TOperand TNativeWriter::ThreadCell(int AIndex) {
  FAsm.MrsThreadPointer(Address);
  const std::int32_t offset = CellOffset(AIndex);
  if (offset / 8 < 4096) return Ptr(Address, offset);
  FAsm.Add(Address, Address, static_cast<std::uint32_t>(offset & ~0xFFF));
  return Ptr(Address, offset & 0xFFF);
}

// Scalar: loaded when used; vector: into every lane.
TOperand TNativeWriter::HostCell(std::intptr_t ACell, TVec AScratch) {
  FAsm.Mov(Address, static_cast<std::uint64_t>(ACell));
  if (!IsVector()) return Ptr(Address);
  FAsm.Ld1r(AScratch, Address);
  return AScratch;
}

void TNativeWriter::Call(const void* AFunction) {
  FAsm.Mov(Address, reinterpret_cast<std::uintptr_t>(AFunction));
  FAsm.Blr(Address);
  FArgumentsLive = false;  // the callee may change any register the routine uses
}

void TNativeWriter::CallThroughCell(std::intptr_t ACell) {
  FAsm.Mov(Address, static_cast<std::uint64_t>(ACell));
  FAsm.Ldr(Address, Ptr(Address));
  FAsm.Blr(Address);
}

void TNativeWriter::CallSincos(std::int32_t ASlots) {
  FrameAddress(FAsm, x0, ASlots);
  FrameAddress(FAsm, x1, ASlots + 8);
  Call(reinterpret_cast<const void*>(&::sincos));
}

// glibc has no vector math library on AArch64: library calls go lane by lane.
const void* TNativeWriter::VectorFunction(const char*, int) const { return nullptr; }

// A frame larger than a page is touched page by page, so that it grows into
// the stack's guard page in order.
void TNativeWriter::AllocateFrame(std::int32_t ABytes) {
  std::int32_t left = ABytes;
  for (; left > PageSize; left -= PageSize) {
    FAsm.Sub(sp, sp, PageSize);
    FAsm.Str(xzr, Ptr(sp));
  }
  if (left > 0) AdjustDown(FAsm, left);
  FFrame = ABytes;
}

// The frame record first, then the registers of the arrays and the count.
void TNativeWriter::OpenLoop() {
  FAsm.Stp(x29, x30, PreIndex(sp, -16));
  FAsm.Mov(x29, sp);
  FAsm.Stp(x19, x20, PreIndex(sp, -16));
  FAsm.Stp(x21, x22, PreIndex(sp, -16));
  FAsm.Str(x23, PreIndex(sp, -16));
  AllocateFrame((SlotBytes() * VectorFrameSlots() + 15) / 16 * 16);
  FAsm.Mov(x19, x0);
  FAsm.Mov(x20, std::uint64_t{0});
  FAsm.Mov(x21, x1);
  FAsm.Mov(x23, x2);
  // The first columns' addresses wait in registers: x22, which the frame
  // saves anyway, and where nothing is called the scratch registers x9-x15.
  static constexpr std::int8_t bases[] = {x22, x9, x10, x11, x12, x13, x14, x15};
  KeepColumnAddresses(bases);
  PlanLoopValues();
  FAgain = FAsm.NewLabel();
  if (FCopies == 2) {
    // Pairs of vectors; an odd count starts with the second copy, one
    // vector before the rows.
    FSecond = FAsm.NewLabel();
    FAsm.TstBit(x23, 0);
    FAsm.Lsr(x23, x23, 1);
    FAsm.B(eq, FAgain);
    FAsm.Add(x23, x23, 1);
    for (TReg reg : {x20, x21}) FAsm.Sub(reg, reg, static_cast<std::uint32_t>(SlotBytes()));
    FAsm.B(FSecond);
  }
}

void TNativeWriter::StoreRows() { FAsm.Str(v0, Ptr(x21, FCopy * SlotBytes()), true); }

// The entry for hosts: the evaluator's two checks on the running thread's
// data at its offsets from TPIDR_EL0, then the point to the cells. The
// fallback comes first, so that its b.cond reaches it from any routine:
//   fallback: mov x16, #Fallback / br x16      x0 and d0-d2 as they came
//   entry:    mrs x16, tpidr_el0
//             ldr x17, [x16, #runs] / subs x17, x17, #0 / b.ne fallback
//             mov x17, sp / sub x17, x17, #need / ldr x15, [x16, #low end]
//             cmp x17, x15 / b.ls fallback      (a leaf without a frame skips these)
//             str d0, [x16, #x] ...
bool TNativeWriter::WriteHostEntry(std::size_t AStackNeed) {
  const std::int32_t offsets[] = {ThreadOffset(FGuard->RunDepth), ThreadOffset(ThreadStackLowEnd()), CellOffset(0),
                                  CellOffset(1), CellOffset(2)};
  for (std::int32_t offset : offsets)
    if (offset < 0 || offset % 8 != 0 || offset / 8 >= 4096) return false;  // beyond one load's reach
  FFallback = FAsm.NewLabel();
  FAsm.Bind(FFallback);
  FAsm.Mov(Address, reinterpret_cast<std::uintptr_t>(FGuard->Fallback));
  FAsm.Br(Address);
  FHostEntry = FAsm.Offset();
  FAsm.MrsThreadPointer(Address);
  FAsm.Ldr(Address2, Ptr(Address, offsets[0]));
  FAsm.Subs(Address2, Address2, 0);
  FAsm.B(ne, FFallback);
  if (StackUse() > 0) {
    FAsm.Mov(Address2, sp);
    FAsm.Sub(Address2, Address2, static_cast<std::uint32_t>((AStackNeed + 4095) / 4096 * 4096));
    FAsm.Ldr(x15, Ptr(Address, offsets[1]));
    FAsm.Cmp(Address2, x15);
    FAsm.B(ls, FFallback);
  }
  for (int i = 0; i < 3; ++i) FAsm.Str(DepthRegister(i), Ptr(Address, offsets[2 + i]));
  return true;
}

void TNativeWriter::OpenFrame(std::int32_t AFrame) {
  FAsm.Stp(x29, x30, PreIndex(sp, -16));
  FAsm.Mov(x29, sp);
  AllocateFrame(AFrame);
}

// A load from the pool reaches 1 MiB: a long routine writes the pool so far
// behind a branch before its loads could lose reach of it.
void TNativeWriter::KeepPoolInReach() {
  constexpr std::int32_t PoolInterval = 256 * 1024;
  if (FAsm.Offset() - FPoolStart < PoolInterval) return;
  TLabel over = FAsm.NewLabel();
  FAsm.B(over);
  FAsm.WritePool();
  FAsm.Bind(over);
  FPoolStart = FAsm.Offset();
}

// Vector: the result stored, and the next vector's rows, until the count
// runs out; b.ne reaches 1 MiB back, a longer loop branches over a b.
void TNativeWriter::Close() {
  if (IsVector()) {
    for (TReg reg : {x20, x21}) FAsm.Add(reg, reg, static_cast<std::uint32_t>(SlotBytes() * FCopies));
    FAsm.Subs(x23, x23, 1);
    if (FAsm.Offset() - FAsm.LabelOffset(FAgain) < 1024 * 1024 - 64) {
      FAsm.B(ne, FAgain);
    } else {
      TLabel done = FAsm.NewLabel();
      FAsm.B(eq, done);
      FAsm.B(FAgain);
      FAsm.Bind(done);
    }
    FAsm.Mov(sp, x29);
    FAsm.Ldp(x19, x20, Ptr(x29, -16));
    FAsm.Ldp(x21, x22, Ptr(x29, -32));
    FAsm.Ldr(x23, Ptr(x29, -48));
    FAsm.Ldp(x29, x30, PostIndex(sp, 16));
  } else if (FFrame > 0) {
    FAsm.Mov(sp, x29);
    FAsm.Ldp(x29, x30, PostIndex(sp, 16));
  }
  FAsm.Ret();
  FAsm.WritePool();
  FAsm.Finish();
}

// The frame record and the frame; the vector routine's four saved pairs.
std::size_t TNativeWriter::StackUse() const {
  if (IsVector()) return 16 + 48 + static_cast<std::size_t>(FFrame);
  return FFrame > 0 ? 16 + static_cast<std::size_t>(FFrame) : 0;
}

// -- The extended language ----------------------------------------------------------------

namespace {

constexpr TVec OperandRegister = v26;  // an operand of the extended operations, loaded from memory
constexpr TVec SecondMask = v25;       // vector MIN and MAX: where the left value is a number

}  // namespace

// The operand in a register: memory is loaded first.
static TVec InRegister(TMachineAssembler& AAsm, const TOperand& AOperand, bool AVector) {
  if (!AOperand.IsMemory) return AOperand.Reg;
  AAsm.Ldr(OperandRegister, AOperand.Mem, AVector);
  return OperandRegister;
}

// By TExtendedOp, the condition after fcmp a, b where the comparison holds;
// a NaN (unordered) leaves all of them false but ne.
//                                           <   <=  >   >=  ==  !=
static constexpr TCondition Conditions[] = {mi, ls, gt, ge, eq, ne};
static_assert(exLess == 0 && exNotEqual == 5, "the comparisons come first");

// Scalar comparisons: fcmp, then the condition as 1 or 0 (cset, scvtf).
// Scalar MIN and MAX: fcsel by lt (less, or unordered) or hi (greater, or
// unordered) takes the left value where the C++ row does and where the right
// is a NaN, a second fcsel the right NaN. Vector comparisons: the mask ANDed
// with 1.0; vector MIN and MAX: the mask of the C++ row (less or greater, or
// the left a NaN) selects with bsl.
void TNativeWriter::CompareOrSelect(TExtendedOp AOp, TVec AReg, const TOperand& ARight, TVec ASpare) {
  const TVec right = InRegister(FAsm, ARight, IsVector());
  if (!IsVector()) {
    FAsm.Fcmp(AReg, right);
    if (AOp == exMin || AOp == exMax) {
      FAsm.Fcsel(AReg, AReg, right, AOp == exMin ? lt : hi);
      FAsm.Fcmp(right, right);
      return FAsm.Fcsel(AReg, right, AReg, vs);
    }
    FAsm.Cset(Address, Conditions[AOp]);
    return FAsm.Scvtf(AReg, Address);
  }
  if (AOp == exMin || AOp == exMax) {
    if (AOp == exMin)
      FAsm.Fp(fcmgt, ASpare, right, AReg, true);
    else
      FAsm.Fp(fcmgt, ASpare, AReg, right, true);
    FAsm.Fp(fcmeq, SecondMask, AReg, AReg, true);
    FAsm.Logic(lgOrn, ASpare, ASpare, SecondMask);
    FAsm.Logic(lgBsl, ASpare, AReg, right);
    return Move(AReg, ASpare);
  }
  CompareMask(AOp, AReg, right, ASpare);
  LoadConstant(ASpare, 1.0);
  FAsm.Logic(lgAnd, AReg, ASpare, AReg);
}

// fcmgt, fcmge, fcmeq (false with a NaN), the operands swapped for < and <=;
// "!=" is the complement of fcmeq.
void TNativeWriter::CompareMask(TExtendedOp AOp, TVec AReg, const TOperand& ARight, TVec) {
  const TVec right = InRegister(FAsm, ARight, IsVector());
  switch (AOp) {
    case exLess: return FAsm.Fp(fcmgt, AReg, right, AReg, IsVector());
    case exLessEqual: return FAsm.Fp(fcmge, AReg, right, AReg, IsVector());
    case exGreater: return FAsm.Fp(fcmgt, AReg, AReg, right, IsVector());
    case exGreaterEqual: return FAsm.Fp(fcmge, AReg, AReg, right, IsVector());
    default: break;
  }
  FAsm.Fp(fcmeq, AReg, AReg, right, IsVector());
  if (AOp == exNotEqual) FAsm.Mvn(AReg, AReg);
}

// b.cond reaches 1 MiB only: it skips the b to AFalse.
void TNativeWriter::JumpUnless(TExtendedOp AOp, TVec AReg, const TOperand& ARight, TVec, TLabel AFalse) {
  const TLabel holds = FAsm.NewLabel();
  FAsm.Fcmp(AReg, InRegister(FAsm, ARight, false));
  FAsm.B(Conditions[AOp], holds);
  FAsm.B(AFalse);
  FAsm.Bind(holds);
}

void TNativeWriter::TruthMask(TVec AReg) {
  FAsm.FcmeqZero(AReg, AReg);
  FAsm.Mvn(AReg, AReg);
}

// bit: the first value's lanes where the mask is set.
void TNativeWriter::SelectLanes(TVec ASecond, std::int32_t AMask, std::int32_t AFirst) {
  Load(RegisterPlan.Scratch2, Slot(AMask));
  Load(OperandRegister, Slot(AFirst));
  FAsm.Logic(lgBit, ASecond, OperandRegister, RegisterPlan.Scratch2);
}

// After fcmp with 0, a NaN is unordered: not equal, so true. b.cond reaches
// 1 MiB only: b jumps to the second value.
void TNativeWriter::JumpIfZero(TVec ACondition, TLabel AFalse) {
  const TLabel isTrue = FAsm.NewLabel();
  FAsm.FcmpZero(ACondition);
  FAsm.B(ne, isTrue);
  FAsm.B(AFalse);
  FAsm.Bind(isTrue);
}

void TNativeWriter::Jump(TLabel ATarget) { FAsm.B(ATarget); }

// frinta rounds half away from zero, as round does.
bool TNativeWriter::RoundsInLine(std::int32_t AOpcode) const {
  return AOpcode == fnFloor || AOpcode == fnCeil || AOpcode == fnTrunc || AOpcode == fnRound;
}

void TNativeWriter::RoundInLine(std::int32_t AOpcode, TVec AReg) {
  const TFpOp op = AOpcode == fnFloor ? frintm : AOpcode == fnCeil ? frintp : AOpcode == fnTrunc ? frintz : frinta;
  FAsm.Fp(op, AReg, AReg, IsVector());
}

}  // namespace quill::native
