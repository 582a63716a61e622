// Running a piece of a test in a child process under a kernel policy that
// refuses to make written memory executable (memory-deny-write-execute).
#pragma once

#include <functional>

namespace quill::testing {

// Puts this process under the policy for good; false where the kernel has
// no such policy.
bool RefuseExecGain();

// The exit status of ABody run in a forked child under the policy (the
// policy cannot be lifted again, hence the child): ABody's result, 77 when
// the kernel has no such policy, or -N when the child died of signal N.
int ExitStatusWithoutCodeMemory(const std::function<int()>& ABody);

}  // namespace quill::testing
