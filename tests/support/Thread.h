// Running test code on a thread with a stack of a chosen size.
#pragma once

#include <cstddef>
#include <functional>

namespace quill::testing {

// Runs AWork on a new thread whose stack holds AStackBytes, and waits for it.
void RunOnStack(std::size_t AStackBytes, const std::function<void()>& AWork);

// Runs AWork on a new thread with a stack of AStackBytes (at least the
// system's minimum) that the test maps itself, directly above 256 KiB of
// watched memory (no guard page between), and waits for it. Returns whether the watched memory is as it was: nothing
// wrote beyond the end of the thread's stack.
bool RunOnWatchedStack(std::size_t AStackBytes, const std::function<void()>& AWork);

}  // namespace quill::testing
