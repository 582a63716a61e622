// Build: the routine of the evaluator's code model. The portable model's
// program is made on every target; the machine-code models are the x86
// targets' (CodeGen.cpp and the files of each target).
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "backend/Analysis.h"
#include "backend/Portable.h"
#include "evaluator/HostFunctions.h"
#include "evaluator/QuillEvaluator.h"

namespace quill {

void TQuillEvaluator::Build() {
  CheckNotEvaluating();
  DropRoutine();  // the buffer is rewritten from here on: the old routine is gone
  TAnalysis analysis;
  FCells = ThisThreadsCells();  // Compile translated the list on this thread
#if defined(__x86_64__) || defined(__i386__)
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
#if defined(__x86_64__) || defined(__i386__)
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
