#include "rtl/Stack.h"

#include <pthread.h>

namespace quill {

__thread std::uintptr_t GStackLowEnd = UINTPTR_MAX;

namespace {

// The lowest address of the calling thread's stack, or 0 when unknown. For the
// main thread the system derives it from the stack size limit.
std::uintptr_t ReadStackLowEnd() noexcept {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  void* low = nullptr;
  std::size_t size = 0;
  const int status = pthread_attr_getstack(&attributes, &low, &size);
  pthread_attr_destroy(&attributes);
  return status == 0 ? reinterpret_cast<std::uintptr_t>(low) : 0;
}

}  // namespace

std::size_t StackRemaining() noexcept {
  if (GStackLowEnd == UINTPTR_MAX) GStackLowEnd = ReadStackLowEnd();
  const std::uintptr_t low = GStackLowEnd;
  const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (low == 0 || frame < low) return SIZE_MAX;
  return frame - low;
}

}  // namespace quill
