// Build: the evaluator's command list handed to the back end, which returns
// the routine of the evaluator's code model (backend/Routine.h), and what the
// evaluator learns of it: which host functions it calls.
#include <string>
#include <vector>

#include "quill/HostFunctions.h"
#include "quill/QuillEvaluator.h"
#include "symbols/Cells.h"
#include "symbols/CommandList.h"
#include "quill/Exceptions.h"
#include "quill/Messages.h"
#include "rtl/Format.h"
#include "backend/Routine.h"
#include "symbols/LookupTables.h"

namespace quill {

// Every host function the formula may call, as a portable program calls it:
// a C++ callable directly, a function registered by address through its
// entry's Address field.
std::vector<THostTarget> TQuillEvaluator::HostTargets() const {
  std::vector<THostTarget> targets;
  targets.reserve(static_cast<std::size_t>(ExtFunctions().Count()));
  for (int i = 0; i < ExtFunctions().Count(); ++i) {
    auto* entry = static_cast<TExtPointer*>(ExtFunctions().GetLookupItem(i));
    THostTarget target{nullptr, nullptr, const_cast<const void* const*>(&entry->Address), entry->ParamCount,
                       entry->ThreadSafe};
    if (const auto* closure = dynamic_cast<const TExtClosure*>(entry)) {
      target.Invoke = &THostClosure::CallWithArray;
      target.Context = &closure->Closure();
    }
    targets.push_back(target);
  }
  return targets;
}

// What the back end writes the routine from; ACells are those of the thread
// that translated the list.
TRoutineSource TQuillEvaluator::Source(const std::vector<THostTarget>& AHosts, const TCellAddresses& ACells) const {
  // The run count is this thread's: the writer takes its offset from this
  // thread's pointer, which is every thread's.
  return {*FCommands, ACells, FCodeModel, AHosts, FFormula, FLanguage, {&FRunDepth, &EvaluateFallback}};
}

void TQuillEvaluator::Build() {
  CheckNotEvaluating();
  DropRoutine();  // the storage is rewritten from here on: the old routine is gone
  const std::vector<THostTarget> hosts = HostTargets();
  const TRoutineSource source = Source(hosts, ThisThreadsCells());  // Compile translated it on this thread
  if (!FRoutine->Build(source)) {
    // Deep calls of host functions with many arguments keep them all
    // waiting: a routine that would need more stack than MaxRoutineStack is
    // a formula error, as a formula nested too deeply is.
    FErrorPosition = 1;  // the formula as a whole
    Error(Format(ErrStackTooLarge, {static_cast<int>(MaxRoutineStack / 1024)}));
  }
  FBatch->Prepare(source, *FRoutine);
  FDirect = FRoutine->DirectEntry();
  FContext = FRoutine->Context();
  FStackNeed = FRoutine->StackNeed();
  FHostEntry = FRoutine->HostEntry();
}

void TQuillEvaluator::DropRoutine() noexcept {
  FDirect = nullptr;
  FContext = nullptr;
  FStackNeed = 0;
  FHostEntry = nullptr;
  FRoutine->Drop();
  FBatch->Drop();
}

// The listing of the routine: the portable program's, or the machine code's
// as our assembler writes it. A new formula or code model since the compile
// leaves nothing to list, even where the old routine still runs.
std::string TQuillEvaluator::Listing() const {
  if (!FCompiled || !FRoutine->Runnable()) throw Exception("The formula is not compiled: there is no routine to list");
  return RoutineListing(Source(HostTargets(), FRoutine->Cells()));
}

}  // namespace quill
