// Page mappings for generated code: read-write while the code is written,
// read-execute while it runs, a PROT_NONE guard page after the usable bytes.
// This is the only file of the library that talks to the virtual memory calls.
#include "rtl/ExecutableMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

#include "rtl/Exceptions.h"
#include "rtl/Format.h"

namespace quill {

namespace {

// Atomic because evaluators on different threads map and unmap independently.
std::atomic<long> GLiveMappings{0};

// Countdowns of the injected faults, by TMemoryCall; 0 when disarmed.
std::atomic<int> GFaultCountdown[2] = {0, 0};

// Counts one call of the kind; true when it is the one to fail.
bool InjectedFault(TMemoryCall ACall) noexcept {
  std::atomic<int>& countdown = GFaultCountdown[ACall];
  int left = countdown.load();
  while (left > 0 && !countdown.compare_exchange_weak(left, left - 1)) {
  }
  return left == 1;
}

void* MapBlock(std::size_t ABytes) noexcept {
  if (InjectedFault(mcMap)) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return ::mmap(nullptr, ABytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

int Protect(void* AAddress, std::size_t ABytes, int AProtection) noexcept {
  if (InjectedFault(mcProtect)) {
    errno = EACCES;
    return -1;
  }
  return ::mprotect(AAddress, ABytes, AProtection);
}

std::size_t PageSize() noexcept {
  static const std::size_t pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return pageSize;
}

// Raises the refusal of mprotect with the system's reason.
[[noreturn]] void RaiseProtectError(const char* AWhat, int AErrorCode) {
  throw Exception(Format("The system refused to make the generated code %s (mprotect: %s)",
                         {AWhat, std::strerror(AErrorCode)}));
}

}  // namespace

TExecutableMemory::~TExecutableMemory() {
  if (FData) {
    ::munmap(FData, FSize + PageSize());
    --GLiveMappings;
  }
}

// Maps a new read-write block (old content copied) when ABytes does not fit.
void TExecutableMemory::Reserve(std::size_t ABytes) {
  if (ABytes <= FSize) {
    MakeWritable();
    return;
  }
  const std::size_t page = PageSize();
  const std::size_t maxSize = std::numeric_limits<std::size_t>::max() - page;  // room for the guard
  if (ABytes > maxSize - (page - 1)) throw EOutOfMemory();
  std::size_t newSize = (ABytes + page - 1) / page * page;
  // Doubling makes n appends cost O(n) copying in total.
  if (FSize <= maxSize / 2 && newSize < 2 * FSize) newSize = 2 * FSize;

  void* block = MapBlock(newSize + page);
  if (block == MAP_FAILED) throw EOutOfMemory();
  auto* data = static_cast<std::uint8_t*>(block);
  if (Protect(data + newSize, page, PROT_NONE) != 0) {
    ::munmap(block, newSize + page);
    throw EOutOfMemory();
  }
  ++GLiveMappings;

  if (FData) {
#if defined(MADV_POPULATE_WRITE)
    // The pages about to receive the copy are made present in one call rather
    // than faulted in one by one (advice: a kernel without it just faults).
    ::madvise(data, FSize, MADV_POPULATE_WRITE);
#endif
    std::memcpy(data, FData, FSize);  // readable whether writable or executable
    ::munmap(FData, FSize + page);
    --GLiveMappings;
  }
  FData = data;
  FSize = newSize;
  FExecutable = false;
}

// The usable bytes form one mapping of their own (the guard page is split off
// when the block is made), so a protection change applies to all of them or,
// when refused, to none; skipping the call when the state already matches is
// therefore safe, and keeps Reserve within the current size free of system calls.
void TExecutableMemory::MakeWritable() {
  if (!FData || !FExecutable) return;
  if (Protect(FData, FSize, PROT_READ | PROT_WRITE) != 0) RaiseProtectError("writable", errno);
  FExecutable = false;
}

void TExecutableMemory::MakeExecutable() {
  if (!FData || FExecutable) return;
  if (Protect(FData, FSize, PROT_READ | PROT_EXEC) != 0) RaiseProtectError("executable", errno);
  FExecutable = true;
}

long TExecutableMemory::LiveMappings() noexcept { return GLiveMappings.load(); }

void TExecutableMemory::FailNthCall(TMemoryCall ACall, int ANth) noexcept { GFaultCountdown[ACall].store(ANth); }

}  // namespace quill
