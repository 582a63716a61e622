// Build: the evaluator's command list handed to the back end, which returns
// the routine of the evaluator's code model (backend/Routine.h), and what the
// evaluator learns of it: which host functions it calls.
#include <string>
#include <vector>

#include "evaluator/HostFunctions.h"
#include "evaluator/QuillEvaluator.h"
#include "rtl/Exceptions.h"
#include "rtl/Format.h"

namespace quill {

// Every host function the formula may call, as a portable program calls it:
// a C++ callable directly, a function registered by address through its
// entry's Address field.
std::vector<THostTarget> TQuillEvaluator::HostTargets() const {
  std::vector<THostTarget> targets;
  targets.reserve(static_cast<std::size_t>(FExtFunctions->Count()));
  for (int i = 0; i < FExtFunctions->Count(); ++i) {
    auto* entry = static_cast<TExtPointer*>(FExtFunctions->GetLookupItem(i));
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

// What the back end writes the routine from. Compile translated the list on
// this thread: FCells are its cells.
TRoutineSource TQuillEvaluator::Source(const std::vector<THostTarget>& AHosts) const {
  return {*FCommands, FCells, FCodeModel, AHosts, FFormula, FLanguage};
}

void TQuillEvaluator::Build() {
  CheckNotEvaluating();
  DropRoutine();  // the storage is rewritten from here on: the old routine is gone
  FCells = ThisThreadsCells();
  const std::vector<THostTarget> hosts = HostTargets();
  const TRoutineSource source = Source(hosts);
  if (!FRoutine.Build(source)) {
    // Deep calls of host functions with many arguments keep them all
    // waiting: a routine that would need more stack than MaxRoutineStack is
    // a formula error, as a formula nested too deeply is.
    FErrorPosition = 1;  // the formula as a whole
    Error(Format(ErrStackTooLarge, {static_cast<int>(MaxRoutineStack / 1024)}));
  }
  FBatch.Prepare(source, FRoutine);
}

void TQuillEvaluator::DropRoutine() noexcept {
  FRoutine.Drop();
  FBatch.Drop();
}

// The listing of the routine: the portable program's, or the machine code's
// as our assembler writes it. A new formula or code model since the compile
// leaves nothing to list, even where the old routine still runs.
std::string TQuillEvaluator::Listing() const {
  if (!FCompiled || !FRoutine.Runnable()) throw Exception("The formula is not compiled: there is no routine to list");
  return RoutineListing(Source(HostTargets()));
}

}  // namespace quill
