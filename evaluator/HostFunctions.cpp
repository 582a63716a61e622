// The thunks of C++ callables, and the exception a callable left behind.
#include "evaluator/HostFunctions.h"

#include "backend/Thunk.h"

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

// The thunk itself is the back end's to write.
void THostClosure::MakeThunk(const void* AClosure, const void* AInvoker) { WriteThunk(FThunk, AClosure, AInvoker); }

}  // namespace quill
