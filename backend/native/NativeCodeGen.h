// The native code model (x86-64, AArch64): the command list compiled the way
// a compiler would write it, with the target's vector unit (SSE2/AVX2, Advanced
// SIMD) and the C library's functions, per point or over arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "backend/Analysis.h"
#include "backend/Columns.h"
#include "quill/Targets.h"
#include "backend/Code.h"
#include "symbols/CommandList.h"

namespace quill {

// Scalar register depths: what the analysis for WriteNativeRoutine needs.
constexpr TAnalysisOptions NativeAnalysisOptions = {true, ExpandedPowerDepths, true};

// What a routine's entry for hosts (TRoutine::HostEntry) checks before it
// takes the point itself: the running thread's count of evaluations that keep
// a record (not 0 inside a host function, where the cells must be put back
// afterwards), and the stack the routine needs. Where either check fails it
// jumps to Fallback, which gets the entry's context and the point.
struct THostEntryGuard {
  const std::size_t* RunDepth;  // thread-local: at the same offset from every thread's pointer
  TPointEntry Fallback;
};

// Where a writer put a routine's entries in its code, and its stack use.
struct TWrittenRoutine {
  std::size_t StackUse = 0;     // the most bytes below its entry's stack pointer that it uses itself
  std::int32_t Entry = 0;       // the entry whose x, y and z are the cells' values
  std::int32_t HostEntry = -1;  // the entry for hosts, which stores x, y and z in the cells; -1: none
};

// Writes a routine double f(double x, double y, double z) for a command list
// analysed with NativeAnalysisOptions; x, y and z are the values just stored
// in the cells _x, _y and _z. With AListing, also the listing of the routine.
// With AGuard, and where the routine calls no host function, also an entry
// for hosts before it: checks as AGuard says, stores the point in the
// running thread's cells and runs on into the routine. The stack use counts
// the routine's frame and the return address of its calls.
TWrittenRoutine WriteNativeRoutine(const TCommandList& ACommands, const TAnalysis& AAnalysis, TCode& ACode,
                                   std::string* AListing = nullptr, const THostEntryGuard* AGuard = nullptr);

// The most host variables a vector routine reads: its table of columns is
// read with an offset every target's load holds.
constexpr std::size_t MaxBatchVariables = 4000;

// A routine void f(const double* const* columns, double* results, size_t
// vectors) that evaluates the formula at vectors × lanes points, several per
// instruction, and returns the lanes. columns[0], [1] and [2] stand for the
// cells _x, _y and _z, which the list names by ACells, and columns[3 + k] for
// the k-th host variable the list reads; ASlots receives their cells as
// ColumnSlots gives them (backend/Columns.h). Row i is at columns[s][i]. The
// routine reads each in its loop and never reads a cell. Returns 0 when the
// formula cannot be computed lane-parallel (host functions, powers other than
// small integral constants, more than MaxBatchVariables host variables, or a
// frame larger than MaxRoutineStack (backend/Routine.h)): the caller then
// evaluates point by point. AStackUse receives the most bytes below its
// entry's stack pointer that the routine uses itself.
int WriteBatchRoutine(const TCommandList& ACommands, const TCellAddresses& ACells, TCode& ACode, std::size_t& AStackUse,
                      std::string* AListing = nullptr, std::vector<std::intptr_t>* ASlots = nullptr);

// Points per vector: 8 with AVX-512 (F and DQ), 4 with AVX2, 2 with SSE2
// only or Advanced SIMD.
int BatchLanes() noexcept;
// Uses at most ALanes lanes from the next Compile on (4: AVX2 even where
// AVX-512 exists; 2: SSE2; 0: no limit); a limit between the widths takes the
// narrower one, and none goes below 2.
void LimitBatchLanes(int ALanes) noexcept;

}  // namespace quill
