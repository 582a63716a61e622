// How much native stack the calling thread has left. Recursive code asks it
// before going deeper, so that a thread with a small stack fails cleanly
// instead of overflowing; an evaluation asks it before running a routine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quill/Stack.h"

namespace quill {

// Bytes between the caller's frame and the low end of its thread's stack;
// SIZE_MAX when the system does not tell where the stack ends. The bounds are
// read once per thread.
std::size_t StackRemaining() noexcept;

// The calling thread's GStackLowEnd, for generated code, which reads it at
// the same offset from every thread's pointer.
const std::uintptr_t* ThreadStackLowEnd() noexcept;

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
