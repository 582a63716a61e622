// The native writer's x86-64 instructions: SSE2 scalar and packed doubles,
// AVX2 in YMM for 4 lanes, AVX-512 in ZMM for 8 (EVEX encoded, AVX512F and
// DQ), the vector math library of glibc (libmvec).
//
// Registers: stack depth d in XMM d (scalar XMM0-10, vector 0-13; YMM d or
// ZMM d), XMM14 and XMM15 are scratch; the scalar routine's x, y and z wait in
// XMM11-13 until the first call. SSE has two operands only, AVX three.
// AVX-512 compares into a mask register: k1 lives from a comparison to the
// instruction after it, never across a call. A comparison's or a
// condition's mask that must wait (the condition's slot) waits as a vector,
// all ones or 0 per lane (vpmovm2q), as it does in the narrower policies.
//
// Scalar routine: the entry for hosts (WriteHostEntry) where it is asked for,
// running on into the routine's own entry; behind the ret, its fallback.
// Scalar frame: push rbp / mov rbp, rsp / sub rsp, frame ... leave. RSP is
// 8 mod 16 at entry, 0 after push rbp, and the frame is a multiple of 16, so
// every call is aligned; the code arena's unwind rule is CFA = RBP + 16.
//
// Vector routine:
//   push rbp / mov rbp, rsp       the frame pointer, for the arena's unwind rule
//   push rbx, r12-r15             the table, the offset and the count survive calls
//   (and rsp, -64)                8 lanes: the ZMM slots on whole cache lines
//   sub  rsp, frame               home slots, then a mask and a first value per
//                                 open condition, a vector each (16, 32 or 64
//                                 bytes); RSP stays 16-byte aligned for calls
//   rbx = the columns' table;  r12 = 0, the offset of this vector's rows;
//   r13 = results;  r15 = vectors
//   mov r14, [rbx+8*slot] ...     the first columns' addresses: r14, and where
//                                 the routine calls nothing, rcx, rsi, rdi,
//                                 rdx, r8-r11 too
//   vbroadcastsd v, [rip+c] ...   where it calls nothing, its constants wait in
//                                 the registers above the stack's
//   (shr r15, 1 / jae again       a short loop that calls nothing runs its body
//    add r15, 1 / sub r12, one vector / jmp second)   twice per iteration, for
//                                 the vectors at r12 and r12 + one vector; an
//                                 odd count enters at the second copy
// again:
//   vmovupd v, [r14+r12] ...      and so do the columns it reads twice a row
//   <formula>                     a column: op v, [r14+r12]; one beyond the
//                                 registers: mov rax, [rbx+8*slot] / op v, [rax+r12]
//   movupd [r13+r12], v0          result in vector register 0
// (second: the same at [...+r12+one vector])
//   add r12, the vectors done
//   dec r15 / jnz again
//   vzeroupper / add rsp, frame (8 lanes: lea rsp, [rbp-40]) / pop / pop rbp / ret
// (vzeroupper after YMM or ZMM code, so that the caller's SSE code pays no
// transition.)
//
// Constants are read from a pool behind the routine's ret, RIP-relative, as a
// compiler reads them from its constant section.
#include "backend/native/NativeWriter.h"

#include <dlfcn.h>

#include <cmath>
#include <bit>
#include <iterator>
#include <string>

#include "rtl/Stack.h"
#include "symbols/Cells.h"

namespace quill::native {

using namespace x64;

const TRegisterPlan RegisterPlan = {xmm14, xmm15, xmm11, 14};
const int VectorCopies = 2;

// libgcc's test of AVX-512 also asks whether the system saves the ZMM and
// mask registers.
int MachineBatchLanes() noexcept {
  static const int lanes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") ? 8
                           : __builtin_cpu_supports("avx2")                                       ? 4
                                                                                                  : 2;
  return lanes;
}

namespace {

constexpr std::int32_t PageSize = 4096;  // frames larger than this are probed page by page
constexpr std::int32_t ZmmAlignment = 64;  // of the 8-lane frame; the alignment takes up to 56 bytes

bool IsPositiveZero(double AValue) { return std::bit_cast<std::uint64_t>(AValue) == 0; }

// The predicate of each comparison. By TExtendedOp:
//                                   <       <=           >          >=              ==       !=
constexpr TPredicate Predicates[] = {prLess, prLessEqual, prGreater, prGreaterEqual, prEqual, prNotEqual};
static_assert(exLess == 0 && exNotEqual == 5 && std::size(Predicates) == 6, "the comparisons come first");

// By TArith:                     add    sub    mul    div    neg    abs    sqrt
constexpr TSseOp ScalarOps[] = {addsd, subsd, mulsd, divsd, xorpd, andpd, sqrtsd};
constexpr TSseOp PackedOps[] = {addpd, subpd, mulpd, divpd, xorpd, andpd, sqrtpd};
static_assert(std::size(ScalarOps) == arCount && std::size(PackedOps) == arCount, "one instruction per TArith");

}  // namespace

// -x and |x| flip or clear the sign bit with a mask in Scratch2, as C++
// does. SSE has two operands only: when ASource2 is ADest itself, the result
// is formed in ASource1, which is lost.
void TNativeWriter::Arith(TArith AOp, TVec ADest, TVec ASource1, const TOperand& ASource2) {
  const TSseOp op = IsVector() ? PackedOps[AOp] : ScalarOps[AOp];
  // The operand is read where the caller formed it, field by field: a copy of
  // it whole would load the bytes just stored in pieces, and wait for them.
  const TOperand mask = RegisterPlan.Scratch2;
  const TOperand& source2 = AOp == arNeg || AOp == arAbs ? mask : ASource2;
  if (AOp == arNeg || AOp == arAbs)
    LoadConstant(RegisterPlan.Scratch2, std::bit_cast<double>(AOp == arNeg ? 0x8000000000000000u : 0x7FFFFFFFFFFFFFFFu));
  if (FLanes == 8) return FAsm.Avx512(op, ADest, ASource1, source2);
  if (FLanes == 4) return FAsm.Avx(op, ADest, ASource1, source2);
  if (ADest != ASource1 && !source2.IsMemory && source2.Number == ADest) {
    FAsm.Sse(op, ASource1, source2);
    return Move(ADest, ASource1);
  }
  Move(ADest, ASource1);
  FAsm.Sse(op, ADest, source2);
}

void TNativeWriter::MoveRegister(TVec ADest, TVec ASource) {
  if (FLanes == 8) return FAsm.Avx512(movapd, ADest, ADest, ASource);
  if (FLanes == 4) return FAsm.Avx(movapd, ADest, ADest, ASource);
  FAsm.Sse(movapd, ADest, ASource);
}

void TNativeWriter::Load(TVec ADest, const TOperand& ASource) {
  if (!ASource.IsMemory) return Move(ADest, static_cast<TXmm>(ASource.Number));
  if (FLanes == 8) return FAsm.Avx512(movupd, ADest, ADest, ASource);
  if (FLanes == 4) return FAsm.Avx(movupd, ADest, ADest, ASource);
  FAsm.Sse(IsVector() ? movupd : movsd, ADest, ASource);
}

void TNativeWriter::Store(std::int32_t AOffset, TVec ASource) {
  if (FLanes == 8) return FAsm.Avx512Store(movupd, Ptr(rsp, AOffset), ASource);
  if (FLanes == 4) return FAsm.AvxStore(movupd, Ptr(rsp, AOffset), ASource);
  FAsm.SseStore(IsVector() ? movupd : movsd, Ptr(rsp, AOffset), ASource);
}

void TNativeWriter::StoreDouble(std::int32_t AOffset, TVec ASource) { FAsm.SseStore(movsd, Ptr(rsp, AOffset), ASource); }

void TNativeWriter::LoadDouble(TVec ADest, std::int32_t AOffset) { FAsm.Sse(movsd, ADest, Ptr(rsp, AOffset)); }

TOperand TNativeWriter::Slot(std::int32_t AOffset) { return Ptr(rsp, AOffset); }

// Every lane of ADest := the double at ASource.
static void Broadcast(TAssembler& AAsm, int ALanes, TXmm ADest, const TMem& ASource) {
  if (ALanes == 8) return AAsm.Avx512Broadcast(ADest, ASource);
  if (ALanes == 4) return AAsm.Vbroadcastsd(ADest, ASource);
  AAsm.Sse(movsd, ADest, ASource);
  if (ALanes > 1) AAsm.Sse(unpcklpd, ADest, ADest);
}

// +0 is made by xor, never stored.
void TNativeWriter::LoadConstant(TVec ADest, double AValue) {
  if (IsPositiveZero(AValue)) {
    if (FLanes == 8) return FAsm.Avx512(xorpd, ADest, ADest, ADest);
    if (FLanes == 4) return FAsm.Avx(xorpd, ADest, ADest, ADest);
    return FAsm.Sse(xorpd, ADest, ADest);
  }
  if (IsVector())
    if (const std::optional<TVec> kept = KeptConstant(AValue)) return Move(ADest, *kept);
  Broadcast(FAsm, FLanes, ADest, FAsm.Constant(AValue));
}

void TNativeWriter::BroadcastConstant(TVec ADest, double AValue) { Broadcast(FAsm, FLanes, ADest, FAsm.Constant(AValue)); }

// A scalar constant is read from the pool in place.
TOperand TNativeWriter::ConstantOperand(double AValue, TVec AScratch) {
  if (IsPositiveZero(AValue)) {
    LoadConstant(AScratch, AValue);
    return AScratch;
  }
  if (!IsVector()) return FAsm.Constant(AValue);
  if (const std::optional<TVec> kept = KeptConstant(AValue)) return *kept;
  BroadcastConstant(AScratch, AValue);
  return AScratch;
}

TOperand TNativeWriter::ColumnRows(int ASlot) {
  const std::int32_t copy = FCopy * SlotBytes();
  if (const std::int8_t base = FColumnBases[static_cast<std::size_t>(ASlot)]; base >= 0)
    return Ptr(static_cast<TReg>(base), r12, copy);
  FAsm.Mov(rax, Ptr(rbx, 8 * ASlot));
  return Ptr(rax, r12, copy);
}

void TNativeWriter::LoadColumnAddress(int ARegister, int ASlot) {
  FAsm.Mov(static_cast<TReg>(ARegister), Ptr(rbx, 8 * ASlot));
}

TOperand TNativeWriter::ThreadCell(int AIndex) { return FsPtr(CellOffset(AIndex)); }

// Scalar: read in place; vector: broadcast.
TOperand TNativeWriter::HostCell(std::intptr_t ACell, TVec AScratch) {
  FAsm.Mov(rax, static_cast<std::uint64_t>(ACell));
  if (!IsVector()) return Ptr(rax);
  Broadcast(FAsm, FLanes, AScratch, Ptr(rax));
  return AScratch;
}

void TNativeWriter::Call(const void* AFunction) {
  FAsm.Mov(rax, reinterpret_cast<std::uintptr_t>(AFunction));
  FAsm.Call(rax);
  FArgumentsLive = false;  // the callee may change any vector register
}

void TNativeWriter::CallThroughCell(std::intptr_t ACell) {
  FAsm.Mov(rax, static_cast<std::uint64_t>(ACell));
  FAsm.Call(Ptr(rax));
}

void TNativeWriter::CallSincos(std::int32_t ASlots) {
  FAsm.Lea(rdi, Ptr(rsp, ASlots));
  FAsm.Lea(rsi, Ptr(rsp, ASlots + 8));
  Call(reinterpret_cast<const void*>(&::sincos));
}

// The vector math library's entry, by lanes and arguments: _ZGVeN8v_sin
// (AVX-512), _ZGVdN4v_sin (AVX2), _ZGVbN2v_sin (SSE2), _ZGVdN4vv_pow; null
// where it has none (fmod), or an older glibc has no 8-lane one (atan2).
const void* TNativeWriter::VectorFunction(const char* AName, int AArguments) const {
  static void* const library = dlopen("libmvec.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!library) return nullptr;
  const char* isa = FLanes == 8 ? "_ZGVeN8" : FLanes == 4 ? "_ZGVdN4" : "_ZGVbN2";
  std::string symbol = std::string(isa) + (AArguments == 2 ? "vv_" : "v_") + AName;
  return dlsym(library, symbol.c_str());
}

// -- The extended language ----------------------------------------------------------------

// Comparisons: the mask ANDed with 1.0 (AVX-512: 1.0 broadcast into the
// mask's lanes, 0 in the others). MIN and MAX: minsd/maxsd give the right
// operand where either is a NaN, as the C++ row does but for a NaN on the
// left: OR-ing the unordered mask makes that lane a NaN (all ones) again.
void TNativeWriter::CompareOrSelect(TExtendedOp AOp, TVec AReg, const TOperand& ARight, TVec ASpare) {
  const bool packed = IsVector();
  if (AOp == exMin || AOp == exMax) {
    const TSseOp select = AOp == exMin ? (packed ? minpd : minsd) : (packed ? maxpd : maxsd);
    if (FLanes == 8) {
      FAsm.Avx512Cmp(prUnordered, k1, AReg, ARight);
      FAsm.Avx512(select, AReg, AReg, ARight);
      FAsm.Vpmovm2q(ASpare, k1);
      return FAsm.Avx512(orpd, AReg, AReg, ASpare);
    }
    if (FLanes == 4) {
      FAsm.AvxCmp(prUnordered, ASpare, AReg, ARight);
      FAsm.Avx(select, AReg, AReg, ARight);
      return FAsm.Avx(orpd, AReg, AReg, ASpare);
    }
    Move(ASpare, AReg);
    FAsm.Cmp(packed ? cmppd : cmpsd, prUnordered, ASpare, ARight);
    FAsm.Sse(select, AReg, ARight);
    return FAsm.Sse(orpd, AReg, ASpare);
  }
  if (FLanes == 8) {
    FAsm.Avx512Cmp(Predicates[AOp], k1, AReg, ARight);
    return FAsm.Avx512Broadcast(AReg, FAsm.Constant(1.0), k1, true);
  }
  CompareMask(AOp, AReg, ARight, ASpare);
  LoadConstant(ASpare, 1.0);  // the mask's lanes keep 1.0
  if (FLanes == 4) return FAsm.Avx(andpd, AReg, AReg, ASpare);
  FAsm.Sse(andpd, AReg, ASpare);
}

// The ordered predicates are false with a NaN, "!=" (neq, unordered) true.
// SSE has no greater-than: it compares the other way round, in ASpare.
void TNativeWriter::CompareMask(TExtendedOp AOp, TVec AReg, const TOperand& ARight, TVec ASpare) {
  const TPredicate* predicates = Predicates;
  if (FLanes == 8) {
    FAsm.Avx512Cmp(predicates[AOp], k1, AReg, ARight);
    return FAsm.Vpmovm2q(AReg, k1);
  }
  if (FLanes == 4) return FAsm.AvxCmp(predicates[AOp], AReg, AReg, ARight);
  const TSseOp compare = IsVector() ? cmppd : cmpsd;
  if (AOp == exGreater || AOp == exGreaterEqual) {  // b < a, b <= a
    Load(ASpare, ARight);
    FAsm.Cmp(compare, AOp == exGreater ? prLess : prLessEqual, ASpare, AReg);
    return Move(AReg, ASpare);
  }
  FAsm.Cmp(compare, predicates[AOp], AReg, ARight);
}

// ucomisd a, b: a NaN sets ZF, PF and CF, a < b CF, a == b ZF. "<" and "<="
// compare b with a, so that a NaN fails them as it fails ">" and ">=".
void TNativeWriter::JumpUnless(TExtendedOp AOp, TVec AReg, const TOperand& ARight, TVec ASpare, TLabel AFalse) {
  if (AOp == exLess || AOp == exLessEqual) {
    Load(ASpare, ARight);
    FAsm.Sse(ucomisd, ASpare, AReg);
  } else {
    FAsm.Sse(ucomisd, AReg, ARight);
  }
  switch (AOp) {
    case exLess:
    case exGreater: return FAsm.Jcc(ccBelowOrEqual, AFalse);
    case exLessEqual:
    case exGreaterEqual: return FAsm.Jcc(ccBelow, AFalse);
    case exEqual:
      FAsm.Jcc(ccParity, AFalse);
      return FAsm.Jcc(ccNotEqual, AFalse);
    default: {  // !=: true where unordered
      const TLabel isTrue = FAsm.NewLabel();
      FAsm.Jcc(ccParity, isTrue);
      FAsm.Jcc(ccEqual, AFalse);
      return FAsm.Bind(isTrue);
    }
  }
}

void TNativeWriter::TruthMask(TVec AReg) {
  LoadConstant(RegisterPlan.Scratch2, 0.0);
  if (FLanes == 8) {
    FAsm.Avx512Cmp(prNotEqual, k1, AReg, RegisterPlan.Scratch2);
    return FAsm.Vpmovm2q(AReg, k1);
  }
  if (FLanes == 4) return FAsm.AvxCmp(prNotEqual, AReg, AReg, RegisterPlan.Scratch2);
  FAsm.Cmp(cmppd, prNotEqual, AReg, RegisterPlan.Scratch2);
}

// AVX-512: the mask's sign bits to k1, vblendmpd by it; AVX: vblendvpd by
// the mask; SSE: (mask & first) | (~mask & second).
void TNativeWriter::SelectLanes(TVec ASecond, std::int32_t AMask, std::int32_t AFirst) {
  const TVec mask = RegisterPlan.Scratch2;
  Load(mask, Slot(AMask));
  if (FLanes == 8) {
    FAsm.Vpmovq2m(k1, mask);
    return FAsm.Vblendmpd(ASecond, k1, ASecond, Slot(AFirst));
  }
  if (FLanes == 4) return FAsm.Vblendvpd(ASecond, ASecond, Slot(AFirst), mask);
  FAsm.Sse(andnpd, mask, ASecond);
  Load(ASecond, Slot(AMask));
  FAsm.Sse(andpd, ASecond, Slot(AFirst));
  FAsm.Sse(orpd, ASecond, mask);
}

// A NaN is true: it is not equal to 0.
void TNativeWriter::JumpIfZero(TVec ACondition, TLabel AFalse) {
  LoadConstant(RegisterPlan.Scratch2, 0.0);
  JumpUnless(exNotEqual, ACondition, RegisterPlan.Scratch2, RegisterPlan.Scratch2, AFalse);
}

void TNativeWriter::Jump(TLabel ATarget) { FAsm.Jmp(ATarget); }

// roundsd/roundpd are SSE4.1's, vroundpd AVX's and vrndscalepd AVX-512's
// (every machine with 4 or 8 lanes has them); ROUND is half away from zero,
// which no rounding mode is.
bool TNativeWriter::RoundsInLine(std::int32_t AOpcode) const {
  if (AOpcode != fnFloor && AOpcode != fnCeil && AOpcode != fnTrunc) return false;
  static const bool sse41 = __builtin_cpu_supports("sse4.1");
  return FLanes >= 4 || sse41;
}

void TNativeWriter::RoundInLine(std::int32_t AOpcode, TVec AReg) {
  const TRounding mode = AOpcode == fnFloor ? rnFloor : AOpcode == fnCeil ? rnCeil : rnTrunc;
  if (FLanes == 8) return FAsm.Vrndscalepd(AReg, AReg, mode);
  if (FLanes == 4) return FAsm.AvxRound(AReg, AReg, mode);
  FAsm.Round(IsVector() ? roundpd : roundsd, AReg, AReg, mode);
}

// A frame larger than a page is touched page by page, so that it grows into
// the stack's guard page in order.
void TNativeWriter::AllocateFrame(std::int32_t ABytes) {
  std::int32_t left = ABytes;
  for (; left > PageSize; left -= PageSize) {
    FAsm.Sub(rsp, PageSize);
    FAsm.Or(Ptr(rsp), 0);
  }
  if (left > 0) FAsm.Sub(rsp, left);
  FFrame = ABytes;
}

// RSP is 8 mod 16 after six pushes, and so is the frame. ZMM slots are
// 64-byte aligned: a load or a store of 64 bytes that crosses a cache line
// costs two; the frame pointer gives back what the alignment took.
void TNativeWriter::OpenLoop() {
  FAsm.Push(rbp);
  FAsm.Mov(rbp, rsp);
  for (TReg reg : {rbx, r12, r13, r14, r15}) FAsm.Push(reg);
  if (FLanes == 8) {
    FAsm.And(rsp, -ZmmAlignment);
    AllocateFrame(SlotBytes() * VectorFrameSlots());
  } else {
    AllocateFrame((SlotBytes() * VectorFrameSlots() + 15) / 16 * 16 + 8);
  }
  FAsm.Mov(rbx, rdi);
  FAsm.Mov(r12, std::uint64_t{0});
  FAsm.Mov(r13, rsi);
  FAsm.Mov(r15, rdx);
  // The columns' addresses wait in registers the loop leaves alone: R14, and
  // the argument registers where the routine calls nothing. Columns beyond
  // them are read from the table at each use.
  static constexpr std::int8_t bases[] = {r14, rcx, rsi, rdi, rdx, r8, r9, r10, r11};
  KeepColumnAddresses(bases);
  PlanLoopValues();
  FAgain = FAsm.NewLabel();
  if (FCopies == 2) {
    // Pairs of vectors; an odd count starts with the second copy, one
    // vector before the rows.
    FSecond = FAsm.NewLabel();
    FAsm.Shr(r15);
    FAsm.Jcc(ccNotBelow, FAgain);
    FAsm.Add(r15, 1);
    FAsm.Sub(r12, SlotBytes());
    FAsm.Jmp(FSecond);
  }
}

void TNativeWriter::StoreRows() {
  const TMem rows = Ptr(r13, r12, FCopy * SlotBytes());
  if (FLanes == 8) return FAsm.Avx512Store(movupd, rows, xmm0);
  if (FLanes == 4) return FAsm.AvxStore(movupd, rows, xmm0);
  FAsm.SseStore(movupd, rows, xmm0);
}

// The entry for hosts: the same two checks as the evaluator's own, on the
// running thread's data at its offsets from FS, then the point to the cells.
//   cmp  qword fs:[runs], 0       inside a host function: the cells are put back afterwards
//   jne  fallback
//   lea  rax, [rsp-need]          the stack the routine and its callees need; a
//   cmp  rax, fs:[low end]        leaf without a frame needs none beyond its
//   jbe  fallback                 return address, and skips this
//   movsd fs:[x], xmm0 ...
bool TNativeWriter::WriteHostEntry(std::size_t AStackNeed) {
  FFallback = FAsm.NewLabel();
  FHostEntry = FAsm.Offset();
  FAsm.Cmp(FsPtr(ThreadOffset(FGuard->RunDepth)), 0);
  FAsm.Jcc(ccNotZero, FFallback);
  if (StackUse() > 0) {
    FAsm.Lea(rax, Ptr(rsp, -static_cast<std::int32_t>(AStackNeed)));
    FAsm.Cmp(rax, FsPtr(ThreadOffset(ThreadStackLowEnd())));
    FAsm.Jcc(ccBelowOrEqual, FFallback);
  }
  for (int i = 0; i < 3; ++i) FAsm.SseStore(movsd, FsPtr(CellOffset(i)), DepthRegister(i));
  return true;
}

// RSP is 8 mod 16 at entry and 0 after push rbp; the frame is a multiple of 16.
void TNativeWriter::OpenFrame(std::int32_t AFrame) {
  FAsm.Push(rbp);
  FAsm.Mov(rbp, rsp);
  AllocateFrame(AFrame);
}

// Vector: the next vectors' rows, until the count runs out.
void TNativeWriter::Close() {
  if (IsVector()) {
    FAsm.Add(r12, SlotBytes() * FCopies);
    FAsm.Dec(r15);
    FAsm.Jcc(ccNotZero, FAgain);
    if (FLanes >= 4) FAsm.Vzeroupper();
    if (FLanes == 8)
      FAsm.Lea(rsp, Ptr(rbp, -5 * 8));  // the saved registers
    else
      FAsm.Add(rsp, FFrame);
    for (TReg reg : {r15, r14, r13, r12, rbx, rbp}) FAsm.Pop(reg);
  } else if (FFrame > 0) {
    FAsm.Leave();
  }
  FAsm.Ret();
  if (FHostEntry >= 0) {  // its fallback: the entry's context and the point are still in RDI and XMM0-2
    FAsm.Bind(FFallback);
    FAsm.Mov(rax, reinterpret_cast<std::uintptr_t>(FGuard->Fallback));
    FAsm.Jmp(rax);
  }
  FAsm.WritePool();
  FAsm.Finish();
}

std::size_t TNativeWriter::StackUse() const {
  if (IsVector()) return 5 * 8 + (FLanes == 8 ? ZmmAlignment - 8 : 0) + static_cast<std::size_t>(FFrame) + 8;
  return static_cast<std::size_t>(FFrame) + (FAnalysis.Calls ? 8 : 0);
}

}  // namespace quill::native
