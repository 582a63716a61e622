// Memory that holds generated machine code. It is written while read-write and
// run while read-execute, never both at once: a routine cannot be altered by a
// stray write through a data pointer, and a kernel that refuses writable and
// executable pages at once still runs it. A PROT_NONE guard page follows the
// block, so running off its end faults at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quill {

// The system calls behind code memory, for the test-only fault injection below.
enum TMemoryCall : std::uint8_t { mcMap, mcProtect };

class TExecutableMemory {
public:
  TExecutableMemory() = default;
  TExecutableMemory(const TExecutableMemory&) = delete;
  TExecutableMemory& operator=(const TExecutableMemory&) = delete;
  ~TExecutableMemory();

  // Makes at least ABytes usable, keeping the current content; the block is
  // read-write afterwards. The mapping grows geometrically, so a sequence of
  // growths costs time linear in the final size. Raises EOutOfMemory when the
  // system refuses; nothing changes then.
  void Reserve(std::size_t ABytes);
  void MakeWritable();    // read-write; raises Exception when refused
  void MakeExecutable();  // read-execute; raises Exception when refused

  std::uint8_t* Data() const noexcept { return FData; }
  std::size_t MappedSize() const noexcept { return FSize; }  // usable bytes, guard page excluded
  bool IsExecutable() const noexcept { return FExecutable; }

  // Number of code mappings alive in the process (leak checks cannot see mmap).
  static long LiveMappings() noexcept;

  // Test-only fault injection: the ANth next call of that kind, process-wide,
  // fails as if the system had refused it (mmap with ENOMEM, mprotect with
  // EACCES); 1 is the next call, 0 disarms. Tests of the failure paths use it.
  static void FailNthCall(TMemoryCall ACall, int ANth) noexcept;

private:
  std::uint8_t* FData = nullptr;  // owned mapping of FSize bytes plus the guard page
  std::size_t FSize = 0;
  bool FExecutable = false;
};

}  // namespace quill
