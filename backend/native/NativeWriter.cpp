// The native code model: the command list compiled as a compiler would write
// it, by one value-stack writer with two lane policies.
//
//   scalar (1 lane)   double f(double x, double y, double z), per point:
//                     scalar double arithmetic and the C library's functions
//   vector (2 or 4)   void f(const double* const* columns, double* results,
//                     size_t vectors), a batch: several
//                     points per instruction, a vector function per call
//                     where the target has a vector math library, the C
//                     library's function lane by lane where it has none
//
// This file is the part every target shares: which value lies where, when it
// is loaded, what is folded, what is spilled before a call. The instructions
// are the target's (NativeWriter_x64.cpp, NativeWriter_a64.cpp).
//
// The values of the postfix stack live in vector registers by stack depth,
// value d in the register of depth d below the policy's register depths;
// deeper values live in home slots of the routine's frame. Constants and
// variables are not loaded when pushed but when an operation needs them, so
// "x*2" becomes one load and one multiplication with the constant; operations
// on constants are folded while the code is written (built-ins are pure, host
// functions are not folded).
//
// Every operation is the one C++ would perform on doubles, in the same order,
// with the same library functions, so the results are those of the formula
// written in C++ and compiled without fast-math or contraction, bit for bit;
// "^" with a small integral constant exponent becomes multiplications, which
// may round differently from FloatPower.
//
// Scalar frame, when the routine calls anything or runs out of registers:
//   [sp + 0]                 host calls' arguments beyond the registers'
//   [sp + 8 maxOut + 8 d]    home slot of stack depth d
//   [FSincosBase + 16 k]     sine and cosine of the k-th fused pair
//   [FArgumentBase + 8 i]    x, y, z as passed (when the routine calls anything)
// The stack pointer is 16-byte aligned below the frame, so every call is
// aligned, and a routine with a frame keeps a frame pointer, so that the code
// arena's one unwind rule holds at every call; a leaf calls nothing, so
// nothing unwinds through it.
// Until the first call the arguments wait in their copies' registers: reading
// x is then a register move instead of a load of the cell just written. No
// vector register survives a call, so across calls of library functions and
// FloatPower, which leave the cells alone, x, y and z are read from the frame,
// as a compiler keeps a value across a call; after a host function, which may
// change the cells (evaluations nested in it put them back), from the running
// thread's cells. A sine and a cosine of the same variable, with no host call
// between them that might change it, come from one call of sincos, as g++
// fuses them; its results are those of sin and cos.
#include "backend/native/NativeWriter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "backend/Analysis.h"
#include "backend/Code.h"
#include "backend/FloatPower.h"
#include "backend/LibraryCalls.h"
#include "backend/Routine.h"
#include "symbols/Builtins.h"

namespace quill::native {

namespace {

// The extended operations that are calls of the C library's functions of two
// doubles, as C++ calls them; the others are computed in line.
struct TBinaryCall {
  TExtendedOp Op;
  double (*Function)(double, double);
  const char* Name;  // also in the vector math library: _ZGVdN4vv_pow
};
using TBinaryFunction = double (*)(double, double);
const TBinaryCall BinaryCalls[] = {{exMod, static_cast<TBinaryFunction>(std::fmod), "fmod"},
                                   {exAtan2, static_cast<TBinaryFunction>(std::atan2), "atan2"},
                                   {exPowFunction, static_cast<TBinaryFunction>(std::pow), "pow"},
                                   {exHypot, static_cast<TBinaryFunction>(std::hypot), "hypot"}};

const TBinaryCall* FindBinaryCall(TExtendedOp AOp) {
  for (const TBinaryCall& call : BinaryCalls)
    if (call.Op == AOp) return &call;
  return nullptr;
}

}  // namespace

// The value at ADepth as an operand; what must be loaded first goes to
// AScratch.
TOperand TNativeWriter::OperandOf(int ADepth, TVec AScratch) {
  const TValue& value = At(ADepth);
  switch (value.Kind) {
    case vkConstant: return ConstantOperand(value.Constant, AScratch);
    case vkVariable: return CellOperand(value.Cell, AScratch);
    case vkRegister: return DepthRegister(ADepth);
    case vkMemory: break;
  }
  return Slot(Home(ADepth));
}

// The value of a cell: every variable from its column in the vector policy
// (a variable the batch does not bind has a column of its cell's value); in
// the scalar policy x, y and z from the registers they arrived in until the
// first call, then from the frame's copies until a host function is called,
// then from the running thread's cells, other cells by address.
TOperand TNativeWriter::CellOperand(std::intptr_t ACell, TVec AScratch) {
  const int i = FAnalysis.Cells.Find(ACell);
  if (IsVector()) return ColumnElement(i >= 0 ? i : 3 + static_cast<int>(FAnalysis.IndexOfVariable(ACell)));
  if (i < 0) return HostCell(ACell, AScratch);
  if (FArgumentsLive) {
    // Until the routine's first instruction the registers they arrived in
    // still hold them: x*2 multiplies XMM0 in place, with no move.
    if (FAsm.Offset() == FBodyStart) return DepthRegister(i);
    return static_cast<TVec>(RegisterPlan.FirstArgumentCopy + i);
  }
  if (!FHostCalled) return Slot(FArgumentBase + 8 * i);
  return ThreadCell(i);
}

// Loads the value at ADepth into its work register, unless it is there.
TVec TNativeWriter::Materialize(int ADepth) {
  TVec reg = WorkRegister(ADepth);
  if (At(ADepth).Kind != vkRegister) LoadTo(reg, ADepth);
  return reg;
}

// The value computed in AReg becomes the value at depth ADepth.
void TNativeWriter::Settle(int ADepth, TVec AReg) {
  if (ADepth < FRegisterDepths) {
    Move(DepthRegister(ADepth), AReg);
    Put(ADepth, {vkRegister});
  } else {
    Store(Home(ADepth), AReg);
    Put(ADepth, {vkMemory});
  }
}

void TNativeWriter::PushConstant(int ADepth, double AValue) {
  Put(ADepth, {vkConstant, AValue});
}

void TNativeWriter::PushVariable(int ADepth, std::intptr_t ACell) {
  Put(ADepth, {vkVariable, 0.0, ACell});
}

// Every vector register is the callee's to change: the values below ADepth
// go to their home slots first. Before a host function, which may write the
// host's cells, variables still to be read are read now, in formula order.
void TNativeWriter::SpillBelow(int ADepth, bool AReadVariables) {
  for (int d = 0; d < ADepth; ++d) {
    TValue& value = At(d);
    if (value.Kind == vkRegister) {
      Store(Home(d), DepthRegister(d));
      value.Kind = vkMemory;
    } else if (value.Kind == vkVariable && AReadVariables) {
      LoadTo(RegisterPlan.Scratch2, d);
      Store(Home(d), RegisterPlan.Scratch2);
      value.Kind = vkMemory;
    }
  }
}

// 1 / the value in AReg, in AReg.
void TNativeWriter::Reciprocal(TVec AReg) {
  LoadConstant(RegisterPlan.Scratch2, 1.0);
  Arith(arDiv, AReg, RegisterPlan.Scratch2, AReg);
}

// 1 / AValue where it is exact (AValue a power of two whose reciprocal is a
// double), else 0.
static double ExactReciprocal(double AValue) {
  int exponent = 0;
  const double reciprocal = 1.0 / AValue;
  if (!std::isfinite(reciprocal) || reciprocal == 0.0) return 0.0;
  if (std::fabs(std::frexp(AValue, &exponent)) != 0.5 || std::fabs(std::frexp(reciprocal, &exponent)) != 0.5) return 0.0;
  return reciprocal;
}

// A division by a power of two is the multiplication by its reciprocal, and
// a product with 2 the sum of the other factor with itself, as a compiler
// writes them: each pair gives the same exact result.
void TNativeWriter::Binary(TArith AOp, int ALeft) {
  if (AOp == arDiv && IsConstant(ALeft + 1))
    if (const double reciprocal = ExactReciprocal(ConstantAt(ALeft + 1)); reciprocal != 0.0) {
      At(ALeft + 1).Constant = reciprocal;
      AOp = arMul;
    }
  auto isTwo = [this](int ADepth) { return IsConstant(ADepth) && ConstantAt(ADepth) == 2.0; };
  if (AOp == arMul && (isTwo(ALeft) || isTwo(ALeft + 1))) {
    TVec reg = WorkRegister(ALeft);
    if (isTwo(ALeft + 1))
      reg = Materialize(ALeft);
    else
      LoadTo(reg, ALeft + 1);
    Arith(arAdd, reg, reg, reg);
    return Settle(ALeft, reg);
  }
  TVec reg = Materialize(ALeft);
  Arith(AOp, reg, reg, OperandOf(ALeft + 1, RegisterPlan.Scratch2));
  Settle(ALeft, reg);
}

// -x, |x| and the square root: the sign bit flipped or cleared, as C++ does.
void TNativeWriter::Unary(TArith AOp, int ADepth) {
  TVec reg = Materialize(ADepth);
  Arith(AOp, reg, reg, reg);
  Settle(ADepth, reg);
}

// x^n in the base's register; a base needed again waits in Scratch.
void TNativeWriter::ExpandedPower(int ABase, int AExponent) {
  struct TSteps {
    TNativeWriter& Writer;
    TVec Reg;
    void Square() { Writer.Arith(arMul, Reg, Reg, Reg); }
    void MultiplyByBase() { Writer.Arith(arMul, Reg, Reg, RegisterPlan.Scratch); }
    void Reciprocal() { Writer.Reciprocal(Reg); }
    void AddPositiveZero() {
      Writer.LoadConstant(RegisterPlan.Scratch2, 0.0);
      Writer.Arith(arAdd, Reg, Reg, RegisterPlan.Scratch2);
    }
  };
  TSteps steps{*this, Materialize(ABase)};
  const auto magnitude = static_cast<unsigned>(AExponent < 0 ? -AExponent : AExponent);
  if (magnitude & (magnitude - 1)) Move(RegisterPlan.Scratch, steps.Reg);  // more than one bit set
  MultiplyOut(AExponent, steps);
  Settle(ABase, steps.Reg);
}

// FloatPower, which has no vector form: the vector policy gives up.
bool TNativeWriter::GeneralPower(int ABase) {
  if (IsVector()) return false;
  SpillBelow(ABase, false);
  LoadTo(DepthRegister(0), ABase);
  LoadTo(DepthRegister(1), ABase + 1);
  Call(reinterpret_cast<const void*>(&FloatPower));
  Settle(ABase, DepthRegister(0));
  return true;
}

// A library function of the value at ADepth; library functions do not touch
// the host's cells.
void TNativeWriter::CallLibrary(const TLibraryCall& ACall, int ADepth) {
  const TVec result = DepthRegister(0);
  if (IsVector()) {
    const void* function = VectorFunction(ACall.Name, 1);
    if (!function) {
      CallPerLane(reinterpret_cast<const void*>(ACall.Function), 1, ADepth);
      if (!ACall.Reciprocal) return;
      LoadTo(result, ADepth);
      Reciprocal(result);
      return Settle(ADepth, result);
    }
    SpillBelow(ADepth, false);
    LoadTo(result, ADepth);
    Call(function);
  } else {
    SpillBelow(ADepth, false);
    LoadTo(result, ADepth);
    Call(reinterpret_cast<const void*>(ACall.Function));
  }
  if (ACall.Reciprocal) {
    const TVec one = DepthRegister(1);
    LoadConstant(one, 1.0);
    Arith(arDiv, one, one, result);
    Settle(ADepth, one);
  } else {
    Settle(ADepth, result);
  }
}

// Without a vector math library, the C library's function of AArguments
// doubles lane by lane: the arguments from ADepth on go to their home slots,
// each lane through the scalar function, and the result to the home slot of
// ADepth.
void TNativeWriter::CallPerLane(const void* AFunction, int AArguments, int ADepth) {
  SpillBelow(ADepth, false);
  for (int a = 0; a < AArguments; ++a) {
    if (At(ADepth + a).Kind == vkMemory) continue;
    LoadTo(DepthRegister(a), ADepth + a);
    Store(Home(ADepth + a), DepthRegister(a));
  }
  const std::int32_t home = Home(ADepth);
  for (int i = 0; i < FLanes; ++i) {
    for (int a = 0; a < AArguments; ++a) LoadDouble(DepthRegister(a), Home(ADepth + a) + 8 * i);
    Call(AFunction);
    StoreDouble(home + 8 * i, DepthRegister(0));
  }
  Put(ADepth, {vkMemory});
}

// fmod, atan2, pow, hypot of the values at ALeft and ALeft + 1.
void TNativeWriter::CallBinary(TExtendedOp AOp, int ALeft) {
  const TBinaryCall& call = *FindBinaryCall(AOp);
  const void* function = IsVector() ? VectorFunction(call.Name, 2) : reinterpret_cast<const void*>(call.Function);
  if (!function) return CallPerLane(reinterpret_cast<const void*>(call.Function), 2, ALeft);
  SpillBelow(ALeft, false);
  LoadTo(DepthRegister(0), ALeft);
  LoadTo(DepthRegister(1), ALeft + 1);
  Call(function);
  Settle(ALeft, DepthRegister(0));
}

// The right operand of an operation in line whose left value is in AReg: in
// a register of its own or in memory, so that Scratch2 stays free. Where
// both are deeper than the registers, it is read from its home slot.
TOperand TNativeWriter::RightOperand(int ALeft, TVec AReg) {
  const int right = ALeft + 1;
  const TVec load = right < FRegisterDepths ? DepthRegister(right) : RegisterPlan.Scratch;
  if (load != AReg) return OperandOf(right, load);
  if (At(right).Kind != vkMemory) {
    LoadTo(RegisterPlan.Scratch2, right);
    Store(Home(right), RegisterPlan.Scratch2);
    At(right).Kind = vkMemory;
  }
  return Slot(Home(right));
}

// Whether the next command is an IF: a comparison just before it is its
// condition.
bool TNativeWriter::NextIsIf() const {
  return FCommandIndex + 1 < FCommands.Count() && FCommands.GetUnchecked(FCommandIndex + 1)->ItemType == siIf;
}

// ALeft := ALeft op ALeft + 1 in line. A comparison that is the condition of
// the IF after it is not made 1 or 0: per point it jumps where it fails (after
// what the IF spills), in a vector it leaves its mask for the IF.
void TNativeWriter::Extended(TExtendedOp AOp, int ALeft) {
  if (FindBinaryCall(AOp)) return CallBinary(AOp, ALeft);
  const bool condition = AOp <= exNotEqual && NextIsIf();
  if (condition && !IsVector() && FAnalysis.Calls) SpillBelow(ALeft, true);
  const TVec reg = Materialize(ALeft);
  const TOperand right = RightOperand(ALeft, reg);
  if (condition && !IsVector()) {
    FConditionFalse = FAsm.NewLabel();
    JumpUnless(AOp, reg, right, RegisterPlan.Scratch2, FConditionFalse);
    FConditionJumped = true;
    return PushConstant(ALeft, 1.0);  // stands for the condition the jump has tested
  }
  if (condition) {
    CompareMask(AOp, reg, right, RegisterPlan.Scratch2);
    FConditionIsMask = true;
  } else {
    CompareOrSelect(AOp, reg, right, RegisterPlan.Scratch2);
  }
  Settle(ALeft, reg);
}

// c ? a : b. Per point, a jump past the value not chosen, so only the chosen
// one is computed. Both values end in the place of their depth (its register,
// or its home slot) and find the values below as the IF left them: where the
// routine calls anything, those go to their home slots first (a value's call
// would otherwise spill them in one branch only), and variables below are read
// now. After the join, x, y and z are read as the more cautious branch left
// them. A vector computes both values and selects lane by lane: the condition's
// mask and the first value wait in the condition's slots.
void TNativeWriter::If(int ADepth) {
  if (IsVector()) {
    const TVec reg = Materialize(ADepth);
    if (!FConditionIsMask) TruthMask(reg);
    FConditionIsMask = false;
    Store(ConditionSlot(static_cast<int>(FConditions.size())), reg);
    FConditions.push_back({});
    Cut(ADepth);
    return;
  }
  TOpenCondition condition{FConditionFalse, FAsm.NewLabel(), {}, FArgumentsLive, FHostCalled, false, false};
  if (!FConditionJumped) {
    if (FAnalysis.Calls) SpillBelow(ADepth, true);
    condition.Else = FAsm.NewLabel();
    JumpIfZero(Materialize(ADepth), condition.Else);
  }
  FConditionJumped = false;
  Cut(ADepth);
  condition.Below.assign(FStack.begin(), FStack.begin() + ADepth);
  FConditions.push_back(std::move(condition));
}

void TNativeWriter::Else(int ADepth) {
  TOpenCondition& condition = FConditions.back();
  if (IsVector()) {
    Store(ConditionSlot(static_cast<int>(FConditions.size()) - 1) + SlotBytes(), Materialize(ADepth));
    Cut(ADepth);
    return;
  }
  SettleInPlace(ADepth);
  Jump(condition.End);
  FAsm.Bind(condition.Else);
  condition.FirstArgumentsLive = FArgumentsLive;
  condition.FirstHostCalled = FHostCalled;
  std::copy(condition.Below.begin(), condition.Below.end(), FStack.begin());
  Cut(static_cast<int>(condition.Below.size()));
  FArgumentsLive = condition.ArgumentsLive;
  FHostCalled = condition.HostCalled;
}

void TNativeWriter::EndIf(int ADepth) {
  const TOpenCondition condition = std::move(FConditions.back());
  FConditions.pop_back();
  if (IsVector()) {
    const std::int32_t slots = ConditionSlot(static_cast<int>(FConditions.size()));
    const TVec reg = Materialize(ADepth);
    SelectLanes(reg, slots, slots + SlotBytes());
    return Settle(ADepth, reg);
  }
  SettleInPlace(ADepth);
  FAsm.Bind(condition.End);
  FArgumentsLive = FArgumentsLive && condition.FirstArgumentsLive;
  FHostCalled = FHostCalled || condition.FirstHostCalled;
}

// The first of a pair calls sincos into the pair's slots; both read their
// slot, the second without loading the variable again.
void TNativeWriter::FusedTrigonometry(const TSincosUse& AUse, std::int32_t AOpcode, int ADepth) {
  const std::int32_t slots = FSincosBase + 16 * AUse.Pair;
  TVec reg = WorkRegister(ADepth);
  if (AUse.Calls) {
    SpillBelow(ADepth, false);
    LoadTo(DepthRegister(0), ADepth);
    CallSincos(slots);
  }
  Cut(ADepth);
  LoadDouble(reg, slots + 8 * TrigonometricFamily(AOpcode));
  if (FindLibraryCall(AOpcode)->Reciprocal) Reciprocal(reg);
  Settle(ADepth, reg);
}

// Per point, a sine or cosine paired with its other half comes from sincos;
// "!x" is x == 0; FLOOR, CEIL and TRUNC are one instruction where the machine
// has it.
void TNativeWriter::Library(int AIndex, const TLibraryCall& ACall, int ADepth) {
  if (ACall.Opcode == fnNot) {
    PushConstant(ADepth + 1, 0.0);
    return Extended(exEqual, ADepth);
  }
  if (RoundsInLine(ACall.Opcode)) {
    const TVec reg = Materialize(ADepth);
    RoundInLine(ACall.Opcode, reg);
    return Settle(ADepth, reg);
  }
  if (!IsVector()) {
    if (const TSincosUse* use = FAnalysis.SincosAt(AIndex)) return FusedTrigonometry(*use, ACall.Opcode, ADepth);
  }
  CallLibrary(ACall, ADepth);
}

// The first arguments go to the registers of the first depths (0-7) in
// formula order, the rest to the outgoing area, the first of them at [sp].
// Stack arguments first: they need only the scratch registers, and the
// register moves run upwards (argument i comes from the register of depth
// d+i, d+i >= i), so no move overwrites an argument still to be moved.
void TNativeWriter::CallHost(std::intptr_t ACell, int AParamCount, int AFirst) {
  SpillBelow(AFirst, true);
  for (int i = RegisterArguments; i < AParamCount; ++i) {
    LoadTo(RegisterPlan.Scratch2, AFirst + i);
    StoreDouble(8 * (i - RegisterArguments), RegisterPlan.Scratch2);
  }
  for (int i = 0; i < AParamCount && i < RegisterArguments; ++i) LoadTo(DepthRegister(i), AFirst + i);
  CallThroughCell(ACell);
  FArgumentsLive = false;
  FHostCalled = true;  // a host function may change the cells as well
  Settle(AFirst, DepthRegister(0));
}

// A loop of at most this many bytes computes VectorCopies vectors per
// iteration: its counting and jumping are then a large part of its work.
constexpr std::int32_t ShortLoop = 512;

void TNativeWriter::PlanLoopValues() {
  FColumnRegisters.assign(3 + FAnalysis.Variables.size(), std::nullopt);
  FColumnReads.assign(FColumnRegisters.size(), 0);
  if (FDryRun || FAnalysis.Calls) return;  // a call may change every vector register
  TCode scratch;
  TNativeWriter dry(FCommands, FAnalysis, scratch, FLanes, false);
  dry.FDryRun = true;
  if (!dry.Write()) return;
  if (scratch.Size() <= ShortLoop) FCopies = VectorCopies;
  struct TCandidate {
    int Saving;  // loads per iteration
    int Slot;    // a column's, or -1
    double Constant;
  };
  std::vector<TCandidate> candidates;
  for (std::size_t s = 0; s < dry.FColumnReads.size(); ++s)
    if (dry.FColumnReads[s] > 1) candidates.push_back({dry.FColumnReads[s] - 1, static_cast<int>(s), 0.0});
  for (const TLoopConstant& constant : dry.FLoopConstants) candidates.push_back({constant.Uses, -1, constant.Value});
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const TCandidate& A, const TCandidate& B) { return A.Saving > B.Saving; });
  // The stack's registers, and one more: "!x" compares with a 0 pushed above
  // the deepest value the analysis counts.
  int next = FAnalysis.MaxDepth + 1;
  for (const TCandidate& candidate : candidates) {
    if (next >= RegisterPlan.VectorDepths) break;
    const TVec reg = DepthRegister(next++);
    if (candidate.Slot >= 0)
      FColumnRegisters[static_cast<std::size_t>(candidate.Slot)] = reg;
    else
      FLoopConstants.push_back({candidate.Constant, 0, reg});
  }
  for (const TLoopConstant& constant : FLoopConstants) BroadcastConstant(constant.Register, constant.Value);
}

void TNativeWriter::KeepColumnAddresses(std::span<const std::int8_t> ARegisters) {
  const std::size_t free = FAnalysis.Calls ? 1 : ARegisters.size();
  std::size_t used = 0;
  FColumnBases.assign(3 + FAnalysis.Variables.size(), -1);
  for (std::size_t s = 0; s < FColumnBases.size() && used < free; ++s) {
    if (s < 3 && !FAnalysis.ArgumentRead[s]) continue;
    FColumnBases[s] = ARegisters[used++];
    LoadColumnAddress(FColumnBases[s], static_cast<int>(s));
  }
}

void TNativeWriter::StartRows() {
  FAsm.Bind(FCopy == 0 ? FAgain : FSecond);
  for (std::size_t s = 0; s < FColumnRegisters.size(); ++s)
    if (FColumnRegisters[s]) Load(*FColumnRegisters[s], ColumnRows(static_cast<int>(s)));
}

TOperand TNativeWriter::ColumnElement(int ASlot) {
  if (const std::optional<TVec> kept = KeptColumn(ASlot)) return *kept;
  return ColumnRows(ASlot);
}

std::optional<TVec> TNativeWriter::KeptColumn(int ASlot) {
  const auto slot = static_cast<std::size_t>(ASlot);
  if (FDryRun) ++FColumnReads[slot];
  return slot < FColumnRegisters.size() ? FColumnRegisters[slot] : std::nullopt;
}

// Constants compare by their bits: -0 is not +0.
std::optional<TVec> TNativeWriter::KeptConstant(double AValue) {
  auto same = [AValue](const TLoopConstant& A) { return std::bit_cast<std::uint64_t>(A.Value) == std::bit_cast<std::uint64_t>(AValue); };
  auto found = std::find_if(FLoopConstants.begin(), FLoopConstants.end(), same);
  if (!FDryRun) return found == FLoopConstants.end() ? std::nullopt : std::optional<TVec>(found->Register);
  if (found == FLoopConstants.end()) FLoopConstants.push_back({AValue, 1, DepthRegister(0)});
  else ++found->Uses;
  return std::nullopt;
}

std::int32_t TNativeWriter::PlanScalarFrame() {
  if (!FAnalysis.Calls && FAnalysis.MaxDepth <= ScalarDepths) return 0;
  FHomeBase = 8 * FAnalysis.MaxStackArguments;
  FSincosBase = FHomeBase + 8 * FAnalysis.MaxDepth;
  FArgumentBase = FSincosBase + 16 * FAnalysis.SincosPairs;
  const std::int32_t frame = FArgumentBase + (FAnalysis.Calls ? 8 * 3 : 0);
  return (frame + 15) / 16 * 16;
}

// Scalar: the arguments x, y and z arrive in the registers of depths 0-2,
// where the stack's first values go: they move to their copies, and to the
// frame when the routine calls anything. A leaf that fits the registers has
// no frame.
void TNativeWriter::Prologue() {
  if (IsVector()) return OpenLoop();
  for (int i = 0; i < 3; ++i)
    if (FAnalysis.ArgumentRead[i]) Move(static_cast<TVec>(RegisterPlan.FirstArgumentCopy + i), DepthRegister(i));
  const std::int32_t frame = PlanScalarFrame();
  if (frame == 0) return;
  OpenFrame(frame);
  if (FAnalysis.Calls)
    for (int i = 0; i < 3; ++i)
      if (FAnalysis.ArgumentKept[i]) StoreDouble(FArgumentBase + 8 * i, DepthRegister(i));
}

// The result into register 0 (+0 for an empty list); a vector's rows stored.
void TNativeWriter::Epilogue() {
  if (FStackSize == 0)
    LoadConstant(DepthRegister(0), 0.0);
  else
    LoadTo(DepthRegister(0), 0);
  if (IsVector()) StoreRows();
}

bool TNativeWriter::Write() {
  if (IsVector() && !FAnalysis.HostCalls.empty()) return false;  // host functions go point by point
  // The entry for hosts comes first and runs on into the routine. A routine
  // that calls host functions has none: its evaluations keep a record.
  if (FGuard && !IsVector() && FAnalysis.HostCalls.empty()) {
    FFrame = PlanScalarFrame();  // what the prologue reserves, so that StackUse counts it
    WriteHostEntry(StackUse() + EvaluationReserve);
  }
  FStack.resize(static_cast<std::size_t>(FAnalysis.MaxDepth) + 1);  // room for the deepest stack at once
  FEntry = FAsm.Offset();
  Prologue();
  FBodyStart = FAsm.Offset();
  // Each copy of a vector loop's body computes the next vector of rows.
  for (FCopy = 0; FCopy < FCopies; ++FCopy) {
    if (IsVector()) StartRows();
    Cut(0);
    FCommandIndex = 0;
    if (!Walk(FCommands, FRegisterDepths)) return false;
    Epilogue();
  }
  Close();
  return true;
}

}  // namespace quill::native

namespace quill {

static int GLaneLimit = 0;

// The policies are 2, 4 and 8 lanes wide: a limit between them takes the
// narrower width, and none goes below 2.
int BatchLanes() noexcept {
  int lanes = native::MachineBatchLanes();
  while (GLaneLimit > 0 && lanes > GLaneLimit && lanes > 2) lanes /= 2;
  return lanes;
}

void LimitBatchLanes(int ALanes) noexcept { GLaneLimit = ALanes; }

TWrittenRoutine WriteNativeRoutine(const TCommandList& ACommands, const TAnalysis& AAnalysis, TCode& ACode,
                                   std::string* AListing, const THostEntryGuard* AGuard) {
  native::TNativeWriter writer(ACommands, AAnalysis, ACode, 1, AListing != nullptr, AGuard);
  writer.Write();
  if (AListing) *AListing = writer.Listing();
  return {writer.StackUse(), writer.Entry(), writer.HostEntry()};
}

int WriteBatchRoutine(const TCommandList& ACommands, const TCellAddresses& ACells, TCode& ACode, std::size_t& AStackUse,
                      std::string* AListing, std::vector<std::intptr_t>* ASlots) {
  TAnalysis analysis;
  // The list compiled per point already, at its level.
  Analyze(ACommands, {true, native::RegisterPlan.VectorDepths, false, true}, ACells, analysis);
  if (analysis.Variables.size() > MaxBatchVariables) return 0;
  if (ASlots) *ASlots = ColumnSlots(ACells, analysis.ArgumentRead, analysis.Variables);
  const int lanes = BatchLanes();
  // A frame beyond the bound goes point by point, where the scalar routine's
  // smaller frame serves.
  if (static_cast<std::size_t>(8 * lanes) * static_cast<std::size_t>(analysis.MaxDepth + 2 * analysis.MaxConditions) >
      MaxRoutineStack)
    return 0;
  native::TNativeWriter writer(ACommands, analysis, ACode, lanes, AListing != nullptr);
  if (!writer.Write()) return 0;
  if (AListing) *AListing = writer.Listing();
  AStackUse = writer.StackUse();
  return lanes;
}

}  // namespace quill
