// Build: the routine of the evaluator's code model. The portable model's
// program is made on every target; the machine code of the x87 templates
// (CodeGen.cpp) and of the native writer (NativeWriter.cpp) where the target
// has them (backend/Targets.h).
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "backend/Analysis.h"
#include "backend/native/NativeCodeGen.h"
#include "backend/PerfMap.h"
#include "backend/portable/Portable.h"
#include "backend/Targets.h"
#include "evaluator/HostFunctions.h"
#include "evaluator/QuillEvaluator.h"
#include "rtl/Exceptions.h"
#include "rtl/Format.h"
#if QUILL_HAS_X87
#include "backend/x87/CodeGen.h"
#endif

namespace quill {

void TQuillEvaluator::Build() {
  CheckNotEvaluating();
  DropRoutine();  // the buffer is rewritten from here on: the old routine is gone
  TAnalysis analysis;
  FCells = ThisThreadsCells();  // Compile translated the list on this thread
#if QUILL_HAS_MACHINE_CODE
  if (FCodeModel != cmPortable) return BuildRoutine(analysis);
#endif
  BuildPortable(analysis);
}

// The portable model: no code memory at all. Host functions that are C++
// callables are called directly, the others through their entries' Address
// fields.
void TQuillEvaluator::BuildPortable(TAnalysis& AAnalysis) {
  Analyze(*FCommands, TAnalysisOptions{}, FCells, AAnalysis);
  std::vector<THostTarget> targets;
  targets.reserve(AAnalysis.HostCalls.size());
  for (std::size_t call = 0; call < AAnalysis.HostCalls.size(); ++call) {
    const void* cell = AAnalysis.HostCalls[call];
    THostTarget target{nullptr, nullptr, static_cast<const void* const*>(cell), 0};
    for (int i = 0; i < FExtFunctions->Count(); ++i) {
      auto* entry = static_cast<TExtPointer*>(FExtFunctions->GetLookupItem(i));
      if (&entry->Address != cell) continue;
      target.ParamCount = entry->ParamCount;
      if (const auto* closure = dynamic_cast<const TExtClosure*>(entry)) {
        target.Invoke = &THostClosure::CallWithArray;
        target.Context = &closure->Closure();
      }
      break;
    }
    targets.push_back(target);
  }
  if (!FProgram) FProgram = std::make_unique<TPortableProgram>();
  CompilePortable(*FCommands, AAnalysis, targets, *FProgram);
  FRoutineCalls = std::move(AAnalysis.HostCalls);
  NoteHostCallsThreadSafety();
  FRunProgram = FProgram.get();
  FDirectProgram = FRoutineCalls.empty() ? FRunProgram : nullptr;
}

// The listing of the routine: the portable program's, or the machine code's
// as our assembler writes it. A new formula or code model since the compile
// leaves nothing to list, even where the old routine still runs.
std::string TQuillEvaluator::Listing() const {
  if (!FCompiled || (!FEntry && !FRunProgram))
    throw Exception("The formula is not compiled: there is no routine to list");
  if (FRunProgram) return PortableListing(*FRunProgram);
#if QUILL_HAS_MACHINE_CODE
  return RoutineListing();
#else
  return {};  // no machine code here
#endif
}

// Whether every host function the routine calls (FRoutineCalls) may run on
// several threads at once: then a batch may be split over threads.
void TQuillEvaluator::NoteHostCallsThreadSafety() {
  FHostCallsThreadSafe = true;
  for (int i = 0; i < FExtFunctions->Count(); ++i) {
    auto* entry = static_cast<TExtPointer*>(FExtFunctions->GetLookupItem(i));
    if (!entry->ThreadSafe && std::find(FRoutineCalls.begin(), FRoutineCalls.end(), &entry->Address) != FRoutineCalls.end())
      FHostCallsThreadSafe = false;
  }
}

#if QUILL_HAS_MACHINE_CODE
// The x87 or the native routine, in the code arena.
void TQuillEvaluator::BuildRoutine(TAnalysis& AAnalysis) {
  const bool native = FCodeModel == cmNative;
  Analyze(*FCommands, native ? NativeAnalysisOptions : TAnalysisOptions{}, FCells, AAnalysis);
  // Deep calls of host functions with many arguments keep them all waiting:
  // such a routine is refused rather than overflow the stack it runs on. No
  // writer keeps more than 16 waiting values out of memory, where each takes
  // at least 8 bytes: a list with more waiting than that allows is refused
  // before any code is written, the others once the routine's use is known.
  constexpr std::size_t MaxInRegisters = 16;
  if (static_cast<std::size_t>(AAnalysis.MaxDepth) > MaxRoutineStack / 8 + MaxInRegisters) StackTooLarge();
  FCode->Rewind();
  std::size_t stackUse = 0;
#if QUILL_HAS_NATIVE
  if (native) stackUse = WriteNativeRoutine(*FCommands, AAnalysis, *FCode);
#endif
#if QUILL_HAS_X87
  if (!native) stackUse = WriteX87Routine(*FCommands, FCells, *FCode);
#endif
  if (stackUse > MaxRoutineStack) StackTooLarge();
  // A C++ callable added while the system refused code memory has no thunk.
  for (const void* cell : AAnalysis.HostCalls)
    if (cell && !*static_cast<void* const*>(cell))
      throw Exception("A host function of this formula has no entry for generated code (the system refused "
                      "executable memory when it was added): only the portable code model can call it");
  FCode->Seal();
  AnnounceRoutine(FCode->Entry(), static_cast<std::size_t>(FCode->Size()), FFormula);
  FStackNeed = stackUse + EvaluationReserve;
  // The Address fields the routine calls through, so that deleting one of
  // those functions can take the routine with it.
  FRoutineCalls = std::move(AAnalysis.HostCalls);
  NoteHostCallsThreadSafety();
  FEntry = reinterpret_cast<TRoutine>(const_cast<std::uint8_t*>(FCode->Entry()));
  FDirectEntry = FRoutineCalls.empty() ? FEntry : nullptr;
  // The batch routine waits for the first EvaluateBatch: most hosts never
  // ask for one, and writing it would double the cost of every compile. It is
  // written from a copy of the list (and of how it names x, y, z) kept with
  // the routine, since the list itself goes with the next assignment of
  // Formula while the routine stays. A routine that calls the host has no
  // batch routine: its batches go point by point.
#if QUILL_HAS_NATIVE
  if (native && FRoutineCalls.empty()) {
    FBatchCommands->FreeAll();
    for (int i = 0; i < FCommands->Count(); ++i) {
      const TStackItem& item = *FCommands->GetUnchecked(i);
      FBatchCommands->Append(item.ItemType, item.Value, item.OpType, item.Operand, item.ParamCount);
    }
    FBatchCells = FCells;
    FBatchPending.store(true, std::memory_order_release);
  }
#endif
}

// The formula error of a routine that would need more than MaxRoutineStack.
void TQuillEvaluator::StackTooLarge() {
  FErrorPosition = 1;  // the formula as a whole
  Error(Format(ErrStackTooLarge, {static_cast<int>(MaxRoutineStack / 1024)}));
}

// The routine is written once more with the listing on, into a buffer of its
// own: the same command list in the same code model gives the same bytes.
std::string TQuillEvaluator::RoutineListing() const {
  std::string listing;
  TCode code;
#if QUILL_HAS_NATIVE
  if (FCodeModel == cmNative) {
    TAnalysis analysis;
    Analyze(*FCommands, NativeAnalysisOptions, FCells, analysis);
    WriteNativeRoutine(*FCommands, analysis, code, &listing);
  }
#endif
#if QUILL_HAS_X87
  if (FCodeModel == cmX87) WriteX87Routine(*FCommands, FCells, code, &listing);
#endif
  return listing;
}

#if QUILL_HAS_NATIVE
// The batch routine of the native model, where the formula can be computed
// lane-parallel (PrepareBatch calls it once).
void TQuillEvaluator::BuildBatch() {
  if (!FBatchCode) FBatchCode = std::make_unique<TCode>();
  FBatchCode->Rewind();
  std::size_t stackUse = 0;
  FBatchLanes = WriteBatchRoutine(*FBatchCommands, FBatchCells, *FBatchCode, stackUse);
  FBatchCommands->FreeAll();
  if (FBatchLanes == 0) return;
  FBatchCode->Seal();
  AnnounceRoutine(FBatchCode->Entry(), static_cast<std::size_t>(FBatchCode->Size()), FFormula, " [batch]");
  FBatch = reinterpret_cast<TBatchRoutine>(const_cast<std::uint8_t*>(FBatchCode->Entry()));
  FBatchStackNeed = stackUse + EvaluationReserve;
}
#endif
#endif  // QUILL_HAS_MACHINE_CODE

void TQuillEvaluator::DropRoutine() noexcept {
  FEntry = nullptr;
  FRunProgram = nullptr;
  FDirectProgram = nullptr;
  FDirectEntry = nullptr;
  FBatch = nullptr;
  FBatchPending.store(false, std::memory_order_relaxed);
  FRoutineCalls.clear();
}

}  // namespace quill
