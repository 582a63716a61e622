// How much native stack the calling thread has left. Recursive code asks it
// before going deeper, so that a thread with a small stack fails cleanly
// instead of overflowing.
#pragma once

#include <cstddef>

namespace quill {

// Bytes between the caller's frame and the low end of its thread's stack;
// SIZE_MAX when the system does not tell where the stack ends. The bounds are
// read once per thread.
std::size_t StackRemaining() noexcept;

}  // namespace quill
