// The thunks of C++ callables, and the exception a callable left behind.
#include "quill/HostFunctions.h"

#include "quill/Targets.h"
#include "backend/Thunk.h"
#include "rtl/ExecutableMemory.h"
#include "quill/Exceptions.h"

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

THostClosure::THostClosure() = default;
THostClosure::~THostClosure() = default;

void* THostClosure::Entry() const noexcept { return FThunk ? const_cast<std::uint8_t*>(FThunk->Entry()) : nullptr; }

// The thunk itself is the back end's to write. Where the system refuses code
// memory the callable stays without one: the portable model still calls it,
// and the other models refuse to build a routine that would.
void THostClosure::MakeThunk(const void* AClosure, const void* AInvoker) {
#if QUILL_HAS_MACHINE_CODE
  try {
    auto thunk = std::make_unique<TCodeBlock>();
    WriteThunk(*thunk, AClosure, AInvoker);
    FThunk = std::move(thunk);
  } catch (const Exception&) {
  }
#else
  (void)AClosure, (void)AInvoker;
#endif
}

}  // namespace quill
