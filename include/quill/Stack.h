// What an evaluation knows of its thread's stack before it runs a routine:
// how much a routine may need, and the one comparison that tells the thread
// surely has it. The rest of the stack's facts are the library's own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quill {

// The most stack a routine may use itself; a formula whose routine would need
// more is a formula error. Every evaluation first checks, in one comparison,
// that the thread has the routine's own need plus EvaluationReserve left, for
// the functions the routine calls.
inline constexpr std::size_t MaxRoutineStack = 1024 * 1024;
inline constexpr std::size_t EvaluationReserve = 16 * 1024;

// The low end of the calling thread's stack once the library has read it on
// this thread: UINTPTR_MAX before, 0 when the system does not tell. Plain
// thread-local data, reached without a call, for the test on every evaluation.
extern __thread std::uintptr_t GStackLowEnd __attribute__((tls_model("initial-exec")));

// The processor's stack pointer.
inline std::uintptr_t StackPointer() noexcept {
  std::uintptr_t pointer;
#if defined(__x86_64__)
  asm volatile("mov %%rsp, %0" : "=r"(pointer));
#elif defined(__i386__)
  asm volatile("mov %%esp, %0" : "=r"(pointer));
#elif defined(__aarch64__)
  asm volatile("mov %0, sp" : "=r"(pointer));
#elif defined(__riscv)
  asm volatile("mv %0, sp" : "=r"(pointer));
#else
  volatile char here = 0;  // a local lies within a few bytes of the stack pointer
  pointer = reinterpret_cast<std::uintptr_t>(&here);
#endif
  return pointer;
}

// True when the thread's stack surely holds ABytes below the caller: one
// comparison. False when it does not, or when this thread has not read its
// bounds yet; the library then asks the system.
inline bool StackSurelyHolds(std::size_t ABytes) noexcept { return StackPointer() - ABytes > GStackLowEnd; }

}  // namespace quill
