// The x87 templates of the build's target, as the code generator uses them.
// WriteX87Routine walks the command list and calls one of these per entry;
// each processor's folder writes its own encodings (i386/CodeGen_i386.cpp,
// x86_64/CodeGen_x64.cpp).
//
// The command list's value stack is the processor stack: every waiting value
// lies there as an 8-byte double. The x87 register stack is used inside one
// entry's code, and to hand one value from an entry to the next in ST0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "backend/Code.h"
#include "symbols/Cells.h"
#include "symbols/CommandList.h"
#include "symbols/Builtins.h"
#if defined(__x86_64__)
#include "backend/x86_64/Assembler_x64.h"
#else
#include "backend/Assembler.h"
#endif

namespace quill {

class TEmitter {
public:
  // ACells: how the command list names x, y and z, whose cells are read
  // FS-relative on x86-64 (the running thread's).
  explicit TEmitter(TCode& ACode, const TCellAddresses& ACells = ThisThreadsCells(), bool AListing = false)
      : FCode(ACode), FAsm(ACode, AListing), FCells(ACells) {}
  // The instructions written, as a listing (only with AListing).
  std::string Listing() const { return FAsm.Listing(); }

  // push-result: ST0 moves onto the processor stack as a double.
  void PushResult();
  // fetch: the double on top of the processor stack moves into ST0.
  void Fetch();
  // push-result directly followed by fetch, written as nothing: the value
  // stays in ST0. The stack use counts the slot, as the pair would.
  void KeepInST0() noexcept { Reach(8); }
  // ST0 := +0.0, the value of an empty command list.
  void LoadZero();
  // The constant goes onto the processor stack; the x87 unit is not used.
  void PushConst(double AValue);
  // ST0 := the double in the cell at ACell (on x86-64 the running thread's
  // own cell when ACell names x, y or z).
  void LoadVariable(std::intptr_t ACell);
  // The operator on ST0 (left) and ST1 (right), leaving the result in ST0.
  void Operator(TOpType AOperator);
  // The built-in of AOpcode on ST0 (first argument), ST1...; result in ST0.
  void Function(std::int32_t AOpcode);
  // Calls the host function whose address is in the cell at ACell; its
  // AParamCount arguments lie on the processor stack; result in ST0.
  void CallExternal(std::intptr_t ACell, std::uint8_t AParamCount);
  // The extended language's conditions. If: the condition on top of the
  // processor stack is taken; where it is 0 the code goes on at the second
  // value. Else: the first value goes to ST0 and the code jumps past the
  // second. EndIf: both ways meet with the chosen value in ST0, which goes
  // onto the processor stack.
  void If();
  // If for a comparison of ST0 (left) with ST1 (right), which it takes.
  void IfComparison(TOpType AComparison);
  void Else();
  void EndIf();
  // The routine's entry (x86-64: the frame pointer).
  void Prologue();
  // Hands ST0 to the caller and returns.
  void Return();

  // The most bytes below its entry's stack pointer that the routine has
  // used so far: waiting values, arguments, return addresses of its calls.
  std::size_t StackUse() const noexcept { return FStackUse; }

  // push-result directly followed by fetch: the pair the peephole pass deletes,
  // as the templates encode it.
  static std::string_view PeepholePattern();
  // The peephole pass over the routine written, then the jumps' displacements.
  // The pairs are those noted as they were written: a fetch that begins
  // where a push-result ended. Other templates never contain the pattern, so
  // this deletes what a search for it would find, without reading the code.
  void Optimize() {
    FAsm.Optimize(FPairs, static_cast<std::int32_t>(PeepholePattern().size()));
    FAsm.Finish();
  }

private:
  void Emit(const TInsn& AInsn) { FAsm.Insn(AInsn); }
  void Emit(const TInsn& AInsn, std::int32_t AImmediate) { FAsm.Insn(AInsn, AImmediate); }
  void EmitAll(std::initializer_list<TInsn> AInsns) {
    for (const TInsn& insn : AInsns) Emit(insn);
  }
  void EmitReduced(const TInsn& AInsn);  // a trigonometric instruction that accepts any argument
  void WriteReduced(const TInsn& AInsn); // the same through the assembler
  void EmitExp(bool ANatural = true);     // e^x, or 2^x
  void CallPower();                       // "^": FloatPower(ST0, ST1), result in ST0
  void Compare(TOpType AComparison);      // 1.0 or 0.0: ST0 (left) compared with ST1 (right)
  void CompareFlags(TOpType AComparison); // ZF: the comparison holds ("!=": fails)
  void EmitIsZero();                      // ZF: ST0 is 0 (not NaN); ST0 is taken
  void EmitTruth(const TInsn& AJumpIfTrue);  // ST0 := 1.0 where the jump is taken, else 0.0
  void EmitKeepFirst(bool AMax);          // MIN, MAX: ST0 or ST1, as NumPy chooses
  void EmitRemainder();                   // "%": ST0 fmod ST1
  void EmitFloor();                       // the floor of ST0, in any rounding mode
  void EmitRound();                       // ST0 rounded half away from zero
  void EmitSignOfSecond();                // ST0 := ST0 with the sign of ST1, which is taken
  [[noreturn]] void Unsupported();        // a built-in that never stands in a command list
  // Calls a C library entry (x87/LibraryEntries.h) of AArity arguments, ST0
  // the first; result in ST0.
  template <class TFunction>
  void CallEntry(TFunction* AEntry, int AArity) { CallEntryAt(reinterpret_cast<std::intptr_t>(AEntry), AArity); }
  void CallEntryAt(std::intptr_t AEntry, int AArity);

  // A push-result was written from AStart to here; a fetch begins here.
  void PushWritten(std::int32_t AStart) {
    FPushStart = AStart;
    FPushEnd = FAsm.Offset();
  }
  void FetchBegins() {
    if (FAsm.Offset() == FPushEnd) FPairs.push_back(FPushStart);
  }

  // Records that the routine uses ABytes below its waiting values here.
  void Reach(int ABytes) noexcept {
    const std::size_t use = 8 * static_cast<std::size_t>(FDepth) + static_cast<std::size_t>(ABytes);
    if (use > FStackUse) FStackUse = use;
  }

  TCode& FCode;
#if defined(__x86_64__)
  x64::TAssembler FAsm;  // writes into FCode
  TCellAddresses FCells; // the operands that name x, y and z
#else
  TAssemblerBase FAsm;   // writes the i386 templates into FCode, as they are
  TCellAddresses FCells; // unused: the i386 templates address the cells absolutely
#endif
  int FDepth = 0;             // values on the processor stack
  // The open conditions, innermost last: where the second value begins, and
  // where the two ways meet.
  struct TCondition {
    TLabel Second;
    TLabel Meet;
  };
  std::vector<TCondition> FConditions;
  std::size_t FStackUse = 0;  // see StackUse
  std::int32_t FPushStart = -1, FPushEnd = -1;  // the last push-result written
  std::vector<std::int32_t> FPairs;  // where a push-result directly followed by a fetch begins
};

// The x87 routine of a command list: one template per entry, then the
// peephole pass. Returns the most bytes below its entry's stack pointer that
// it uses itself. With AListing, also the listing of the routine.
std::size_t WriteX87Routine(const TCommandList& ACommands, const TCellAddresses& ACells, TCode& ACode,
                            std::string* AListing = nullptr);

}  // namespace quill
