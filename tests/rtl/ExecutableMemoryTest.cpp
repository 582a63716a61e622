// TExecutableMemory: runs what was written, keeps content across growth, never
// has a page both writable and executable, ends in a guard page, and unmaps.
#include "rtl/ExecutableMemory.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "rtl/Exceptions.h"

namespace quill {
namespace {

//                                 bytes                          mnemonic
constexpr std::uint8_t MovEax42Ret[] = {0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3};  // mov eax, 42; ret

const std::size_t Page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

struct TMapping {
  std::uintptr_t Start, End;
  std::string Perms;  // "rw-p", "r-xp", "---p"...
  std::string Line;
};

std::vector<TMapping> ReadMaps() {
  std::vector<TMapping> maps;
  std::ifstream in("/proc/self/maps");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    unsigned long long start = 0, end = 0;
    char dash = 0;
    TMapping map;
    fields >> std::hex >> start >> dash >> end >> map.Perms;
    map.Start = static_cast<std::uintptr_t>(start);
    map.End = static_cast<std::uintptr_t>(end);
    map.Line = line;
    maps.push_back(map);
  }
  return maps;
}

// The permissions of the mapping that holds AAddress, or "" if none does.
std::string PermsAt(const void* AAddress) {
  auto address = reinterpret_cast<std::uintptr_t>(AAddress);
  for (const TMapping& map : ReadMaps())
    if (map.Start <= address && address < map.End) return map.Perms;
  return "";
}

// Lines of /proc/self/maps that are writable and executable at once.
std::string WritableAndExecutable() {
  std::string found;
  for (const TMapping& map : ReadMaps())
    if (map.Perms.size() >= 3 && map.Perms[1] == 'w' && map.Perms[2] == 'x') found += map.Line + "\n";
  return found;
}

// Calls the block's first byte as a routine without arguments that returns an int.
int CallRoutine(const TExecutableMemory& AMemory) {
  auto routine = reinterpret_cast<int (*)()>(AMemory.Data());
  return routine();
}

TEST(ExecutableMemoryTest, RunsTheRoutineWrittenIntoIt) {
  TExecutableMemory memory;
  memory.Reserve(sizeof MovEax42Ret);
  std::memcpy(memory.Data(), MovEax42Ret, sizeof MovEax42Ret);
  memory.MakeExecutable();
  EXPECT_TRUE(memory.IsExecutable());
  EXPECT_EQ(CallRoutine(memory), 42);
}

// Sizes are whole pages; a growth takes at least twice the current size, and a
// request that fits keeps the block where it is.
TEST(ExecutableMemoryTest, ReserveRoundsToPagesAndGrowsGeometrically) {
  struct {
    std::size_t Request, Pages;
  } const steps[] = {
      {0, 0}, {1, 1}, {Page, 1}, {Page + 1, 2}, {3 * Page, 4}, {4 * Page, 4}, {2 * Page, 4}, {9 * Page - 5, 9}, {10 * Page, 18},
  };
  TExecutableMemory memory;
  for (const auto& step : steps) {
    std::uint8_t* before = memory.Data();
    std::size_t sizeBefore = memory.MappedSize();
    memory.Reserve(step.Request);
    EXPECT_EQ(memory.MappedSize(), step.Pages * Page) << "Reserve(" << step.Request << ")";
    if (step.Request <= sizeBefore) {
      EXPECT_EQ(memory.Data(), before) << "Reserve(" << step.Request << ")";
    }
  }
}

// Growth copies the code; the grown block is writable again, and the routine
// runs from it once it is made executable.
TEST(ExecutableMemoryTest, GrowthKeepsTheContent) {
  TExecutableMemory memory;
  memory.Reserve(Page);
  for (std::size_t i = 0; i < Page; ++i) memory.Data()[i] = static_cast<std::uint8_t>(i * 7);
  std::memcpy(memory.Data(), MovEax42Ret, sizeof MovEax42Ret);
  memory.MakeExecutable();
  memory.Reserve(5 * Page);
  EXPECT_FALSE(memory.IsExecutable());
  EXPECT_EQ(PermsAt(memory.Data()), "rw-p");
  EXPECT_EQ(std::memcmp(memory.Data(), MovEax42Ret, sizeof MovEax42Ret), 0);
  for (std::size_t i = sizeof MovEax42Ret; i < Page; ++i)
    ASSERT_EQ(memory.Data()[i], static_cast<std::uint8_t>(i * 7)) << "byte " << i;
  memory.Data()[5 * Page - 1] = 0xC3;  // the whole new size is writable
  memory.MakeExecutable();
  EXPECT_EQ(CallRoutine(memory), 42);
}

// At no step of writing, switching and growing does any page of the process
// allow writing and executing at once.
TEST(ExecutableMemoryTest, NoPageIsEverWritableAndExecutable) {
  EXPECT_EQ(WritableAndExecutable(), "") << "before the test";
  TExecutableMemory memory;
  memory.MakeExecutable();  // nothing mapped yet: nothing to do
  memory.MakeWritable();
  memory.Reserve(16);
  std::memcpy(memory.Data(), MovEax42Ret, sizeof MovEax42Ret);
  EXPECT_EQ(PermsAt(memory.Data()), "rw-p");
  EXPECT_EQ(WritableAndExecutable(), "") << "after writing";
  memory.MakeExecutable();
  EXPECT_EQ(PermsAt(memory.Data()), "r-xp");
  EXPECT_EQ(WritableAndExecutable(), "") << "after MakeExecutable";
  memory.Reserve(8);  // fits: the block only becomes writable again
  EXPECT_FALSE(memory.IsExecutable());
  EXPECT_EQ(PermsAt(memory.Data()), "rw-p");
  memory.MakeExecutable();
  memory.Reserve(3 * Page);  // grows from an executable block
  EXPECT_EQ(WritableAndExecutable(), "") << "after growth";
  memory.MakeExecutable();
  memory.MakeWritable();
  EXPECT_EQ(PermsAt(memory.Data()), "rw-p");
  EXPECT_EQ(WritableAndExecutable(), "") << "after MakeWritable";
}

TEST(ExecutableMemoryTest, AGuardPageFollowsTheBlock) {
  TExecutableMemory memory;
  memory.Reserve(100);
  EXPECT_EQ(PermsAt(memory.Data() + memory.MappedSize() - 1), "rw-p");
  EXPECT_EQ(PermsAt(memory.Data() + memory.MappedSize()), "---p");
  memory.MakeExecutable();
  EXPECT_EQ(PermsAt(memory.Data() + memory.MappedSize()), "---p");
  memory.Reserve(3 * Page);
  EXPECT_EQ(PermsAt(memory.Data() + memory.MappedSize()), "---p");
}

TEST(ExecutableMemoryTest, MappingsAreReleased) {
  const long start = TExecutableMemory::LiveMappings();
  {
    TExecutableMemory empty, first, second;
    EXPECT_EQ(TExecutableMemory::LiveMappings(), start);
    first.Reserve(1);
    second.Reserve(1);
    EXPECT_EQ(TExecutableMemory::LiveMappings(), start + 2);
    std::uint8_t* old = first.Data();
    first.Reserve(8 * Page);  // the old block is unmapped by the growth
    EXPECT_EQ(TExecutableMemory::LiveMappings(), start + 2);
    EXPECT_EQ(PermsAt(old), "") << "old block still mapped";
  }
  EXPECT_EQ(TExecutableMemory::LiveMappings(), start);
}

// A refused growth raises EOutOfMemory and leaves block, size, state and
// content as they were.
TEST(ExecutableMemoryTest, RefusedGrowthChangesNothing) {
  TExecutableMemory memory;
  memory.Reserve(1);
  std::memcpy(memory.Data(), MovEax42Ret, sizeof MovEax42Ret);
  memory.MakeExecutable();
  const long mappings = TExecutableMemory::LiveMappings();
  constexpr std::size_t Max = std::numeric_limits<std::size_t>::max();
  for (std::size_t request : {Max, Max - Page, Max - 16 * Page}) {
    std::uint8_t* data = memory.Data();
    EXPECT_THROW(memory.Reserve(request), EOutOfMemory) << request;
    EXPECT_EQ(memory.Data(), data);
    EXPECT_EQ(memory.MappedSize(), Page);
    EXPECT_TRUE(memory.IsExecutable());
    EXPECT_EQ(TExecutableMemory::LiveMappings(), mappings);
  }
  EXPECT_EQ(CallRoutine(memory), 42);
}

// The protections hold in practice: a store into the executable block and a
// read of the guard page both fault.
TEST(ExecutableMemoryDeathTest, ExecutableBlockAndGuardPageFault) {
  // Re-run the test binary for each death: safe whatever threads an emulator
  // (qemu-i386 for the 32-bit build) keeps in the process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TExecutableMemory memory;
  memory.Reserve(1);
  volatile std::uint8_t* guard = memory.Data() + memory.MappedSize();
  EXPECT_DEATH((void)*guard, "");
  memory.MakeExecutable();
  volatile std::uint8_t* code = memory.Data();
  EXPECT_DEATH(*code = 0x90, "");
}

}  // namespace
}  // namespace quill
