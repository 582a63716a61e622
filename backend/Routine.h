// The back end's one entry: a command list and a code model in, one compiled
// routine out, which runs a point the same way whichever model made it, and
// its batch counterpart, which runs arrays of points.
//
//   model      the routine is               a point runs             a batch runs
//   x87        x87 templates, in the arena  the code                 point by point
//   native     SSE2/AVX2 or A64 code        the code                 the vector routine, written
//                                                                    on the first batch, over
//                                                                    the batch's columns
//   portable   a program                    its run function         its blocks
//
// A routine that calls a host function runs its batches point by point in
// every model: host functions take one point at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/Code.h"
#include "backend/Columns.h"
#include "backend/native/NativeCodeGen.h"
#include "backend/portable/Portable.h"
#include "symbols/Cells.h"
#include "quill/Language.h"
#include "quill/Stack.h"
#include "quill/Targets.h"
#include "symbols/CommandList.h"

namespace quill {

// What a routine is written from.
struct TRoutineSource {
  const TCommandList& Commands;           // checked by the analysis on the way
  TCellAddresses Cells;                   // how the list names x, y and z
  TCodeModel Model;
  const std::vector<THostTarget>& Hosts;  // the host functions the list may call, found by Cell
  std::string_view Name;                  // the formula, for the perf map
  TLanguage Language = lgStandard;        // the level of the list: the standard one refuses extended commands
  THostEntryGuard Guard{};                // with a RunDepth, a model that can writes an entry for hosts
};

class TRoutine {
public:
  TRoutine();
  TRoutine(const TRoutine&) = delete;
  TRoutine& operator=(const TRoutine&) = delete;
  ~TRoutine();

  // Writes the routine of ASource in place of the one held, reusing its
  // storage. False, with nothing to run, when the routine would use more than
  // MaxRoutineStack itself. Raises Exception where the system refuses code
  // memory, or a host function it calls has no entry for generated code.
  bool Build(const TRoutineSource& ASource);
  // Nothing to run from now on; the storage stays for the next Build.
  void Drop() noexcept;
  // Nothing to run, and the storage released: the routine is gone for good.
  void Free() noexcept;

  bool Runnable() const noexcept { return FEntry != nullptr; }
  double Run(double AX, double AY, double AZ) const { return CallEntry(FEntry, FContext, AX, AY, AZ); }
  // The entry and its context when the routine calls no host function (so
  // nothing needs to be recorded while it runs); a null entry otherwise.
  TPointEntry DirectEntry() const noexcept { return FHostCalls.empty() ? FEntry : nullptr; }
  // The entry for hosts, written where the source had a guard and the model
  // and target can: called with the guard's context, it stores the point in
  // the running thread's cells itself and runs the routine, or passes the
  // call to the guard's fallback. Null where there is none.
  TPointEntry HostEntry() const noexcept { return FHostEntry; }
  const void* Context() const noexcept { return FContext; }
  // The stack it needs left on the thread that runs it: its own use and the
  // reserve for the functions it calls; 0 where there is nothing to check (a
  // portable program runs on its caller's stack as any C++ function does).
  std::size_t StackNeed() const noexcept { return FStackNeed; }
  // The cells it was written for: those of the thread that translated its list.
  const TCellAddresses& Cells() const noexcept { return FCells; }
  // The Address fields of the host functions it calls, in list order.
  const std::vector<const void*>& HostCalls() const noexcept { return FHostCalls; }
  // Whether it may run on several threads at once: every host function it
  // calls may.
  bool ThreadSafe() const noexcept { return FThreadSafe; }
  // Its code, as StackReturnsInto takes it: generated code from CodeBegin to
  // CodeEnd; a portable program's one function through which it calls the
  // host, with CodeEnd 0.
  std::uintptr_t CodeBegin() const noexcept;
  std::uintptr_t CodeEnd() const noexcept;

  const TCode& Code() const noexcept { return FCode; }
  // The portable model's program; null unless the routine is one.
  const TPortableProgram* Program() const noexcept {
    return FEntry && FContext ? FProgram.get() : nullptr;
  }

private:
  TPointEntry FEntry = nullptr;
  const void* FContext = nullptr;  // what a portable routine's entry takes (TPortableProgram::Context)
  TPointEntry FHostEntry = nullptr;
  std::size_t FStackNeed = EvaluationReserve;
  TCellAddresses FCells{};
  std::vector<const void*> FHostCalls;
  bool FThreadSafe = true;
  TCode FCode;                                // the machine code (a sealed routine holds its block alone)
  std::unique_ptr<TPortableProgram> FProgram; // the portable program, its storage reused
};

// The routine of ASource as a listing, one instruction per line: the machine
// code's (offset, bytes, instruction) as the assembler writes it, or the
// portable program's. Written once more into storage of its own: the same
// list in the same model gives the same routine.
std::string RoutineListing(const TRoutineSource& ASource);

// How a batch of points runs. It is decided with the routine; the native
// model's vector routine waits for the first batch, since most hosts never
// ask for one and writing it would double the cost of every compile. It is
// written from a copy of the command list kept here, since the list itself
// goes with the next formula while the routine stays.
class TBatchRoutine {
public:
  // The points a call of the vector routine takes at most: the columns go
  // through in blocks (TColumnBlocks), so that a column of another stride,
  // or a last block that is not a whole number of vectors, is copied a block
  // at a time.
  static constexpr std::size_t Block = 256;

  TBatchRoutine();
  ~TBatchRoutine();

  // Decides how batches of ARoutine, just built from ASource, run. The
  // vector routine is written at the first batch, from ASource's command
  // list, which the owner keeps as it is until then or until it hands it
  // over (Keep).
  void Prepare(const TRoutineSource& ASource, const TRoutine& ARoutine);
  // Called before the owner changes AList: the list the vector routine waits
  // for is taken over (AList gets an empty one), not copied.
  void Keep(std::unique_ptr<TCommandList>& AList);
  void Drop() noexcept;
  // Writes the vector routine if it waits: once, whichever thread comes first.
  void Write(std::string_view AName);
  // Whether batches run here (else point by point through the routine).
  bool Runs() const noexcept { return FEntry || FProgram; }
  // The stack a batch needs left on its thread: the routine's own use and the
  // reserve for what it calls, as TRoutine::StackNeed.
  std::size_t StackNeed() const noexcept { return FStackNeed; }
  // Rows [AStart, AStart + ACount) into AResults[0...]: each variable bound
  // by one of AColumns (at most one column per cell) takes row i of it; x, y
  // and z unbound take the value of the calling thread's cells, other
  // variables their cell's, read once. No cell is written.
  void Run(std::span<const TCellColumn> AColumns, std::size_t AStart, double* AResults, std::size_t ACount) const;

private:
  using TEntry = void (*)(const double* const* AColumns, double* AResults, std::size_t AVectors);

  TEntry FEntry = nullptr;                   // the vector routine; null: none (yet)
  const TPortableProgram* FProgram = nullptr; // the portable program that runs the blocks; not owned
  std::size_t FStackNeed = EvaluationReserve;
  std::unique_ptr<TCode> FCode;              // the vector routine, its buffer reused
  const TCommandList* FSource = nullptr;     // the list the vector routine waits for: the owner's or FCommands
  std::unique_ptr<TCommandList> FCommands;   // the list taken over by Keep, until the vector routine is written
  TCellAddresses FCells{};                   // how FCommands names x, y, z
  std::vector<std::intptr_t> FSlots;         // the cells of the vector routine's columns (ColumnSlots)
  std::atomic<bool> FPending = false;        // FCommands waits to be written
  std::uint32_t FLanes = 0;                  // points per vector of the vector routine: 1, 2, 4 or 8
};

}  // namespace quill
