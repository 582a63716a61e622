// The code arena: runs what was copied into it, packs blocks into shared
// chunks and gives them back, never has a page both writable and executable,
// traps a run off a block's end, survives refused system calls, and keeps a
// forked child's code apart from its parent's.
#include "rtl/ExecutableMemory.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "quill/Exceptions.h"
#include "support/Machine.h"
#include "support/ProcessMaps.h"

namespace quill {
namespace {

using testing::MappingAt;
using testing::NopCode;
using testing::ReadMaps;
using testing::ReturnIntCode;
using testing::TMapping;
using testing::WritableAndExecutable;

int Call(const TCodeBlock& ABlock) { return reinterpret_cast<int (*)()>(const_cast<std::uint8_t*>(ABlock.Entry()))(); }

void Assign(TCodeBlock& ABlock, const std::vector<std::uint8_t>& ACode) { ABlock.Assign(ACode.data(), ACode.size()); }

// Mappings of the arena's memory files: two views per chunk. (The process's
// other mappings come and go with the heap, in a sanitized build above all.)
std::size_t ArenaMappings() {
  std::size_t count = 0;
  for (const TMapping& map : ReadMaps()) count += map.Line.find("memfd:quill-code") != std::string::npos;
  return count;
}

TEST(CodeArena, RunsTheCodeCopiedIntoAnAlignedBlock) {
  TCodeBlock block;
  EXPECT_FALSE(block);
  Assign(block, ReturnIntCode(42));
  ASSERT_TRUE(block);
  EXPECT_EQ(block.Size(), ReturnIntCode(42).size());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.Entry()) % 16, 0u);
  EXPECT_EQ(Call(block), 42);
  // The rest of the block is traps.
  for (std::size_t i = block.Size(); i < TCodeArena::BlockBytes(block.Size()); ++i)
    EXPECT_EQ(block.Entry()[i], ProcessorFacts.TrapByte) << "byte " << i;
  // A new assignment takes a new block and releases the old one.
  const long blocks = TCodeArena::LiveBlocks();
  Assign(block, ReturnIntCode(7));
  EXPECT_EQ(Call(block), 7);
  EXPECT_EQ(TCodeArena::LiveBlocks(), blocks);
}

TEST(CodeArena, BlockBytesAreWholeGranulesWithRoomForAnInt3) {
  struct {
    std::size_t Code, Block;
  } const rows[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {22, 32}, {31, 32}, {32, 48}, {1000, 1008}};
  for (const auto& row : rows) EXPECT_EQ(TCodeArena::BlockBytes(row.Code), row.Block) << row.Code;
}

// Thousands of blocks share one chunk, lie apart, and all go back.
TEST(CodeArena, BlocksShareChunksAndGoBack) {
  const long blocks = TCodeArena::LiveBlocks();
  const long chunks = TCodeArena::LiveChunks();
  const std::size_t maps = ArenaMappings();
  {
    std::vector<std::unique_ptr<TCodeBlock>> all;
    for (int i = 0; i < 5000; ++i) {
      all.push_back(std::make_unique<TCodeBlock>());
      Assign(*all.back(), ReturnIntCode(i));
    }
    EXPECT_EQ(TCodeArena::LiveBlocks(), blocks + 5000);
    EXPECT_LE(TCodeArena::LiveChunks(), chunks + 1);
    EXPECT_LE(ArenaMappings(), maps + 2) << "a chunk is two views of one memory file";
    std::vector<std::uintptr_t> starts;
    for (int i = 0; i < 5000; ++i) {
      ASSERT_EQ(Call(*all[static_cast<std::size_t>(i)]), i);
      starts.push_back(reinterpret_cast<std::uintptr_t>(all[static_cast<std::size_t>(i)]->Entry()));
    }
    std::sort(starts.begin(), starts.end());
    for (std::size_t i = 1; i < starts.size(); ++i) ASSERT_GE(starts[i] - starts[i - 1], 16u);
  }
  EXPECT_EQ(TCodeArena::LiveBlocks(), blocks);
  EXPECT_LE(TCodeArena::LiveChunks(), std::max(chunks, 1L));
}

// Released neighbours join: a block of their combined size fits where they were.
TEST(CodeArena, ReleasedNeighboursCoalesce) {
  TCodeArena::StartNewChunk();
  TCodeBlock first, second, third, keep;
  Assign(first, ReturnIntCode(1));
  Assign(second, ReturnIntCode(2));
  Assign(third, ReturnIntCode(3));
  Assign(keep, ReturnIntCode(4));
  ASSERT_EQ(second.Entry(), first.Entry() + 16);
  ASSERT_EQ(third.Entry(), second.Entry() + 16);
  const std::uint8_t* start = first.Entry();
  second.Release();
  first.Release();
  third.Release();
  EXPECT_EQ(start[0], ProcessorFacts.TrapByte) << "a released block is traps";
  std::vector<std::uint8_t> longer = NopCode(32);
  const std::vector<std::uint8_t> tail = ReturnIntCode(5);
  longer.insert(longer.end(), tail.begin(), tail.end());  // three granules
  TCodeBlock joined;
  Assign(joined, longer);
  EXPECT_EQ(joined.Entry(), start);
  EXPECT_EQ(Call(joined), 5);
  EXPECT_EQ(Call(keep), 4);
}

// A block larger than a chunk gets a chunk of its own, unmapped with it.
TEST(CodeArena, ALargeBlockHasAChunkOfItsOwn) {
  TCodeBlock small;
  Assign(small, ReturnIntCode(1));  // keeps a chunk in use
  const long chunks = TCodeArena::LiveChunks();
  std::vector<std::uint8_t> code = NopCode(TCodeArena::ChunkBytes() + 100);
  std::vector<std::uint8_t> tail = ReturnIntCode(9);
  std::copy(tail.begin(), tail.end(), code.end() - static_cast<std::ptrdiff_t>(tail.size()));
  {
    TCodeBlock large;
    Assign(large, code);
    EXPECT_EQ(TCodeArena::LiveChunks(), chunks + 1);
    EXPECT_EQ(Call(large), 9);
    EXPECT_GE(MappingAt(large.Entry()).End - reinterpret_cast<std::uintptr_t>(large.Entry()), code.size());
  }
  EXPECT_LE(TCodeArena::LiveChunks(), chunks + 1);  // kept only as the one empty chunk
}

// At no step of copying, running and releasing does any page of the process
// allow writing and executing at once; the code runs from a shared view, and
// a guard page follows it.
TEST(CodeArena, NoPageIsEverWritableAndExecutable) {
  EXPECT_EQ(WritableAndExecutable(), "") << "before the test";
  TCodeBlock block;
  Assign(block, ReturnIntCode(42));
  const TMapping exec = MappingAt(block.Entry());
  EXPECT_EQ(exec.Perms, "r-xs");
  EXPECT_EQ(MappingAt(reinterpret_cast<const void*>(exec.End)).Perms, "---p") << "no guard page";
  EXPECT_EQ(WritableAndExecutable(), "") << "after copying";
  Call(block);
  block.Release();
  EXPECT_EQ(WritableAndExecutable(), "") << "after release";
}

// A refused memory file or mapping raises, leaves the block held before
// running, and maps nothing.
TEST(CodeArena, RefusedSystemCallsChangeNothing) {
  struct {
    TMemoryCall Call;
    int Nth;
    const char* Message;  // "" for EOutOfMemory
  } const rows[] = {
      {mcMemoryFile, 1, "memfd_create"}, {mcMap, 1, ""}, {mcMap, 2, ""}, {mcMap, 3, ""},
  };
  TCodeBlock block;
  Assign(block, ReturnIntCode(42));
  for (const auto& row : rows) {
    const long chunks = TCodeArena::LiveChunks();
    const long blocks = TCodeArena::LiveBlocks();
    const std::size_t maps = ArenaMappings();
    const std::uint8_t* entry = block.Entry();
    TCodeArena::StartNewChunk();
    TCodeArena::FailNthCall(row.Call, row.Nth);
    try {
      Assign(block, ReturnIntCode(7));
      ADD_FAILURE() << "call " << int(row.Call) << " #" << row.Nth << " was not refused";
    } catch (const EOutOfMemory&) {
      EXPECT_STREQ(row.Message, "") << "call " << int(row.Call) << " #" << row.Nth;
    } catch (const Exception& error) {
      EXPECT_NE(std::string(error.what()).find(row.Message), std::string::npos) << error.what();
    }
    TCodeArena::FailNthCall(row.Call, 0);
    EXPECT_EQ(block.Entry(), entry);
    EXPECT_EQ(Call(block), 42);
    EXPECT_EQ(TCodeArena::LiveChunks(), chunks);
    EXPECT_EQ(TCodeArena::LiveBlocks(), blocks);
    EXPECT_EQ(ArenaMappings(), maps);
  }
  TCodeArena::StartNewChunk();
  Assign(block, ReturnIntCode(7));  // nothing left armed
  EXPECT_EQ(Call(block), 7);
}

// Uses up the process's file descriptors (under a lowered limit) for as long
// as it lives, as a host that leaks them would.
class TNoDescriptorsLeft {
public:
  TNoDescriptorsLeft() {
    getrlimit(RLIMIT_NOFILE, &FLimit);
    rlimit lowered = FLimit;
    lowered.rlim_cur = std::min<rlim_t>(FLimit.rlim_cur, 256);
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = dup(0)) >= 0;) FTaken.push_back(fd);
  }
  ~TNoDescriptorsLeft() {
    for (int fd : FTaken) close(fd);
    setrlimit(RLIMIT_NOFILE, &FLimit);
  }
  TNoDescriptorsLeft(const TNoDescriptorsLeft&) = delete;
  TNoDescriptorsLeft& operator=(const TNoDescriptorsLeft&) = delete;

private:
  rlimit FLimit{};
  std::vector<int> FTaken;
};

// How the child's copy of the code is made at a fork.
enum TForkCopy { fcMemoryFile, fcNoDescriptorLeft, fcNone };

// Compiles, forks with the child's copy made as ACopy says, and checks what
// each process runs.
void ForkWithoutSharingCode(TForkCopy ACopy) {
  TCodeBlock replaced, released;
  Assign(replaced, ReturnIntCode(42));
  Assign(released, ReturnIntCode(7));
  int toChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  std::fflush(nullptr);
  auto noDescriptors = ACopy == fcMemoryFile ? nullptr : std::make_unique<TNoDescriptorsLeft>();
  if (ACopy == fcNone) TCodeArena::FailNthCall(mcMap, 1);  // the copy into shared memory
  pid_t child = fork();
  TCodeArena::FailNthCall(mcMap, 0);
  noDescriptors.reset();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char go = 0;
    if (read(toChild[0], &go, 1) != 1) _exit(10);
    if (ACopy == fcNone) {
      TCodeBlock more;
      try {
        Assign(more, ReturnIntCode(5));
        _exit(3);
      } catch (const Exception&) {
      }
      std::signal(SIGSEGV, SIG_DFL);  // a sanitizer's handler would exit instead
      std::signal(SIGBUS, SIG_DFL);
      Call(replaced);  // faults
      _exit(4);
    }
    if (Call(replaced) != 42) _exit(1);  // the parent wrote into this range after the fork
    released.Release();
    std::vector<std::unique_ptr<TCodeBlock>> more;
    for (int i = 0; i < 100; ++i) {
      more.push_back(std::make_unique<TCodeBlock>());
      try {
        Assign(*more.back(), ReturnIntCode(1000 + i));
      } catch (const Exception&) {
        // Under an emulator a copy made without a file has no writable view
        // (or no file to map reused bytes again from): that child compiles no more.
        _exit(ACopy == fcNoDescriptorLeft && testing::UnderEmulator ? 0 : 5);
      }
    }
    for (int i = 0; i < 100; ++i)
      if (Call(*more[static_cast<std::size_t>(i)]) != 1000 + i) _exit(2);
    _exit(0);
  }
  // The parent replaces its routine, so the range goes back and is written
  // again, before the child looks.
  const std::uint8_t* old = replaced.Entry();
  replaced.Release();
  std::vector<std::unique_ptr<TCodeBlock>> more;
  for (int i = 0; i < 100; ++i) {
    more.push_back(std::make_unique<TCodeBlock>());
    Assign(*more.back(), ReturnIntCode(-i));
  }
  const std::vector<std::uint8_t> code42 = ReturnIntCode(42);
  EXPECT_NE(std::memcmp(old, code42.data(), code42.size()), 0) << "the range was not reused";
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(toChild[0]);
  close(toChild[1]);
  if (ACopy == fcNone) {
    EXPECT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status)
                                     << " (3: the child compiled, 4: it ran an inherited routine)";
  } else {
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the parent changed the child's code; 2: the child's new code is wrong; "
                                         "5: the child could not compile";
  }
  EXPECT_EQ(Call(released), 7) << "the child's release reached the parent";
  for (int i = 0; i < 100; ++i) EXPECT_EQ(Call(*more[static_cast<std::size_t>(i)]), -i);
}

// After fork each process has its own code: the child runs what the parent
// compiled before, while the parent replaces it; and what the child releases
// and compiles leaves the parent's routines as they were. Also when no memory
// file can be made at the fork for the child's copy. Regression: the child
// then kept its parent's code pages and ran what the parent wrote there later.
// Where no copy can be made at all, the child compiles no more, and its
// inherited routines fault rather than run its parent's code.
TEST(CodeArena, ForkedProcessesNeverShareWritableCode) {
  for (TForkCopy copy : {fcMemoryFile, fcNoDescriptorLeft, fcNone}) {
    SCOPED_TRACE(copy == fcMemoryFile         ? "a memory file for the copy"
                 : copy == fcNoDescriptorLeft ? "no descriptor left at the fork"
                                              : "no copy at all");
    ForkWithoutSharingCode(copy);
  }
}

// The protections hold in practice: a store into the executable view faults,
// a read of the guard page faults, and running off a block's end or into a
// released block traps.
TEST(CodeArenaDeathTest, ExecutableViewGuardPageAndInt3Trap) {
  // Re-run the test binary for each death: safe whatever threads an emulator
  // (qemu-i386 for the 32-bit build) keeps in the process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TCodeBlock block;
  Assign(block, ReturnIntCode(42));
  EXPECT_DEATH(*const_cast<volatile std::uint8_t*>(block.Entry()) = 0x90, "");
  const TMapping exec = MappingAt(block.Entry());
  EXPECT_DEATH((void)*reinterpret_cast<volatile std::uint8_t*>(exec.End), "");
  TCodeBlock noReturn;
  const std::vector<std::uint8_t> nops = NopCode(8);
  Assign(noReturn, nops);
  EXPECT_DEATH(Call(noReturn), "");
  auto routine = reinterpret_cast<int (*)()>(const_cast<std::uint8_t*>(block.Entry()));
  block.Release();
  EXPECT_DEATH(routine(), "");
}

}  // namespace
}  // namespace quill
