// How much native stack the calling thread has left. Recursive code asks it
// before going deeper, so that a thread with a small stack fails cleanly
// instead of overflowing; an evaluation asks it before running a routine.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quill {

// Bytes between the caller's frame and the low end of its thread's stack;
// SIZE_MAX when the system does not tell where the stack ends. The bounds are
// read once per thread.
std::size_t StackRemaining() noexcept;

// The low end of the calling thread's stack once StackRemaining has read it
// on this thread: UINTPTR_MAX before, 0 when the system does not tell. Plain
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
// bounds yet; StackRemaining then tells.
inline bool StackSurelyHolds(std::size_t ABytes) noexcept { return StackPointer() - ABytes > GStackLowEnd; }

// Whether AAddress lies in the calling thread's stack; true when the system
// does not tell where the stack is.
bool StackContains(std::uintptr_t AAddress) noexcept;

// Whether a frame of the calling thread below the address AAbove returns into
// the code at [ACodeBegin, ACodeEnd): the frames are walked from the caller
// upward with their unwind information. A frame without it (code that a JIT
// wrote, such as the code looked for) ends the walk: if that happens before
// the walk has passed AAbove, it cannot tell, and answers true. With ACodeEnd
// 0 the code looked for is the compiled function that begins at ACodeBegin.
bool StackReturnsInto(std::uintptr_t ACodeBegin, std::uintptr_t ACodeEnd, std::uintptr_t AAbove) noexcept;

}  // namespace quill
