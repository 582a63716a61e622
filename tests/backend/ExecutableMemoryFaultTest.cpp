// Code memory under failure and over time: refused memory files and blocks
// and failed heap allocations in the middle of a compile leave no block
// behind, no page writable and executable, and an evaluator that compiles
// again; thousands of compiles return every block; a kernel or a system-call
// filter that refuses to make written memory executable still compiles, and
// one that refuses executable memory altogether gives a clear exception.
#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "quill/QuillEvaluator.h"
#include "backend/Code.h"
#include "support/Machine.h"
#include "support/NoCodeMemory.h"
#include "support/ProcessMaps.h"

// -- Failing heap allocations ---------------------------------------------------
// The test replaces the global allocation functions: when armed, the Nth
// allocation from now throws std::bad_alloc, as operator new does when the
// heap is exhausted.

namespace {
std::atomic<long> GNewCountdown{0};
}  // namespace

void* operator new(std::size_t ASize) {
  long left = GNewCountdown.load();
  while (left > 0 && !GNewCountdown.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 1) throw std::bad_alloc();
  if (void* block = std::malloc(ASize ? ASize : 1)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t ASize) { return operator new(ASize); }
// Not inlined, so that the compiler does not take a delete's free for a
// mismatch with the operator new it cannot see is replaced.
__attribute__((noinline)) static void Release(void* ABlock) noexcept { std::free(ABlock); }
void operator delete(void* ABlock) noexcept { Release(ABlock); }
void operator delete[](void* ABlock) noexcept { Release(ABlock); }
void operator delete(void* ABlock, std::size_t) noexcept { Release(ABlock); }
void operator delete[](void* ABlock, std::size_t) noexcept { Release(ABlock); }

namespace quill {
namespace {

using testing::MappingAt;
using testing::WritableAndExecutable;

// The process's virtual size in KiB, from /proc/self/status.
long VirtualKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
  return 0;
}

// A formula whose routine outgrows the code buffer's first steps.
std::string LongFormula() {
  std::string formula = "x";
  for (int i = 0; i < 600; ++i) formula += "+sin(x)*" + std::to_string(i % 7);
  return formula;
}

double LongFormulaAt(double AX) {
  double sum = AX;
  for (int i = 0; i < 600; ++i) sum += std::sin(AX) * (i % 7);
  return sum;
}

// The failure paths are walked in the x87 model, whose routine is written
// the same way on every run; the test programs may run with another default.
struct TX87Fixture : ::testing::Test {
  void SetUp() override {
    FSavedModel = TQuillEvaluator::DefaultCodeModel();
    TQuillEvaluator::SetDefaultCodeModel(cmX87);
  }
  void TearDown() override { TQuillEvaluator::SetDefaultCodeModel(FSavedModel); }
  TCodeModel FSavedModel = cmX87;
};

// Disarms every injected fault however a test ends.
struct TFaultFixture : TX87Fixture {
  void TearDown() override {
    TCodeArena::FailNthCall(mcMap, 0);
    TCodeArena::FailNthCall(mcMemoryFile, 0);
    GNewCountdown = 0;
    TX87Fixture::TearDown();
  }
};
using CodeMappings = TX87Fixture;

// After a failed compile the evaluator holds no routine (Evaluate raises
// instead of running a half-written one), no block was lost or leaked, no
// page is writable and executable, and the next compile works.
void ExpectRecovered(TQuillEvaluator& AEvaluator, long ABlocks, const std::string& AWhat) {
  EXPECT_FALSE(AEvaluator.Compiled()) << AWhat;
  EXPECT_THROW(AEvaluator.Evaluate(), Exception) << AWhat;
  EXPECT_EQ(TCodeArena::LiveBlocks(), ABlocks) << AWhat;
  EXPECT_EQ(WritableAndExecutable(), "") << AWhat;
  AEvaluator.Compile();
  EXPECT_NEAR(AEvaluator.Evaluate1D(0.75), LongFormulaAt(0.75), 1e-9) << AWhat;
  EXPECT_EQ(testing::X87Depth(), 0) << AWhat;
}

// Each call of a compile that must map a new chunk refused in turn: the
// memory file with a clear exception, a mapping as out of memory; nothing is
// lost, and the evaluator compiles afterwards.
TEST_F(TFaultFixture, RefusedChunkIsAClearError) {
  for (TMemoryCall call : {mcMemoryFile, mcMap}) {
    for (bool recompile : {false, true}) {
      for (int nth = 1;; ++nth) {
        TQuillEvaluator evaluator;
        if (recompile) {
          evaluator.SetFormula("x+1");
          evaluator.Compile();
        }
        evaluator.SetFormula(LongFormula());
        const long blocks = TCodeArena::LiveBlocks() - (recompile ? 1 : 0);  // Build drops the old routine
        const long chunks = TCodeArena::LiveChunks();
        TCodeArena::StartNewChunk();
        TCodeArena::FailNthCall(call, nth);
        try {
          evaluator.Compile();
        } catch (const Exception& error) {
          TCodeArena::FailNthCall(call, 0);
          const bool outOfMemory = dynamic_cast<const EOutOfMemory*>(&error) != nullptr;
          EXPECT_EQ(outOfMemory, call == mcMap) << error.what();
          if (!outOfMemory) {
            EXPECT_NE(std::string(error.what()).find("memfd_create"), std::string::npos) << error.what();
          }
          EXPECT_EQ(TCodeArena::LiveChunks(), chunks);
          ExpectRecovered(evaluator, blocks, "call " + std::to_string(call) + " #" + std::to_string(nth));
          continue;
        }
        TCodeArena::FailNthCall(call, 0);
        EXPECT_GT(nth, 1) << "the compile mapped nothing";
        break;  // the compile made fewer than nth calls
      }
    }
  }
}

// Every heap allocation of a compile fails in turn: std::bad_alloc or the
// out-of-memory exception, never a crash or a leak (the sanitized build's
// leak checker watches), and the evaluator compiles afterwards.
TEST_F(TFaultFixture, FailedAllocationsLeaveAWorkingEvaluator) {
  const long blocks = TCodeArena::LiveBlocks();
  TQuillEvaluator evaluator;
  evaluator.AddFunc("twice", [](double AValue) { return 2 * AValue; });
  const long withEvaluator = TCodeArena::LiveBlocks();
  const std::string formula = "twice(sin(x)^2) + foo";
  double foo = 0.5;
  evaluator.AddVariable("foo", &foo);
  int failures = 0;
  for (int nth = 1; nth < 100000; ++nth) {
    evaluator.SetFormula(formula);
    GNewCountdown = nth;
    bool failed = false;
    try {
      evaluator.Compile();
    } catch (const std::bad_alloc&) {
      failed = true;
    } catch (const EOutOfMemory&) {
      failed = true;
    }
    GNewCountdown = 0;
    if (!failed) break;
    ++failures;
    EXPECT_FALSE(evaluator.Compiled());
    EXPECT_EQ(TCodeArena::LiveBlocks(), withEvaluator);
  }
  EXPECT_GT(failures, 0);
  evaluator.SetFormula(formula);
  evaluator.Compile();
  EXPECT_NEAR(evaluator.Evaluate1D(0.5), 2 * std::sin(0.5) * std::sin(0.5) + 0.5, 1e-15);
  const long compiled = TCodeArena::LiveBlocks();
  // Construction itself, failing at each allocation, leaks nothing either.
  for (int nth = 1; nth < 100000; ++nth) {
    GNewCountdown = nth;
    bool failed = false;
    try {
      TQuillEvaluator another;
      another.AddFunc("twice", [](double AValue) { return 2 * AValue; });
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    GNewCountdown = 0;
    if (!failed) break;
    EXPECT_EQ(TCodeArena::LiveBlocks(), compiled);
  }
  (void)blocks;
}

// Code memory is mmap'ed, out of sight of leak checkers: the live blocks and
// chunks are counted, and the process's size is checked as well.
TEST_F(CodeMappings, ReturnToTheirNumberAfterThousandsOfCompiles) {
  const long blocks = TCodeArena::LiveBlocks();
  const long chunks = TCodeArena::LiveChunks();
  const long startKiB = VirtualKiB();
  {
    TQuillEvaluator evaluator;
    evaluator.AddFunc("twice", [](double AValue) { return 2 * AValue; });
    const long withEvaluator = TCodeArena::LiveBlocks();
    EXPECT_GT(withEvaluator, blocks);
    for (int i = 0; i < 10000; ++i) {
      evaluator.SetFormula(i % 100 == 0 ? LongFormula() : "twice(x)+" + std::to_string(i));
      evaluator.Compile();
    }
    EXPECT_EQ(evaluator.Evaluate1D(1), 2 + 9999);
    EXPECT_EQ(TCodeArena::LiveBlocks(), withEvaluator + 1);  // the routine
  }
  EXPECT_EQ(TCodeArena::LiveBlocks(), blocks);
  for (int i = 0; i < 10000; ++i) {
    TQuillEvaluator evaluator;
    evaluator.AddFunc("twice", [](double AValue) { return 2 * AValue; });
    evaluator.SetFormula("twice(x)");
    evaluator.Compile();
  }
  EXPECT_EQ(TCodeArena::LiveBlocks(), blocks);
  EXPECT_LE(TCodeArena::LiveChunks(), std::max(chunks, 1L));
  // 20,000 leaked chunks would show as gigabytes, 20,000 leaked heap buffers
  // of the long formula's code as 200 MB.
  EXPECT_LT(VirtualKiB() - startKiB, 32 * 1024);
}

// No mapping of the process is ever writable and executable: after compiles,
// growths, refused builds and evaluations; and a guard page follows the chunk
// that holds the code.
TEST_F(CodeMappings, NeverWritableAndExecutable) {
  TQuillEvaluator evaluator;
  evaluator.AddFunc("twice", [](double AValue) { return 2 * AValue; });
  EXPECT_EQ(WritableAndExecutable(), "") << "at the start";
  std::vector<TCodeModel> models = {cmX87};
#if defined(__x86_64__)
  models.push_back(cmNative);
#endif
  for (TCodeModel model : models) {
    evaluator.SetCodeModel(model);
    for (const std::string& formula : {std::string("twice(x)"), LongFormula(), std::string("5%3"), std::string("x+1")}) {
      evaluator.SetFormula(formula);
      try {
        evaluator.Compile();
        evaluator.Evaluate1D(1.0);
      } catch (const Exception&) {  // "%" does not build
      }
      EXPECT_EQ(WritableAndExecutable(), "") << formula.substr(0, 20) << ", model " << int(model);
      if (evaluator.Compiled()) {
        const auto end = reinterpret_cast<const void*>(MappingAt(evaluator.Code().Entry()).End);
        EXPECT_EQ(MappingAt(end).Perms, "---p") << "no guard page after the code of " << formula.substr(0, 20);
      }
    }
  }
}

// How a child process is hardened before it compiles.
enum THardening { hdMdwe, hdDenyWriteExecute, hdDenyExecute };

// A seccomp filter of raw BPF. hdDenyWriteExecute refuses what systemd's
// MemoryDenyWriteExecute=yes refuses: mmap with write and execute together,
// and mprotect or pkey_mprotect with execute. hdDenyExecute refuses every
// executable mapping. The refusal is EPERM.
bool InstallFilter(THardening AHardening) {
#if defined(__x86_64__)
  constexpr std::uint32_t Arch = AUDIT_ARCH_X86_64;
  constexpr std::uint32_t MapCall = __NR_mmap;
#else
  constexpr std::uint32_t Arch = AUDIT_ARCH_I386;
  constexpr std::uint32_t MapCall = __NR_mmap2;
#endif
  constexpr std::uint32_t Deny = SECCOMP_RET_ERRNO | EPERM;
  const std::uint32_t mapRefused = AHardening == hdDenyExecute ? PROT_EXEC : PROT_WRITE | PROT_EXEC;
  const sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, Arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, MapCall, 0, 4),
      // mmap: the protection is the third argument (its low word).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, mapRefused),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, mapRefused, 0, 6),
      BPF_STMT(BPF_RET | BPF_K, Deny),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mprotect, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pkey_mprotect, 0, 3),
      // mprotect: the protection is the third argument as well.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, PROT_EXEC, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, Deny),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog filter = {static_cast<unsigned short>(std::size(program)), const_cast<sock_filter*>(program)};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// The child's exit codes.
enum : int { exCompiled = 0, exWrongValue = 1, exClearError = 2, exUnclearError = 3, exNotEnforced = 4, exNoPolicy = 77 };

// Hardens the process, checks that the policy holds, then compiles and runs
// a formula that calls a C++ callable, in both code models.
int CompileUnder(THardening AHardening) {
  if (AHardening == hdMdwe) {
    if (!testing::RefuseExecGain()) return exNoPolicy;
  } else if (!InstallFilter(AHardening)) {
    return exNoPolicy;
  }
  TCodeArena::StartNewChunk();  // the inherited chunks were mapped before the policy
  const long page = sysconf(_SC_PAGESIZE);
  void* both = mmap(nullptr, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE | PROT_EXEC,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (both != MAP_FAILED) return exNotEnforced;
  std::vector<TCodeModel> models = {cmX87};
#if defined(__x86_64__)
  models.push_back(cmNative);
#endif
  try {
    for (TCodeModel model : models) {
      TQuillEvaluator evaluator;
      evaluator.SetCodeModel(model);
      evaluator.AddFunc("twice", [](double AValue) { return 2 * AValue; });
      evaluator.SetFormula("twice(x)+sin(x)^2");
      evaluator.Compile();
      if (std::fabs(evaluator.Evaluate1D(0.5) - (1 + std::sin(0.5) * std::sin(0.5))) > 1e-15) return exWrongValue;
    }
    return exCompiled;
  } catch (const Exception& error) {
    return std::string(error.what()).find("executable") != std::string::npos ? exClearError : exUnclearError;
  }
}

// The policies cannot be lifted again, so each runs in a child process.
// Compiling works under memory-deny-write-execute, from the kernel or from a
// filter; a filter that refuses executable memory altogether gives a clear
// exception.
TEST_F(CodeMappings, CompilingUnderPoliciesThatRefuseWritableExecutableMemory) {
  struct {
    THardening Hardening;
    const char* Name;
    int Expected;
  } const rows[] = {
      {hdMdwe, "prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN)", exCompiled},
      {hdDenyWriteExecute, "a seccomp filter like MemoryDenyWriteExecute=yes", exCompiled},
      {hdDenyExecute, "a seccomp filter refusing executable mappings", exClearError},
  };
  for (const auto& row : rows) {
    std::fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(CompileUnder(row.Hardening));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << row.Name << ": the child died of signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WEXITSTATUS(status) == exNoPolicy) {
      std::printf("skipped: this kernel does not apply %s\n", row.Name);
      continue;
    }
    EXPECT_EQ(WEXITSTATUS(status), row.Expected)
        << row.Name << " (1: wrong value, 2: a clear exception, 3: an unclear one, 4: the policy does not hold)";
  }
}

}  // namespace
}  // namespace quill
