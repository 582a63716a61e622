// Evaluations: the checks before a routine runs, the thread's record of the
// routines that call the host while they run, and what a host function may do
// to the evaluator meanwhile.
//
// An evaluation of a routine that calls the host is recorded on its thread for
// as long as the routine runs: evaluations nested in host functions stack up
// above it. The record tells a host function that it may not rebuild the
// routine running it, tells a nested evaluation to put the caller's point
// back, keeps apart the exceptions that callables leave to each evaluation,
// and takes what the evaluator leaves behind when a host function destroys
// it. A longjmp out of a host function abandons the evaluations it leaves:
// the thread finds them gone by the stack (rtl/Stack.h) and pops them.
#include "quill/QuillEvaluator.h"
#include "rtl/Stack.h"
#include "symbols/Cells.h"
#include "backend/Routine.h"
#include "rtl/Format.h"
#include "symbols/LookupTables.h"

#include <exception>
#include <utility>

#include "quill/HostFunctions.h"

namespace quill {

struct TQuillEvaluator::TRun {
  TQuillEvaluator* Evaluator;         // whose routine runs; null once a host function has destroyed it
  std::uintptr_t Frame;               // the base of the frame that calls the routine
  std::uintptr_t CodeBegin, CodeEnd;  // the routine's code, as StackReturnsInto takes it
  std::exception_ptr OuterPending;    // what a callable left to an outer evaluation, still to be rethrown
  // What a destroyed evaluator left to its outermost running evaluation: the
  // routine still runs it and calls through it. Freed with the record.
  std::unique_ptr<TRoutine> Routine;
  std::unique_ptr<TLookupTable> ExtFunctions;

  // Whether the routine still runs on this thread, below the caller. It does
  // not when the caller's frame is above the recorded frame on the same stack;
  // otherwise the frames between tell (a portable program's frames are those
  // of the one function through which it calls the host).
  bool Runs() const noexcept {
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (StackContains(Frame) && StackContains(here) && Frame <= here) return false;
    return StackReturnsInto(CodeBegin, CodeEnd, Frame);
  }
};

thread_local constinit std::size_t TQuillEvaluator::FRunDepth QUILL_INITIAL_EXEC = 0;

std::vector<TQuillEvaluator::TRun>& TQuillEvaluator::ThreadRuns() noexcept {
  static thread_local std::vector<TRun> runs;
  return runs;
}

// Pops the innermost record; an exception that a callable left to it is
// dropped, and the one left to the evaluation outside it is pending again.
void TQuillEvaluator::PopRun() noexcept {
  std::vector<TRun>& runs = ThreadRuns();
  PendingHostException() = std::move(runs.back().OuterPending);
  runs.pop_back();  // frees what a destroyed evaluator left to it
  FRunDepth = runs.size();
}

// Pops the records of evaluations a longjmp has abandoned: they are the
// innermost ones, since a longjmp leaves every evaluation begun after the
// point it returns to.
void TQuillEvaluator::PopAbandonedRuns() noexcept {
  std::vector<TRun>& runs = ThreadRuns();
  while (!runs.empty() && !runs.back().Runs()) PopRun();
}

// Whether the caller runs inside a host function that a routine called; the
// records of abandoned evaluations are popped on the way, so that Run may
// trust the thread's records.
bool TQuillEvaluator::InsideRoutine() noexcept {
  if (FRunDepth == 0) return false;
  PopAbandonedRuns();
  return FRunDepth > 0;
}

// Whether a routine of this evaluator runs on this thread, below the caller:
// a host function has called in.
bool TQuillEvaluator::RoutineRunning() noexcept {
  if (!InsideRoutine()) return false;
  for (const TRun& run : ThreadRuns())
    if (run.Evaluator == this) return true;
  return false;
}

// A host function called by the routine must not rewrite or release the
// routine that is running it.
void TQuillEvaluator::CheckNotEvaluating() {
  if (RoutineRunning()) throw Exception("The routine cannot be rebuilt or released while it runs");
}

// Destroyed from one of its own host functions, the evaluator leaves its code
// and its host functions to the outermost evaluation running them, which
// frees them once the routine has returned; every evaluation of it learns
// that it is gone.
void TQuillEvaluator::LeaveToRunningRoutine() noexcept {
  if (!RoutineRunning()) return;
  TRun* outermost = nullptr;
  for (TRun& run : ThreadRuns()) {
    if (run.Evaluator != this) continue;
    if (!outermost) outermost = &run;
    run.Evaluator = nullptr;
  }
  outermost->Routine = std::move(FRoutine);
  outermost->ExtFunctions = std::move(FExtFunctions);
}

// A routine runs only where the thread's stack holds what it uses itself, and
// the reserve for the functions it calls: never beyond the stack's end.
void TQuillEvaluator::CheckStackHolds(std::size_t ABytes) {
  if (ABytes != 0 && StackRemaining() <= ABytes)
    throw Exception(Format("Not enough stack left on this thread to evaluate the formula (it needs %d KiB)",
                           {static_cast<int>((ABytes + 1023) / 1024)}));
}

// The cells stored, the routine run, and, for an evaluation nested in a host
// function, the cells put back for the routine that called it, however the
// evaluation ends. (No object with a destructor lives here: a host function
// may leave by longjmp.)
double TQuillEvaluator::EvaluateSlow(int AStored, double AX, double AY, double AZ) {
  if (!FRoutine->Runnable()) throw Exception("The formula is not compiled: there is no routine to evaluate");
  CheckStackHolds(FRoutine->StackNeed());
  const bool nested = InsideRoutine();
  const TSavedCells saved = TSavedCells::Take();
  if (AStored > 0) _x = AX;
  if (AStored > 1) _y = AY;
  if (AStored > 2) _z = AZ;
  bool survived = true;
  double result;
  try {
    result = Run(AX, AY, AZ, survived);
  } catch (...) {
    if (nested) saved.Restore();
    throw;
  }
  if (nested) saved.Restore();
  return result;
}

double TQuillEvaluator::EvaluatePoint(const void* AEvaluator, double AX, double AY, double AZ) {
  return static_cast<TQuillEvaluator*>(const_cast<void*>(AEvaluator))->Evaluate3D(AX, AY, AZ);
}

double TQuillEvaluator::EvaluateFallback(const void* AEvaluator, double AX, double AY, double AZ) {
  return static_cast<TQuillEvaluator*>(const_cast<void*>(AEvaluator))->EvaluateSlow(3, AX, AY, AZ);
}

double TQuillEvaluator::Run(double AX, double AY, double AZ, bool& ASurvived) {
  if (FRoutine->DirectEntry()) return FRoutine->Run(AX, AY, AZ);
  return RunCallingHost(AX, AY, AZ, ASurvived);
}

// Runs a routine that calls the host as the thread's innermost evaluation,
// recorded by this frame's base: every frame the routine's call makes lies
// below it, whatever the compiler or a sanitizer does with the frames in
// between. A raw host function's C++ exception passes through the routine
// (on x86-64 and AArch64, where the routines have unwind information, and
// through the portable interpreter); the record goes however the call ends.
// The caller has popped the records of abandoned evaluations
// (InsideRoutine), which walks the stack only once per evaluation or batch.
double TQuillEvaluator::RunCallingHost(double AX, double AY, double AZ, bool& ASurvived) {
  std::vector<TRun>& runs = ThreadRuns();
  runs.push_back({this, reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)), FRoutine->CodeBegin(),
                  FRoutine->CodeEnd(), std::exchange(PendingHostException(), nullptr), nullptr, nullptr});
  FRunDepth = runs.size();
  const std::size_t index = runs.size() - 1;
  // Ends this evaluation: the records of nested ones that a longjmp to a
  // point inside a host function abandoned go first.
  auto end = [&runs, index] {
    while (runs.size() > index + 1) PopRun();
    const bool survived = runs.back().Evaluator != nullptr;
    PopRun();
    return survived;
  };
  double result;
  try {
    result = FRoutine->Run(AX, AY, AZ);
  } catch (...) {
    end();
    throw;
  }
  std::exception_ptr own = std::exchange(PendingHostException(), nullptr);
  ASurvived = end();  // the evaluator may be gone from here on
  if (own) std::rethrow_exception(own);
  return result;
}

}  // namespace quill
