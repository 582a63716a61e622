// Running test code on a thread with a stack of a chosen size.
#pragma once

#include <cstddef>
#include <functional>

namespace quill::testing {

// Runs AWork on a new thread whose stack holds AStackBytes, and waits for it.
void RunOnStack(std::size_t AStackBytes, const std::function<void()>& AWork);

}  // namespace quill::testing
