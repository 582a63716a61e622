// The native writer: the command list compiled as a compiler would write it,
// by one value-stack writer with two lane policies (NativeWriter.cpp), and the
// instructions of each target in its own file (NativeWriter_x64.cpp,
// NativeWriter_a64.cpp), as the x87 templates are split between CodeGen.cpp
// and the files of each target. This header is the writer's inside: the
// shared part and the target parts meet here; hosts of the model use
// NativeCodeGen.h.
#pragma once

#include "backend/native/NativeCodeGen.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/Analysis.h"
#include "backend/LibraryCalls.h"
#include "backend/Walker.h"
#if defined(__x86_64__)
#include "backend/x86_64/Assembler_x64.h"
#else
#include "backend/aarch64/Assembler_a64.h"
#endif

namespace quill::native {

#if defined(__x86_64__)
using TVec = x64::TXmm;           // a vector register
using TOperand = x64::TRm;        // an operation's last source: a register or memory
using TMachineAssembler = x64::TAssembler;
#else
using TVec = a64::TVReg;
// An operation's last source: a register or a double in memory. A64
// computes on registers only: the target part loads memory into a scratch
// register first.
struct TOperand {
  TOperand(TVec AReg) : IsMemory(false), Reg(AReg) {}
  TOperand(const a64::TMem& AMem) : IsMemory(true), Mem(AMem) {}
  bool IsMemory;
  TVec Reg = a64::v0;
  a64::TMem Mem{};
};
using TMachineAssembler = a64::TAssembler;
#endif

// The registers of the stack depths, of the arguments' copies and the two
// scratch registers, and how many depths each policy keeps in registers:
// defined by the target part.
struct TRegisterPlan {
  TVec Scratch;            // the work register of deeper values
  TVec Scratch2;           // constants, masks, operands
  TVec FirstArgumentCopy;  // scalar: x, y, z wait in this register and the next two
  int VectorDepths;        // vector: depths in registers
};
extern const TRegisterPlan RegisterPlan;
// The register of stack depth ADepth (below the policy's register depths);
// register i is also where the i-th double argument of a call goes, and
// register 0 where a call's result comes back. Inline: the writer asks for it
// at every value it moves.
#if defined(__x86_64__)
inline TVec DepthRegister(int ADepth) { return static_cast<TVec>(ADepth); }
#else
// V8-15 are skipped: eight registers whose low halves a callee keeps.
inline TVec DepthRegister(int ADepth) { return static_cast<TVec>(ADepth < RegisterArguments ? ADepth : ADepth + 8); }
#endif
constexpr int ScalarDepths = NativeAnalysisOptions.RegisterDepths;

enum TValueKind : std::uint8_t {
  vkConstant,  // not loaded: Constant
  vkVariable,  // not loaded: the double in the cell at Cell
  vkRegister,  // in the register of its depth
  vkMemory,    // in the home slot of its depth
};

struct TValue {
  TValueKind Kind;
  double Constant = 0.0;
  std::intptr_t Cell = 0;
};

// The writer of the commands the shared walk hands it (backend/Walker.h).
class TNativeWriter : public TCommandWalker<TNativeWriter> {
public:
  TNativeWriter(const TCommandList& ACommands, const TAnalysis& AAnalysis, TCode& ACode, int ALanes, bool AListing,
                const THostEntryGuard* AGuard = nullptr)
      : FCommands(ACommands), FAnalysis(AAnalysis), FAsm(ACode, AListing), FLanes(ALanes),
        FRegisterDepths(ALanes == 1 ? ScalarDepths : RegisterPlan.VectorDepths), FGuard(AGuard) {}

  // Writes the routine; false when the vector policy cannot compute the
  // formula lane-parallel (the caller then goes point by point).
  bool Write();
  // The most bytes below its entry's stack pointer that the routine written
  // uses itself: the saved registers, the frame, a call's return address.
  std::size_t StackUse() const;
  // The offsets of the entries written (scalar): the routine's, and the
  // entry for hosts, -1 when there is none.
  std::int32_t Entry() const { return FEntry; }
  std::int32_t HostEntry() const { return FHostEntry; }
  std::string Listing() const { return FAsm.Listing(); }

private:
  bool IsVector() const { return FLanes > 1; }
  std::int32_t SlotBytes() const { return 8 * FLanes; }

  friend class TCommandWalker<TNativeWriter>;

  // -- Target part: one instruction (or a short sequence) per operation ---------------
  // ADest := ASource1 op ASource2 (unary operations: op ASource2); the target
  // part picks the instruction of the lane policy.
  void Arith(TArith AOp, TVec ADest, TVec ASource1, const TOperand& ASource2);
  // Nothing where the value is there already, which settling a value mostly finds.
  void Move(TVec ADest, TVec ASource) {
    if (ADest != ASource) MoveRegister(ADest, ASource);
  }
  void MoveRegister(TVec ADest, TVec ASource);  // ADest != ASource
  void Load(TVec ADest, const TOperand& ASource);
  // Every lane of the register to the frame at AOffset from the stack pointer.
  void Store(std::int32_t AOffset, TVec ASource);
  // The low double only, to or from the frame (per-lane calls, stack arguments).
  void StoreDouble(std::int32_t AOffset, TVec ASource);
  void LoadDouble(TVec ADest, std::int32_t AOffset);
  void LoadConstant(TVec ADest, double AValue);
  // The double at AOffset in the frame, as an operand.
  TOperand Slot(std::int32_t AOffset);
  // A constant as an operand; what must be loaded first goes to AScratch.
  TOperand ConstantOperand(double AValue, TVec AScratch);
  // Vector: every lane of ADest := AValue, from the constant pool.
  void BroadcastConstant(TVec ADest, double AValue);
  // Vector: the rows in memory of the column of ASlot (0-2: x, y, z; 3 + k:
  // the host variable Variables[k] of the analysis) that the copy FCopy reads.
  TOperand ColumnRows(int ASlot);
  // Vector, before the loop: the register ARegister := the address of the
  // column of ASlot, from the columns' table.
  void LoadColumnAddress(int ARegister, int ASlot);
  // The running thread's cell of x, y or z.
  TOperand ThreadCell(int AIndex);
  // A host variable's cell, by address.
  TOperand HostCell(std::intptr_t ACell, TVec AScratch);
  void Call(const void* AFunction);
  // Calls the host function whose address is in the cell at ACell.
  void CallThroughCell(std::intptr_t ACell);
  // sincos(value in register 0, &slot sine, &slot cosine).
  void CallSincos(std::int32_t ASlots);
  // The vector function of the C library function AName of AArguments
  // doubles for the policy's lanes, or null.
  const void* VectorFunction(const char* AName, int AArguments) const;
  // The vector routine's entry: registers saved, the frame, the registers of
  // the columns' table, the row offset, the results and the count, the top of
  // the loop.
  void OpenLoop();
  // The scalar routine's frame of AFrame bytes below its frame record.
  void OpenFrame(std::int32_t AFrame);
  // Scalar: the entry for hosts (THostEntryGuard), where the target writes
  // one, at FHostEntry: jumps to FFallback unless the guard's checks pass
  // with AStackNeed bytes, then stores x, y and z in the running thread's
  // cells, and runs on into the routine. False where it writes none.
  bool WriteHostEntry(std::size_t AStackNeed);
  // Vector: the copy's rows of results, from register 0.
  void StoreRows();
  // The vector routine loops, and every routine returns, its constant pool
  // behind it.
  void Close();
  // Between commands: a target whose constant loads reach only so far writes
  // the pool so far where the code stands. RIP-relative loads reach any
  // constant of a routine: on x86-64 there is nothing to do, in line.
#if defined(__x86_64__)
  void KeepPoolInReach() {}
#else
  void KeepPoolInReach();
#endif
  // The extended language's operations in line. Comparisons: AReg := 1 or 0;
  // MIN, MAX: AReg := the C++ row's value. ARight is a register or memory;
  // ASpare is free to use.
  void CompareOrSelect(TExtendedOp AOp, TVec AReg, const TOperand& ARight, TVec ASpare);
  // A comparison's mask: every lane of AReg := all ones where it holds, else 0.
  void CompareMask(TExtendedOp AOp, TVec AReg, const TOperand& ARight, TVec ASpare);
  // Scalar: jumps to AFalse where the comparison fails (a NaN fails all but !=).
  void JumpUnless(TExtendedOp AOp, TVec AReg, const TOperand& ARight, TVec ASpare, TLabel AFalse);
  // Vector: every lane of AReg := all ones where it is not 0 (NaN included), else 0.
  void TruthMask(TVec AReg);
  // Vector: ASecond := the lanes of the frame's AFirst where the frame's
  // mask at AMask is set, else its own.
  void SelectLanes(TVec ASecond, std::int32_t AMask, std::int32_t AFirst);
  // Scalar: jumps to AFalse where the value in ACondition is 0 (not NaN).
  void JumpIfZero(TVec ACondition, TLabel AFalse);
  void Jump(TLabel ATarget);
  // Whether FLOOR, CEIL, TRUNC or ROUND (AOpcode) is one instruction on this
  // machine in this policy, and that instruction on AReg.
  bool RoundsInLine(std::int32_t AOpcode) const;
  void RoundInLine(std::int32_t AOpcode, TVec AReg);

  // -- Values ---------------------------------------------------------------------------
  TValue& At(int ADepth) { return FStack[static_cast<std::size_t>(ADepth)]; }
  std::int32_t Home(int ADepth) const { return FHomeBase + SlotBytes() * ADepth; }
  TVec WorkRegister(int ADepth) const { return ADepth < FRegisterDepths ? DepthRegister(ADepth) : RegisterPlan.Scratch; }
  bool IsConstant(int ADepth) { return At(ADepth).Kind == vkConstant; }
  double ConstantAt(int ADepth) { return At(ADepth).Constant; }
  TOperand OperandOf(int ADepth, TVec AScratch);
  TOperand CellOperand(std::intptr_t ACell, TVec AScratch);
  void LoadTo(TVec AReg, int ADepth) { Load(AReg, OperandOf(ADepth, AReg)); }
  TVec Materialize(int ADepth);
  // The stack cut at ADepth, AValue on top. The values live in FStack, which
  // only grows, up to the deepest stack.
  void Put(int ADepth, const TValue& AValue) {
    const auto depth = static_cast<std::size_t>(ADepth);
    if (depth >= FStack.size()) GrowStack(depth + 1);
    FStack[depth] = AValue;
    FStackSize = ADepth + 1;
  }
  // Out of line: Write makes room for the deepest stack first, and a growth
  // path in line would make every caller of Put save registers for it.
  [[gnu::noinline]] void GrowStack(std::size_t ASize) { FStack.resize(ASize); }
  void Cut(int ADepth) { FStackSize = ADepth; }
  void Settle(int ADepth, TVec AReg);
  void SpillBelow(int ADepth, bool AReadVariables);
  void Reciprocal(TVec AReg);
  void SettleInPlace(int ADepth) { Settle(ADepth, Materialize(ADepth)); }
  TOperand RightOperand(int ALeft, TVec AReg);
  // Vector: the top of the body's copy FCopy (the loop's own top for the
  // first), and the columns that the loop keeps loaded for it.
  void StartRows();
  // Vector, before the loop: the first columns the routine reads keep their
  // addresses in ARegisters (FColumnBases), in slot order; where the routine
  // calls, in the first only, which a call must leave alone.
  void KeepColumnAddresses(std::span<const std::int8_t> ARegisters);
  // This iteration's vector of the column of ASlot, kept or in memory.
  TOperand ColumnElement(int ASlot);
  bool NextIsIf() const;
  // Vector: the slots of the conditions open, two for each (the mask, the
  // first value), behind the home slots.
  int VectorFrameSlots() const { return FAnalysis.MaxDepth + 2 * FAnalysis.MaxConditions; }
  std::int32_t ConditionSlot(int ALevel) const { return Home(FAnalysis.MaxDepth + 2 * ALevel); }

  // -- The walk's hooks -----------------------------------------------------------------
  void PushConstant(int ADepth, double AValue);
  void PushVariable(int ADepth, std::intptr_t ACell);
  void Binary(TArith AOp, int ALeft);
  void Unary(TArith AOp, int ADepth);
  void ExpandedPower(int ABase, int AExponent);
  bool GeneralPower(int ABase);
  void Library(int AIndex, const TLibraryCall& ACall, int ADepth);
  void CallHost(std::intptr_t ACell, int AParamCount, int AFirst);
  void Extended(TExtendedOp AOp, int ALeft);
  void If(int ADepth);
  void Else(int ADepth);
  void EndIf(int ADepth);
  void AfterCommand() {
    KeepPoolInReach();
    ++FCommandIndex;
  }

  // -- Values the loop keeps in registers -------------------------------------------------
  // A vector routine that calls nothing keeps, in the registers above the
  // stack's, what its iterations read more than once or alike: a column read
  // twice a row is loaded once at the top of the loop, a constant is broadcast
  // once before it. A dry run of the writer counts the reads; PlanLoopValues
  // gives the free registers to the values that save the most loads, and
  // broadcasts the constants kept.
  void PlanLoopValues();
  // The register that holds this iteration's vector of the column of ASlot,
  // if one does (a dry run counts the read).
  std::optional<TVec> KeptColumn(int ASlot);
  // The register that holds AValue in every lane, if one does (a dry run
  // counts the broadcast).
  std::optional<TVec> KeptConstant(double AValue);
  struct TLoopConstant {
    double Value;
    int Uses;       // dry run: broadcasts per iteration
    TVec Register;  // the register it waits in
  };

  // -- Library calls --------------------------------------------------------------------
  void CallLibrary(const TLibraryCall& ACall, int ADepth);
  void CallPerLane(const void* AFunction, int AArguments, int ADepth);
  void CallBinary(TExtendedOp AOp, int ALeft);
  void FusedTrigonometry(const TSincosUse& AUse, std::int32_t AOpcode, int ADepth);
  // The scalar frame's layout (home slots, sincos slots, argument copies);
  // its size, a multiple of 16, or 0 when the routine needs none.
  std::int32_t PlanScalarFrame();
  void AllocateFrame(std::int32_t ABytes);
  void Prologue();
  void Epilogue();

  const TCommandList& FCommands;
  const TAnalysis& FAnalysis;
  TMachineAssembler FAsm;
  const int FLanes;
  const int FRegisterDepths;
  std::vector<TValue> FStack;  // the postfix stack while the code is written: its first FStackSize values
  int FStackSize = 0;
  std::int32_t FHomeBase = 0;  // offset of the home slot of depth 0
  std::int32_t FFrame = 0;     // bytes reserved by the prologue below the saved registers; 0: no frame
  std::int32_t FSincosBase = 0;
  std::int32_t FArgumentBase = 0;  // scalar: the frame's copies of x, y and z
  bool FArgumentsLive = true;  // scalar: the argument copies still hold x, y and z as passed
  bool FHostCalled = false;    // scalar: a host function has been called, the cells are read again
  TLabel FAgain;               // vector: the top of the loop
  TLabel FSecond;              // vector: the second copy of the body, where an odd count starts
  int FCopies = 1;             // copies of the body; a vector loop's each compute the next vector of rows
  int FCopy = 0;               // vector: the copy being written
  std::vector<std::int8_t> FColumnBases;  // vector: by slot, the register that holds its column's address; -1: the table's
  bool FDryRun = false;                    // vector: counting the loop's reads, for PlanLoopValues
  std::vector<int> FColumnReads;           // dry run: by slot, reads per iteration
  std::vector<TLoopConstant> FLoopConstants;  // dry run: every constant the loop broadcasts; then those kept
  std::vector<std::optional<TVec>> FColumnRegisters;  // by slot, the register of this iteration's vector
  // A condition being written. Per point its values are branches: both end
  // with the value in the place of its depth and find the values below where
  // the IF left them. A vector computes both and selects lane by lane.
  struct TOpenCondition {
    TLabel Else, End;          // scalar: the second value, the join
    std::vector<TValue> Below;  // scalar: the values below, as the IF left them
    bool ArgumentsLive, HostCalled;            // at the IF
    bool FirstArgumentsLive, FirstHostCalled;  // at the end of the first value
  };
  std::vector<TOpenCondition> FConditions;  // open, the innermost last
  int FCommandIndex = 0;          // the command being written
  bool FConditionJumped = false;  // scalar: the IF's comparison has jumped to FConditionFalse where it fails
  TLabel FConditionFalse;
  bool FConditionIsMask = false;  // vector: the IF's condition is a comparison's mask
  std::int32_t FPoolStart = 0;    // where the code stood when the pool was last written
  const THostEntryGuard* FGuard;  // scalar: write an entry for hosts, guarded so
  TLabel FFallback;               // where the entry for hosts goes when its checks fail
  std::int32_t FEntry = 0;
  std::int32_t FHostEntry = -1;
  std::int32_t FBodyStart = -1;   // scalar: where the code stood after the prologue
};

// Points per vector on the machine running (the target part decides).
int MachineBatchLanes() noexcept;
// Copies of the body in a short loop that calls nothing (the target part
// decides): two vectors of rows per iteration halve the counting and jumping.
extern const int VectorCopies;

}  // namespace quill::native
