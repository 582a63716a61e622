// The native code model (x86-64, AArch64): the command list compiled the way
// a compiler would write it, with the target's vector unit (SSE2/AVX2, Advanced
// SIMD) and the C library's functions, per point or over arrays.
#pragma once

#include <cstddef>
#include <string>

#include "backend/Analysis.h"
#include "quill/Targets.h"
#include "backend/Code.h"
#include "symbols/CommandList.h"

namespace quill {

// Scalar register depths: what the analysis for WriteNativeRoutine needs.
constexpr TAnalysisOptions NativeAnalysisOptions = {true, ExpandedPowerDepths, true};

// Writes a routine double f(double x, double y, double z) for a command list
// analysed with NativeAnalysisOptions; x, y and z are the values just stored
// in the cells _x, _y and _z. With AListing, also the listing of the routine.
// Returns the most bytes below its entry's stack pointer that the routine uses
// itself (its frame and the return address of its calls).
std::size_t WriteNativeRoutine(const TCommandList& ACommands, const TAnalysis& AAnalysis, TCode& ACode,
                               std::string* AListing = nullptr);

// A routine void f(const double* x, const double* y, const double* z,
// double* results, size_t vectors) that evaluates the formula at
// vectors × lanes points, several per instruction, and returns the lanes. The
// arrays stand for the cells _x, _y and _z, which the list names by ACells;
// other variables are read from their cells. Returns 0 when the formula cannot be computed lane-parallel
// (host functions, powers other than small integral constants, or no vector
// math library, or a frame larger than MaxRoutineStack (backend/Routine.h)): the
// caller then evaluates point by point. AStackUse receives the most bytes
// below its entry's stack pointer that the routine uses itself.
int WriteBatchRoutine(const TCommandList& ACommands, const TCellAddresses& ACells, TCode& ACode, std::size_t& AStackUse,
                      std::string* AListing = nullptr);

// Points per vector: 4 with AVX2, 2 with SSE2 only or Advanced SIMD.
int BatchLanes() noexcept;
// Uses at most ALanes lanes from the next Compile on (2: SSE2 even where AVX2
// exists; 0: no limit).
void LimitBatchLanes(int ALanes) noexcept;

}  // namespace quill
