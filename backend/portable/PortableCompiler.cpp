// The portable model's compiler: one pass over the command list that keeps,
// for each waiting value of the postfix stack, where it is found (the
// accumulator, a slot, a constant not yet used, a cell not yet read), and
// writes an instruction only where a value is computed.
#include <cmath>

#include "backend/LibraryCalls.h"
#include "backend/portable/Portable.h"
#include "backend/FloatPower.h"
#include "symbols/Cells.h"
#include "symbols/Builtins.h"

namespace quill {
namespace {

enum TKind : std::uint8_t { kAcc, kR, kK, kV };

struct TEntry {
  TKind Kind;
  std::uint32_t Slot = 0;       // kR
  double K = 0.0;               // kK
  const double* Cell = nullptr; // kV
};

class TPortableCompiler {
public:
  TPortableCompiler(const TAnalysis& AAnalysis, const std::vector<THostTarget>& ATargets, TPortableProgram& AProgram)
      : FCells(AAnalysis.Cells), FTargets(ATargets), FProgram(AProgram),
        FJunk(TPortableProgram::ArgumentSlots + static_cast<std::uint32_t>(AAnalysis.MaxDepth)) {
    FProgram.Code.clear();
    FProgram.Calls.clear();
    FProgram.FrameSlots = FJunk + 1;
    FStack.reserve(static_cast<std::size_t>(AAnalysis.MaxDepth) + 1);
  }

  void Compile(const TCommandList& ACommands);

private:
  static std::uint32_t Temp(int ADepth) { return TPortableProgram::ArgumentSlots + static_cast<std::uint32_t>(ADepth); }
  int Top() const { return static_cast<int>(FStack.size()) - 1; }

  TPortableInsn& Emit(TPortableOp AOp) {
    TPortableInsn& insn = FProgram.Code.emplace_back();
    insn.Op = AOp;
    return insn;
  }
  // The accumulator is about to take a new value: the waiting value it holds
  // moves to its depth's slot. Returns the slot it goes to (the junk slot
  // when it holds none).
  std::uint32_t FreeAccumulator() {
    if (FAccDepth < 0) return FJunk;
    const std::uint32_t slot = Temp(FAccDepth);
    FStack[static_cast<std::size_t>(FAccDepth)] = {kR, slot};
    FAccDepth = -1;
    return slot;
  }
  void SetAccumulator(int ADepth) {
    FStack.resize(static_cast<std::size_t>(ADepth) + 1);
    FStack[static_cast<std::size_t>(ADepth)] = {kAcc};
    FAccDepth = ADepth;
  }
  void PushConstant(int ADepth, double AValue) {
    if (FAccDepth >= ADepth) FAccDepth = -1;
    FStack.resize(static_cast<std::size_t>(ADepth) + 1);
    FStack[static_cast<std::size_t>(ADepth)] = {kK, 0, AValue};
  }
  // An operand's fields: the left one in A or Imm, the right one in B or Imm.
  static void SetOperand(TPortableInsn& AInsn, const TEntry& AEntry, bool ALeft) {
    switch (AEntry.Kind) {
      case kR: (ALeft ? AInsn.A : AInsn.B) = AEntry.Slot; break;
      case kK: AInsn.Imm.K = AEntry.K; break;
      case kV: AInsn.Imm.Cell = AEntry.Cell; break;
      case kAcc: break;
    }
  }
  void ToAccumulator(int ADepth);
  void Binary(TPortableOperation AOperation, double (*AFold)(double, double));
  void Power();
  void Unary(TPortableOp AOpAcc, double (*AFold)(double));
  void Function(std::int32_t AOpcode, int AParamCount);
  void PushVariable(const double* ACell);
  void Materialize(int ADepth, bool AArgument);
  void CallHost(int AParamCount);

  const TCellAddresses FCells;  // how the list names x, y and z
  const std::vector<THostTarget>& FTargets;
  TPortableProgram& FProgram;
  const std::uint32_t FJunk;
  std::vector<TEntry> FStack;
  int FAccDepth = -1;       // the depth whose value the accumulator holds; -1: none
  bool FAfterCall = false;  // a host function has been called: x, y, z are read from their cells again
};

void TPortableCompiler::ToAccumulator(int ADepth) {
  if (FAccDepth == ADepth) return;
  const TEntry entry = FStack[static_cast<std::size_t>(ADepth)];
  static constexpr TPortableOp loads[] = {poLoadR, poLoadR, poLoadK, poLoadV};
  const std::uint32_t spill = FreeAccumulator();
  TPortableInsn& insn = Emit(loads[entry.Kind]);
  insn.Spill = spill;
  SetOperand(insn, entry, true);
  FStack[static_cast<std::size_t>(ADepth)] = {kAcc};
  FAccDepth = ADepth;
}

// Constants are folded with the operation C++ performs at run time, so the
// result is the same.
void TPortableCompiler::Binary(TPortableOperation AOperation, double (*AFold)(double, double)) {
  const int left = Top() - 1;
  TEntry l = FStack[static_cast<std::size_t>(left)];
  TEntry r = FStack[static_cast<std::size_t>(left + 1)];
  if (l.Kind == kK && r.Kind == kK) return PushConstant(left, AFold(l.K, r.K));
  TPortableShape shape;
  if (l.Kind == kAcc) {
    shape = r.Kind == kR ? shAccR : r.Kind == kK ? shAccK : shAccV;
  } else if (r.Kind == kAcc) {
    shape = l.Kind == kR ? shRAcc : l.Kind == kK ? shKAcc : shVAcc;
  } else if (l.Kind == kR && r.Kind != kR) {
    shape = r.Kind == kK ? shRK : shRV;
  } else if (r.Kind == kR) {
    shape = l.Kind == kR ? shRR : l.Kind == kK ? shKR : shVR;
  } else {  // constants and cells: the left one into the accumulator first
    ToAccumulator(left);
    l = {kAcc};
    shape = r.Kind == kK ? shAccK : shAccV;
  }
  const bool fresh = shape >= shRR;
  const std::uint32_t spill = fresh ? FreeAccumulator() : 0;
  TPortableInsn& insn = Emit(BinaryOp(AOperation, shape));
  insn.Spill = spill;
  SetOperand(insn, l, true);
  SetOperand(insn, r, false);
  SetAccumulator(left);
}

// x^n with a small integral constant n is multiplied out where the native
// model does it (a base within its scalar registers), anything else is
// FloatPower.
void TPortableCompiler::Power() {
  const int base = Top() - 1;
  const TEntry exponent = FStack[static_cast<std::size_t>(base + 1)];
  const TEntry& b = FStack[static_cast<std::size_t>(base)];
  if (b.Kind == kK && exponent.Kind == kK) return PushConstant(base, FloatPowerValue(b.K, exponent.K));
  if (exponent.Kind != kK || base >= ExpandedPowerDepths || !IsExpandedExponent(exponent.K))
    return Binary(poPow, FloatPowerValue);
  const auto n = static_cast<std::int32_t>(exponent.K);
  if (n == 0) return PushConstant(base, 1.0);
  if (n == 2 && b.Kind == kR) {  // x^2 is x*x: one instruction from the slot
    TPortableInsn& insn = Emit(poMulRR);
    insn.A = insn.B = b.Slot;
    insn.Spill = FreeAccumulator();
    return SetAccumulator(base);
  }
  ToAccumulator(base);
  Emit(poPower).A = static_cast<std::uint32_t>(n);
  SetAccumulator(base);
}

void TPortableCompiler::Unary(TPortableOp AOpAcc, double (*AFold)(double)) {
  const int depth = Top();
  const TEntry entry = FStack[static_cast<std::size_t>(depth)];
  if (entry.Kind == kK) return PushConstant(depth, AFold(entry.K));
  if (entry.Kind == kR) {
    TPortableInsn& insn = Emit(static_cast<TPortableOp>(AOpAcc + 1));  // the R form follows the Acc form
    insn.A = entry.Slot;
    insn.Spill = FreeAccumulator();
    return SetAccumulator(depth);
  }
  ToAccumulator(depth);
  Emit(AOpAcc);
}

void TPortableCompiler::Function(std::int32_t AOpcode, int AParamCount) {
  switch (AOpcode) {
    case fnNeg: return Unary(poNegAcc, [](double A) { return -A; });
    case fnAbs: return Unary(poAbsAcc, [](double A) { return std::fabs(A); });
    case fnSqrt: return Unary(poSqrtAcc, [](double A) { return std::sqrt(A); });
    case fnPi: return PushConstant(Top() + 1, M_PI);
    case fnSum: return Binary(poAdd, [](double A, double B) { return A + B; });
    default: break;
  }
  (void)AParamCount;
  const TLibraryCall* call = FindLibraryCall(AOpcode);  // the analysis let only built-ins through
  const int depth = Top();
  const TEntry entry = FStack[static_cast<std::size_t>(depth)];
  if (entry.Kind == kK) {
    const double value = call->Function(entry.K);
    return PushConstant(depth, call->Reciprocal ? 1.0 / value : value);
  }
  ToAccumulator(depth);
  Emit(call->Reciprocal ? poLibraryReciprocal : poLibrary).Imm.Function = call->Function;
}

// x, y and z are the slots of the values passed, until a host function,
// which may change the cells, has been called; then they are read from the
// cells. Other variables are read where they are used.
void TPortableCompiler::PushVariable(const double* ACell) {
  const int depth = Top() + 1;
  for (std::uint32_t a = 0; a < 3; ++a) {
    if (reinterpret_cast<std::intptr_t>(ACell) != FCells.Cells[a]) continue;
    FStack.push_back({kR, a});
    if (!FAfterCall) return;
    TPortableInsn& insn = Emit(poLoadArgument);
    insn.A = a;
    insn.B = Temp(depth);
    FStack.back().Slot = Temp(depth);
    return;
  }
  FStack.push_back({kV, 0, 0.0, ACell});
}

// The value at ADepth into a slot before a host call: a cell is read now,
// before the host function may change it; an argument goes to its depth's
// slot, where the call finds it.
void TPortableCompiler::Materialize(int ADepth, bool AArgument) {
  TEntry& entry = FStack[static_cast<std::size_t>(ADepth)];
  const std::uint32_t slot = Temp(ADepth);
  if (entry.Kind == kAcc) {
    Emit(poStore).B = slot;
    FAccDepth = -1;
  } else if (entry.Kind == kV || (AArgument && (entry.Kind == kK || entry.Slot != slot))) {
    static constexpr TPortableOp copies[] = {poStore, poCopyR, poCopyK, poCopyV};
    TPortableInsn& insn = Emit(copies[entry.Kind]);
    insn.B = slot;
    SetOperand(insn, entry, true);
  } else {
    return;
  }
  entry = {kR, slot};
}

void TPortableCompiler::CallHost(int AParamCount) {
  const int first = Top() + 1 - AParamCount;
  for (int d = 0; d <= Top(); ++d) Materialize(d, d >= first);
  const auto target = static_cast<std::uint32_t>(FProgram.Calls.size());
  FProgram.Calls.push_back(FTargets[target]);
  FProgram.Calls.back().ParamCount = static_cast<std::uint32_t>(AParamCount);  // what the list passes
  TPortableInsn& insn = Emit(poCall);
  insn.A = target;
  insn.B = Temp(first);
  FAfterCall = true;
  SetAccumulator(first);
}

void TPortableCompiler::Compile(const TCommandList& ACommands) {
  for (int i = 0; i < ACommands.Count(); ++i) {
    const TStackItem& item = *ACommands.GetUnchecked(i);
    switch (item.ItemType) {
      case siConst: PushConstant(Top() + 1, item.Value); break;
      case siVariable: PushVariable(reinterpret_cast<const double*>(item.Operand)); break;
      case siOperation:
        switch (item.OpType) {
          case otAdd: Binary(poAdd, [](double A, double B) { return A + B; }); break;
          case otSub: Binary(poSub, [](double A, double B) { return A - B; }); break;
          case otMul: Binary(poMul, [](double A, double B) { return A * B; }); break;
          case otDiv: Binary(poDiv, [](double A, double B) { return A / B; }); break;
          default: Power(); break;  // the analysis let only otPow through
        }
        break;
      case siFunction: Function(static_cast<std::int32_t>(item.Operand), item.ParamCount); break;
      case siExternalFunction: CallHost(item.ParamCount); break;
    }
  }
  if (FStack.empty()) PushConstant(0, 0.0);  // an empty list stands for 0
  ToAccumulator(0);
  Emit(poReturn);
}

}  // namespace

void CompilePortable(const TCommandList& ACommands, const TAnalysis& AAnalysis, const std::vector<THostTarget>& ATargets,
                     TPortableProgram& AProgram) {
  TPortableCompiler compiler(AAnalysis, ATargets, AProgram);
  compiler.Compile(ACommands);
  AProgram.Run = PortableRunOf(AProgram);
}

}  // namespace quill
