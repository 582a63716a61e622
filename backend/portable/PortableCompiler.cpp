// The portable model's compiler: one pass over the command list that keeps,
// for each waiting value of the postfix stack, where it is found (the
// accumulator, a slot, a constant not yet used, a cell not yet read), and
// writes an instruction only where a value is computed.
#include <algorithm>
#include <cmath>

#include "backend/LibraryCalls.h"
#include "backend/Walker.h"
#include "backend/portable/Portable.h"
#include "symbols/Cells.h"

namespace quill {
namespace {

enum TKind : std::uint8_t { kAcc, kR, kK, kV };

struct TEntry {
  TKind Kind;
  std::uint32_t Slot = 0;       // kR; kV: the variable's Column
  double K = 0.0;               // kK
  const double* Cell = nullptr; // kV
};

// The writer of the commands the shared walk hands it (backend/Walker.h).
class TPortableCompiler : public TCommandWalker<TPortableCompiler> {
public:
  TPortableCompiler(const TAnalysis& AAnalysis, const std::vector<THostTarget>& ATargets, TPortableProgram& AProgram)
      : FAnalysis(AAnalysis), FCells(AAnalysis.Cells), FTargets(ATargets), FProgram(AProgram),
        FJunk(TPortableProgram::ArgumentSlots + static_cast<std::uint32_t>(AAnalysis.MaxDepth)) {
    FProgram.Code.clear();
    FProgram.Calls.clear();
    // After the junk slot, two per open condition (its condition and its
    // first value), then two per sine/cosine pair.
    FPairs = FJunk + 1 + 2 * static_cast<std::uint32_t>(AAnalysis.MaxConditions);
    FProgram.FrameSlots = FPairs + 2 * static_cast<std::uint32_t>(AAnalysis.SincosPairs);
    FPairWritten.assign(static_cast<std::size_t>(AAnalysis.SincosPairs), false);
    FProgram.Slots = ColumnSlots(AAnalysis.Cells, AAnalysis.ArgumentRead, AAnalysis.Variables);
    FStack.reserve(static_cast<std::size_t>(AAnalysis.MaxDepth) + 1);
  }

  void Compile(const TCommandList& ACommands);

private:
  friend class TCommandWalker<TPortableCompiler>;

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
  bool IsConstant(int ADepth) const { return FStack[static_cast<std::size_t>(ADepth)].Kind == kK; }
  double ConstantAt(int ADepth) const { return FStack[static_cast<std::size_t>(ADepth)].K; }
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
      case kV:
        AInsn.Imm.Cell = AEntry.Cell;
        AInsn.Column = static_cast<std::uint16_t>(AEntry.Slot);  // a program of more never runs in blocks
        break;
      case kAcc: break;
    }
  }
  void ToAccumulator(int ADepth);
  void Materialize(int ADepth, bool AArgument);
  void EmitBinary(TPortableOperation AOperation, int ALeft);

  // The walk's hooks.
  void PushVariable(int ADepth, std::intptr_t ACell);
  void Binary(TArith AOp, int ALeft) { EmitBinary(PortableOperation(AOp), ALeft); }
  void Unary(TArith AOp, int ADepth);
  void ExpandedPower(int ABase, int AExponent);
  bool GeneralPower(int ABase) {
    EmitBinary(poPow, ABase);
    return true;
  }
  void Library(int AIndex, const TLibraryCall& ACall, int ADepth);
  bool SineOrCosine(const TSincosUse& AUse, const TLibraryCall& ACall, int ADepth);
  void CallHost(std::intptr_t ACell, int AParamCount, int AFirst);
  void Extended(TExtendedOp AOp, int ALeft) { EmitBinary(PortableOperation(AOp), ALeft); }
  void If(int ADepth);
  void Else(int ADepth);
  void EndIf(int ADepth);

  // A condition being written: where its jumps go is known only later.
  struct TCondition {
    std::size_t IfAt;              // the If instruction
    std::size_t ElseAt = 0;        // the Else instruction
    std::vector<TEntry> Below;     // the waiting values below it, as both values find them
  };
  std::uint32_t ConditionSlot() const { return FJunk + 1 + 2 * static_cast<std::uint32_t>(FConditions.size() - 1); }

  const TAnalysis& FAnalysis;
  const TCellAddresses FCells;  // how the list names x, y and z
  const std::vector<THostTarget>& FTargets;
  TPortableProgram& FProgram;
  const std::uint32_t FJunk;
  std::uint32_t FPairs = 0;         // the first slot of the sine/cosine pairs
  std::vector<bool> FPairWritten;   // by pair: its Sincos has been written
  std::vector<TEntry> FStack;
  int FAccDepth = -1;       // the depth whose value the accumulator holds; -1: none
  std::vector<TCondition> FConditions;  // open, the innermost last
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

// ALeft := ALeft op ALeft + 1, in the shape the operands' places give.
void TPortableCompiler::EmitBinary(TPortableOperation AOperation, int ALeft) {
  TEntry l = FStack[static_cast<std::size_t>(ALeft)];
  TEntry r = FStack[static_cast<std::size_t>(ALeft + 1)];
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
    ToAccumulator(ALeft);
    l = {kAcc};
    shape = r.Kind == kK ? shAccK : shAccV;
  }
  const bool fresh = shape >= shRR;
  const std::uint32_t spill = fresh ? FreeAccumulator() : 0;
  TPortableInsn& insn = Emit(BinaryOp(AOperation, shape));
  insn.Spill = spill;
  SetOperand(insn, l, true);
  SetOperand(insn, r, false);
  SetAccumulator(ALeft);
}

// x^n where the native model multiplies it out; a power of a slot is one
// instruction, x^2 of it a product.
void TPortableCompiler::ExpandedPower(int ABase, int AExponent) {
  const TEntry& b = FStack[static_cast<std::size_t>(ABase)];
  if (b.Kind == kR) {
    TPortableInsn& insn = Emit(AExponent == 2 ? poMulRR : poPowerR);
    insn.A = b.Slot;
    insn.B = AExponent == 2 ? b.Slot : static_cast<std::uint32_t>(AExponent);
    insn.Spill = FreeAccumulator();
    return SetAccumulator(ABase);
  }
  ToAccumulator(ABase);
  Emit(poPower).A = static_cast<std::uint32_t>(AExponent);
  SetAccumulator(ABase);
}

void TPortableCompiler::Unary(TArith AOp, int ADepth) {
  const TPortableOp opAcc = PortableUnary(AOp);
  const TEntry entry = FStack[static_cast<std::size_t>(ADepth)];
  if (entry.Kind == kR) {
    TPortableInsn& insn = Emit(static_cast<TPortableOp>(opAcc + 1));  // the R form follows the Acc form
    insn.A = entry.Slot;
    insn.Spill = FreeAccumulator();
    return SetAccumulator(ADepth);
  }
  ToAccumulator(ADepth);
  Emit(opAcc);
}

// A function of a slot is one instruction; a sine or cosine that the
// analysis pairs with its other half comes from one call of sincos, as in
// the native model.
void TPortableCompiler::Library(int AIndex, const TLibraryCall& ACall, int ADepth) {
  const TEntry entry = FStack[static_cast<std::size_t>(ADepth)];
  if (const TSincosUse* use = FAnalysis.SincosAt(AIndex); use && entry.Kind == kR)
    if (SineOrCosine(*use, ACall, ADepth)) return;
  if (entry.Kind == kR && !ACall.Reciprocal) {
    TPortableInsn& insn = Emit(poLibraryR);
    insn.A = entry.Slot;
    insn.Imm.Function = ACall.Function;
    insn.Spill = FreeAccumulator();
    return SetAccumulator(ADepth);
  }
  ToAccumulator(ADepth);
  Emit(ACall.Reciprocal ? poLibraryReciprocal : poLibrary).Imm.Function = ACall.Function;
}

// The first of a pair writes sincos of its slot into the pair's slots; both
// then find their value there (1 / it for the reciprocals). False where the
// pair's call was not written (its first use was not of a slot): the
// function is called on its own.
bool TPortableCompiler::SineOrCosine(const TSincosUse& AUse, const TLibraryCall& ACall, int ADepth) {
  const std::uint32_t pair = FPairs + 2 * static_cast<std::uint32_t>(AUse.Pair);
  if (AUse.Calls) {
    TPortableInsn& insn = Emit(poSincos);
    insn.A = FStack[static_cast<std::size_t>(ADepth)].Slot;
    insn.B = pair;
    FPairWritten[static_cast<std::size_t>(AUse.Pair)] = true;
  } else if (!FPairWritten[static_cast<std::size_t>(AUse.Pair)]) {
    return false;
  }
  const std::uint32_t slot = pair + static_cast<std::uint32_t>(TrigonometricFamily(ACall.Opcode));
  if (!ACall.Reciprocal) {
    FStack[static_cast<std::size_t>(ADepth)] = {kR, slot};
    return true;
  }
  PushConstant(ADepth, 1.0);
  FStack.push_back({kR, slot});
  EmitBinary(poDiv, ADepth);
  return true;
}

// x, y and z are the slots of the values passed, until a host function,
// which may change the cells, has been called; then they are read from the
// cells. Other variables are read where they are used.
void TPortableCompiler::PushVariable(int ADepth, std::intptr_t ACell) {
  for (std::uint32_t a = 0; a < 3; ++a) {
    if (ACell != FCells.Cells[a]) continue;
    FStack.push_back({kR, a});
    if (!FAfterCall) return;
    TPortableInsn& insn = Emit(poLoadArgument);
    insn.A = a;
    insn.B = Temp(ADepth);
    FStack.back().Slot = Temp(ADepth);
    return;
  }
  FStack.push_back({kV, FAnalysis.IndexOfVariable(ACell), 0.0, reinterpret_cast<const double*>(ACell)});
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

// The host functions are the targets in list order: the cell is the target's.
void TPortableCompiler::CallHost(std::intptr_t /*ACell*/, int AParamCount, int AFirst) {
  for (int d = 0; d <= Top(); ++d) Materialize(d, d >= AFirst);
  const auto target = static_cast<std::uint32_t>(FProgram.Calls.size());
  FProgram.Calls.push_back(FTargets[target]);
  FProgram.Calls.back().ParamCount = static_cast<std::uint32_t>(AParamCount);  // what the list passes
  TPortableInsn& insn = Emit(poCall);
  insn.A = target;
  insn.B = Temp(AFirst);
  FAfterCall = true;
  SetAccumulator(AFirst);
}

// c ? a : b. Per point the If jumps past a where c is 0 and the Else past b,
// so only the value chosen is computed (a host function in the other is not
// called); a block computes both and the EndIf picks lane by lane. Both
// values must find the waiting values below them in the same places: those
// in the accumulator or still in their cells go to their slots first, and
// each value starts from that state.
void TPortableCompiler::If(int ADepth) {
  for (int d = 0; d < ADepth; ++d) Materialize(d, false);
  ToAccumulator(ADepth);
  FAccDepth = -1;
  FStack.resize(static_cast<std::size_t>(ADepth));
  FConditions.push_back({FProgram.Code.size(), 0, FStack});
  TPortableInsn& insn = Emit(poIf);
  insn.A = ConditionSlot();
}

void TPortableCompiler::Else(int ADepth) {
  ToAccumulator(ADepth);
  TCondition& condition = FConditions.back();
  condition.ElseAt = FProgram.Code.size();
  Emit(poElse).A = ConditionSlot() + 1;
  FProgram.Code[condition.IfAt].B = static_cast<std::uint32_t>(FProgram.Code.size());
  FStack = condition.Below;
  FAccDepth = -1;
  // FAfterCall stays as the first value left it: reading x, y and z from
  // their cells is right after a call and before one alike.
}

void TPortableCompiler::EndIf(int ADepth) {
  ToAccumulator(ADepth);
  TCondition& condition = FConditions.back();
  TPortableInsn& insn = Emit(poEndIf);
  insn.A = ConditionSlot();
  insn.B = ConditionSlot() + 1;
  FProgram.Code[condition.ElseAt].B = static_cast<std::uint32_t>(FProgram.Code.size());
  FConditions.pop_back();
}

// A command makes an instruction or none, mostly: room for one each up front,
// so that a long program is written where it stays, never copied as it grows
// (pages reserved and not written take no memory).
void TPortableCompiler::Compile(const TCommandList& ACommands) {
  FProgram.Code.reserve(static_cast<std::size_t>(ACommands.Count()) + 2);
  Walk(ACommands, ExpandedPowerDepths);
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
  if (AProgram.Run == &InterpretPortable) FuseInstructions(AProgram.Code);
  ThreadPortableCode(AProgram);
}

// -- Fusing ------------------------------------------------------------------------
namespace {

// The operation and shape of an arithmetic instruction (Add...Div in any
// shape); false for the others.
bool ArithmeticOf(std::uint16_t AOp, TPortableOperation& AOperation, TPortableShape& AShape) {
  if (AOp < poAddAccR || AOp > poDivVR) return false;
  AOperation = static_cast<TPortableOperation>((AOp - poAddAccR) / shCount);
  AShape = static_cast<TPortableShape>((AOp - poAddAccR) % shCount);
  return true;
}

// The fused instruction that computes AFirst and then ASecond, into
// AFused; false where none does.
bool FusePair(const TPortableInsn& AFirst, const TPortableInsn& ASecond, TPortableInsn& AFused) {
  TPortableOperation op1, op2;
  TPortableShape shape1, shape2;
  if (AFirst.Op == poOperand) return false;  // the second word of an instruction
  // Neg, Abs or Sqrt of the value an Op2 Acc,Op1 Shape has just combined.
  if (ASecond.Op >= poNegAcc && ASecond.Op <= poSqrtR && (ASecond.Op - poNegAcc) % 2 == 0 &&
      AFirst.Op >= poAddAccAddRR && AFirst.Op <= poDivAccDivKR) {
    AFused = AFirst;
    AFused.Op = UnaryIntoOp(static_cast<TArith>(arFirstUnary + (ASecond.Op - poNegAcc) / 2),
                            static_cast<TPortableOp>(AFirst.Op));
    return true;
  }
  if (!ArithmeticOf(ASecond.Op, op2, shape2)) return false;
  // The second combines the value the first spilled with the first's: the
  // spill slot is read only there (it holds the waiting value of one depth,
  // which the second consumes), so the waiting value may stay in the
  // accumulator instead.
  if (shape2 == shRAcc && ASecond.A == AFirst.Spill) {
    AFused = AFirst;
    AFused.Spill = 0;
    if (AFirst.Op == poLibraryR) {
      AFused.Op = static_cast<std::uint16_t>(poAddAccLibraryR + int{op2});
      return true;
    }
    if (AFirst.Op >= poAddAccRAddAccK && AFirst.Op < poAddAccLibraryR) {  // an Op1 Shape1,Op2 K
      const int then = AFirst.Op - poAddAccRAddAccK;
      if ((then & 2) == 0) return false;  // its first operation has the accumulator as operand
      AFused.Op = IntoThenOp(op2, static_cast<TPortableOperation>(then / 16), static_cast<TPortableOperation>(then / 4 % 4),
                             then & 1 ? shKAcc : shAccK);
      return true;
    }
    if (!ArithmeticOf(AFirst.Op, op1, shape1) || (shape1 != shRR && shape1 != shRK && shape1 != shKR)) return false;
    AFused.Op = IntoOp(op2, op1, shape1);
    return true;
  }
  // A constant after a value of the accumulator and a slot, or of two slots.
  if ((shape2 == shAccK || shape2 == shKAcc) && ArithmeticOf(AFirst.Op, op1, shape1) &&
      (shape1 == shAccR || shape1 == shRR)) {
    AFused = AFirst;
    AFused.Op = ThenOp(op1, shape1, op2, shape2);
    AFused.Imm.K = ASecond.Imm.K;
    return true;
  }
  return false;
}

// The two words of Op2 Op1 Shape1,Op3 Shape3 where AFirst (a side: a new
// value) is followed by AInto, an Op2 Acc,Op3 Shape3 whose other side
// combines with it; false where they are no such pair.
bool FuseShifted(const TPortableInsn& AFirst, const TPortableInsn& AInto, TPortableInsn& AFused,
                 TPortableInsn& AOperand) {
  TPortableOperation op1;
  TPortableShape shape1;
  if (!ArithmeticOf(AFirst.Op, op1, shape1) || AInto.Op < poAddAccAddRR || AInto.Op > poDivAccDivKR) return false;
  const int into = AInto.Op - poAddAccAddRR;  // by op2, then op3, then RR, RK, KR
  static constexpr TPortableShape shapes[] = {shRR, shRK, shKR};
  const int side1 = ShiftSide(op1, shape1);
  const int side3 = ShiftSide(static_cast<TPortableOperation>(into / 3 % 4), shapes[into % 3]);
  if (side1 < 0 || side3 < 0) return false;
  AFused = AFirst;  // its Spill and K
  AFused.Op = ShiftedOp(static_cast<TPortableOperation>(into / 12), side1, side3);
  AFused.A = shape1 == shRK ? AFirst.A : AFirst.B;  // the slots, wherever each shape has it
  AFused.B = shapes[into % 3] == shRK ? AInto.A : AInto.B;
  AOperand = TPortableInsn{};
  AOperand.Op = poOperand;
  AOperand.Imm.K = AInto.Imm.K;
  return true;
}

// The fusing pass, for code with jumps (AJumps: IF and ELSE, whose targets
// start no pair and move with the code) or without, which needs no record of
// where anything goes.
template <bool AJumps>
void Fuse(std::vector<TPortableInsn>& ACode) {
  const std::size_t count = ACode.size();
  std::vector<bool> target(AJumps ? count + 1 : 0, false);
  if constexpr (AJumps)
    for (const TPortableInsn& insn : ACode)
      if (insn.Op == poIf || insn.Op == poElse) target[insn.B] = true;
  const auto isTarget = [&](std::size_t AIndex) { return AJumps && target[AIndex]; };
  // Each instruction's new place; the code is rewritten in place, each
  // instruction joined to the one written before it where a fused
  // instruction computes both (which may be a fused one already).
  std::vector<std::uint32_t> moved(AJumps ? count + 1 : 0);
  std::vector<std::size_t> first(AJumps ? count : 0);  // by new place: the first instruction joined there
  std::size_t out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    TPortableInsn fused, operand;
    if (out > 0 && !isTarget(i) && FusePair(ACode[out - 1], ACode[i], fused)) {
      if constexpr (AJumps) moved[i] = static_cast<std::uint32_t>(out - 1);
      ACode[out - 1] = fused;
      // A side of a sum or product just joined into the value before it: the
      // two make one instruction of two words, in the same places.
      if (out > 1 && !(AJumps && target[first[out - 1]]) &&
          FuseShifted(ACode[out - 2], ACode[out - 1], fused, operand)) {
        ACode[out - 2] = fused;
        ACode[out - 1] = operand;
      }
    } else {
      if constexpr (AJumps) {
        first[out] = i;
        moved[i] = static_cast<std::uint32_t>(out);
      }
      ACode[out++] = ACode[i];
    }
  }
  ACode.resize(out);
  if constexpr (AJumps) {
    moved[count] = static_cast<std::uint32_t>(out);
    for (TPortableInsn& insn : ACode)
      if (insn.Op == poIf || insn.Op == poElse) insn.B = moved[insn.B];
  }
}

}  // namespace

void FuseInstructions(std::vector<TPortableInsn>& ACode) {
  const bool jumps = std::any_of(ACode.begin(), ACode.end(),
                                 [](const TPortableInsn& AInsn) { return AInsn.Op == poIf || AInsn.Op == poElse; });
  if (jumps) return Fuse<true>(ACode);
  Fuse<false>(ACode);
}

}  // namespace quill
