// A child process without executable memory.
#include "support/NoCodeMemory.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#ifndef PR_SET_MDWE
// Defined here when the system headers lack them, so the file still builds; a kernel without the
// policy rejects the call.
#define PR_SET_MDWE 65
#endif
#ifndef PR_MDWE_REFUSE_EXEC_GAIN
#define PR_MDWE_REFUSE_EXEC_GAIN 1
#endif

namespace quill::testing {

bool RefuseExecGain() { return prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0L, 0L, 0L) == 0; }

int ExitStatusWithoutCodeMemory(const std::function<int()>& ABody) {
  // Flushing first keeps buffered stdio output from being written twice, once by each process.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (!RefuseExecGain()) _exit(77);
    // _exit, not exit, so the child runs no atexit handlers or static destructors copied from the
    // parent.
    _exit(ABody());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  // A child killed by signal 11 gives -11, which cannot be mistaken for an exit status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

}  // namespace quill::testing
