// Code memory under failure and over time: refused mappings, refused
// protection changes and failed heap allocations in the middle of a compile
// leave no mapping behind, no page writable and executable, and an evaluator
// that compiles again; thousands of compiles return every mapping; a kernel
// that refuses to make written memory executable gives a clear exception.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "evaluator/QuillEvaluator.h"
#include "support/Machine.h"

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

// Every line of /proc/self/maps.
std::vector<std::string> MapsLines() {
  std::vector<std::string> lines;
  std::ifstream in("/proc/self/maps");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Mappings that are writable and executable at once; "" when there are none.
std::string WritableAndExecutable() {
  std::string found;
  for (const std::string& line : MapsLines()) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    if (perms.size() >= 3 && perms[1] == 'w' && perms[2] == 'x') found += line + "\n";
  }
  return found;
}

// The permissions of the page at AAddress, or "" when it is not mapped.
std::string PermsAt(std::uintptr_t AAddress) {
  for (const std::string& line : MapsLines()) {
    std::istringstream fields(line);
    unsigned long long start = 0, end = 0;
    char dash = 0;
    std::string perms;
    fields >> std::hex >> start >> dash >> end >> perms;
    if (start <= AAddress && AAddress < end) return perms;
  }
  return "";
}

// The end of the mapping that holds AAddress. Contiguous entries with the same
// permissions count as one mapping: qemu's emulated maps may list one mapping
// in pieces.
std::uintptr_t MappingEnd(const void* AAddress) {
  auto address = reinterpret_cast<std::uintptr_t>(AAddress);
  unsigned long long mappingEnd = 0;
  std::string mappingPerms;
  for (const std::string& line : MapsLines()) {
    std::istringstream fields(line);
    unsigned long long start = 0, end = 0;
    char dash = 0;
    std::string perms;
    fields >> std::hex >> start >> dash >> end >> perms;
    if (mappingEnd == 0 && start <= address && address < end) {
      mappingEnd = end;
      mappingPerms = perms;
    } else if (mappingEnd != 0 && start == mappingEnd && perms == mappingPerms) {
      mappingEnd = end;
    } else if (mappingEnd != 0) {
      break;
    }
  }
  return static_cast<std::uintptr_t>(mappingEnd);
}

// The process's virtual size in KiB, from /proc/self/status.
long VirtualKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
  return 0;
}

// A formula whose routine outgrows the first page of the code buffer, so a
// compile maps a new block.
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

// The code buffer's failure paths are those of the x87 model, whose routine
// is the code buffer itself; the test programs may run with another default.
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
    TExecutableMemory::FailNthCall(mcMap, 0);
    TExecutableMemory::FailNthCall(mcProtect, 0);
    GNewCountdown = 0;
    TX87Fixture::TearDown();
  }
};
using CodeMappings = TX87Fixture;

// After a failed compile the evaluator holds no routine (Evaluate raises
// instead of running a half-written one), no mapping was lost or leaked, no
// page is writable and executable, and the next compile works.
void ExpectRecovered(TQuillEvaluator& AEvaluator, long AMappings, const std::string& AWhat) {
  EXPECT_FALSE(AEvaluator.Compiled()) << AWhat;
  EXPECT_THROW(AEvaluator.Evaluate(), Exception) << AWhat;
  EXPECT_EQ(TExecutableMemory::LiveMappings(), AMappings) << AWhat;
  EXPECT_EQ(WritableAndExecutable(), "") << AWhat;
  AEvaluator.Compile();
  EXPECT_NEAR(AEvaluator.Evaluate1D(0.75), LongFormulaAt(0.75), 1e-9) << AWhat;
  EXPECT_EQ(testing::X87Depth(), 0) << AWhat;
}

// Each mmap of a compile that grows the buffer refused in turn: the growth
// raises the out-of-memory exception, and nothing is lost.
TEST_F(TFaultFixture, RefusedMappingIsOutOfMemory) {
  TQuillEvaluator evaluator;
  evaluator.AddFunc("twice", [](double AValue) { return 2 * AValue; });
  const long mappings = TExecutableMemory::LiveMappings();
  for (int nth = 1;; ++nth) {
    TQuillEvaluator fresh;  // its buffer has not grown yet
    const long withFresh = TExecutableMemory::LiveMappings();
    fresh.SetFormula(LongFormula());
    TExecutableMemory::FailNthCall(mcMap, nth);
    try {
      fresh.Compile();
    } catch (const EOutOfMemory&) {
      TExecutableMemory::FailNthCall(mcMap, 0);
      ExpectRecovered(fresh, withFresh, "mmap " + std::to_string(nth));
      continue;
    }
    TExecutableMemory::FailNthCall(mcMap, 0);
    EXPECT_GT(nth, 1) << "the compile mapped nothing";
    break;  // the compile made fewer than nth mappings
  }
  EXPECT_EQ(TExecutableMemory::LiveMappings(), mappings);
}

// Each mprotect of a compile refused in turn, on a fresh buffer and on one
// that holds a routine: a clear exception, and the evaluator recovers.
TEST_F(TFaultFixture, RefusedProtectionIsAClearError) {
  for (bool recompile : {false, true}) {
    for (int nth = 1;; ++nth) {
      TQuillEvaluator evaluator;
      if (recompile) {
        evaluator.SetFormula("x+1");
        evaluator.Compile();
      }
      const long mappings = TExecutableMemory::LiveMappings();
      evaluator.SetFormula(LongFormula());
      TExecutableMemory::FailNthCall(mcProtect, nth);
      try {
        evaluator.Compile();
      } catch (const Exception& error) {
        TExecutableMemory::FailNthCall(mcProtect, 0);
        EXPECT_NE(std::string(error.what()).find(dynamic_cast<const EOutOfMemory*>(&error) ? "memory" : "mprotect"),
                  std::string::npos)
            << error.what();
        ExpectRecovered(evaluator, mappings, "mprotect " + std::to_string(nth) + (recompile ? " after a routine" : ""));
        continue;
      }
      TExecutableMemory::FailNthCall(mcProtect, 0);
      EXPECT_GT(nth, 1);
      break;
    }
  }
}

// Every heap allocation of a compile fails in turn: std::bad_alloc or the
// out-of-memory exception, never a crash or a leak (the sanitized build's
// leak checker watches), and the evaluator compiles afterwards.
TEST_F(TFaultFixture, FailedAllocationsLeaveAWorkingEvaluator) {
  const long mappings = TExecutableMemory::LiveMappings();
  TQuillEvaluator evaluator;
  evaluator.AddFunc("twice", [](double AValue) { return 2 * AValue; });
  const long withEvaluator = TExecutableMemory::LiveMappings();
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
    EXPECT_EQ(TExecutableMemory::LiveMappings(), withEvaluator);
  }
  EXPECT_GT(failures, 0);
  evaluator.SetFormula(formula);
  evaluator.Compile();
  EXPECT_NEAR(evaluator.Evaluate1D(0.5), 2 * std::sin(0.5) * std::sin(0.5) + 0.5, 1e-15);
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
    EXPECT_EQ(TExecutableMemory::LiveMappings(), withEvaluator);
  }
  (void)mappings;
}

// Code memory is mmap'ed, out of sight of leak checkers: the live mappings
// are counted, and the process's size is checked as well.
TEST_F(CodeMappings, ReturnToTheirNumberAfterThousandsOfCompiles) {
  const long mappings = TExecutableMemory::LiveMappings();
  const long startKiB = VirtualKiB();
  {
    TQuillEvaluator evaluator;
    evaluator.AddFunc("twice", [](double AValue) { return 2 * AValue; });
    const long withEvaluator = TExecutableMemory::LiveMappings();
    EXPECT_GT(withEvaluator, mappings);
    for (int i = 0; i < 10000; ++i) {
      evaluator.SetFormula(i % 100 == 0 ? LongFormula() : "twice(x)+" + std::to_string(i));
      evaluator.Compile();
    }
    EXPECT_EQ(evaluator.Evaluate1D(1), 2 + 9999);
    EXPECT_EQ(TExecutableMemory::LiveMappings(), withEvaluator);
  }
  EXPECT_EQ(TExecutableMemory::LiveMappings(), mappings);
  for (int i = 0; i < 10000; ++i) {
    TQuillEvaluator evaluator;
    evaluator.AddFunc("twice", [](double AValue) { return 2 * AValue; });
    evaluator.SetFormula("twice(x)");
    evaluator.Compile();
  }
  EXPECT_EQ(TExecutableMemory::LiveMappings(), mappings);
  // 20,000 leaked blocks of two pages would show as 160 MB.
  EXPECT_LT(VirtualKiB() - startKiB, 32 * 1024);
}

// No mapping of the process is ever writable and executable: after compiles,
// growths, refused builds and evaluations; and a guard page follows the code.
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
        std::uintptr_t end = MappingEnd(evaluator.Code().Buffer());
        EXPECT_EQ(PermsAt(end), "---p") << "no guard page after the code of " << formula.substr(0, 20);
      }
    }
  }
}

#ifndef PR_SET_MDWE
#define PR_SET_MDWE 65
#endif
#ifndef PR_MDWE_REFUSE_EXEC_GAIN
#define PR_MDWE_REFUSE_EXEC_GAIN 1
#endif

// Under a kernel policy that refuses to make written memory executable
// (memory-deny-write-execute), compiling gives a clear exception or works,
// never a crash. Run in a child process: the policy cannot be lifted again.
TEST_F(CodeMappings, KernelThatRefusesExecutableMemory) {
  std::fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0L, 0L, 0L) != 0) _exit(77);
    int status = 1;
    try {
      TQuillEvaluator evaluator;
      evaluator.SetFormula("1+2");
      evaluator.Compile();
      status = evaluator.Evaluate() == 3.0 ? 0 : 1;
    } catch (const Exception& error) {
      status = std::string(error.what()).find("executable") != std::string::npos ? 2 : 3;
    }
    _exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "this kernel has no memory-deny-write-execute";
  EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 2)
      << "exit " << WEXITSTATUS(status) << " (1: wrong value, 3: an unclear exception)";
}

}  // namespace
}  // namespace quill
