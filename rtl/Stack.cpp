#include "rtl/Stack.h"

#include <pthread.h>
#include <unwind.h>

namespace quill {

__thread std::uintptr_t GStackLowEnd = UINTPTR_MAX;

namespace {

// One past the highest address of the thread's stack, read with its low end.
__thread std::uintptr_t GStackHighEnd = 0;

// Reads the calling thread's stack bounds into GStackLowEnd and GStackHighEnd,
// or 0 and 0 when unknown. For the main thread the system derives them from
// the stack size limit. Out of line, so that the checks that call it once
// per thread stay a few instructions.
[[gnu::noinline]] void ReadStackBounds() noexcept {
  GStackLowEnd = GStackHighEnd = 0;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
  void* low = nullptr;
  std::size_t size = 0;
  const int status = pthread_attr_getstack(&attributes, &low, &size);
  pthread_attr_destroy(&attributes);
  if (status != 0) return;
  GStackLowEnd = reinterpret_cast<std::uintptr_t>(low);
  GStackHighEnd = GStackLowEnd + size;
}

}  // namespace

const std::uintptr_t* ThreadStackLowEnd() noexcept { return &GStackLowEnd; }

std::size_t StackRemaining() noexcept {
  if (GStackLowEnd == UINTPTR_MAX) ReadStackBounds();
  const std::uintptr_t low = GStackLowEnd;
  const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (low == 0 || frame < low) return SIZE_MAX;
  return frame - low;
}

bool StackContains(std::uintptr_t AAddress) noexcept {
  if (GStackLowEnd == UINTPTR_MAX) ReadStackBounds();
  return GStackLowEnd == 0 || (GStackLowEnd <= AAddress && AAddress < GStackHighEnd);
}

bool StackReturnsInto(std::uintptr_t ACodeBegin, std::uintptr_t ACodeEnd, std::uintptr_t AAbove) noexcept {
  struct TWalk {
    std::uintptr_t CodeBegin, CodeEnd, Above;
    bool Answer = true;  // until the walk passes Above
  } walk{ACodeBegin, ACodeEnd, AAbove};
  // Each frame is seen with the address where it goes on (for a caller: just
  // after its call, within the code or at its end) and, as the CFA, its stack
  // pointer there.
  auto visit = [](_Unwind_Context* AContext, void* AWalk) -> _Unwind_Reason_Code {
    auto& state = *static_cast<TWalk*>(AWalk);
    const std::uintptr_t returnAddress = _Unwind_GetIP(AContext);
    if (state.CodeEnd == 0 ? _Unwind_GetRegionStart(AContext) == state.CodeBegin
                           : state.CodeBegin < returnAddress && returnAddress <= state.CodeEnd)
      return _URC_END_OF_STACK;
    if (_Unwind_GetCFA(AContext) > state.Above) {
      state.Answer = false;
      return _URC_END_OF_STACK;
    }
    return _URC_NO_REASON;
  };
  _Unwind_Backtrace(visit, &walk);
  return walk.Answer;
}

}  // namespace quill
