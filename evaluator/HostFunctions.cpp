// The thunks of C++ callables, and the exception a callable left behind.
#include "evaluator/HostFunctions.h"

#include "symbols/Targets.h"
#include "backend/Thunk.h"
#include "rtl/Exceptions.h"

namespace quill {

std::exception_ptr& PendingHostException() noexcept {
  static thread_local std::exception_ptr pending;
  return pending;
}

void RethrowPendingHostException() {
  std::exception_ptr& pending = PendingHostException();
  if (!pending) return;
  std::exception_ptr exception = std::move(pending);
  pending = nullptr;
  std::rethrow_exception(exception);
}

// The thunk itself is the back end's to write. Where the system refuses code
// memory the callable stays without one: the portable model still calls it,
// and the other models refuse to build a routine that would.
void THostClosure::MakeThunk(const void* AClosure, const void* AInvoker) {
#if QUILL_HAS_MACHINE_CODE
  try {
    WriteThunk(FThunk, AClosure, AInvoker);
  } catch (const Exception&) {
  }
#else
  (void)AClosure, (void)AInvoker;
#endif
}

}  // namespace quill
