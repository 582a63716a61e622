// The code arena: chunks of a memory file mapped twice, read-write and
// read-execute, with blocks handed out best fit and coalesced when released,
// and on x86-64 and AArch64 one unwind registration per chunk. This is the
// only file of the library that talks to the virtual memory calls.
#include "rtl/ExecutableMemory.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "quill/Exceptions.h"
#include "rtl/Format.h"

namespace quill {

namespace {

constexpr std::size_t Granule = 16;                     // blocks start 16-byte aligned, as functions do
constexpr std::size_t DefaultChunk = 4 * 1024 * 1024;  // bytes of a chunk's views

// Code written through the writable view runs through the executable one:
// where instruction caches do not follow stores (AArch64, RISC-V), the
// executable view's lines are cleaned and invalidated; on x86 this is nothing.
void SyncInstructions(std::uint8_t* AExec, std::size_t ABytes) noexcept {
  __builtin___clear_cache(reinterpret_cast<char*>(AExec), reinterpret_cast<char*>(AExec + ABytes));
}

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

std::size_t PageSize() noexcept {
  static const std::size_t pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return pageSize;
}

// A new memory file of ABytes, or -1 with errno set.
int CreateMemoryFile(std::size_t ABytes) noexcept {
  if (InjectedFault(mcMemoryFile)) {
    errno = EMFILE;
    return -1;
  }
  int fd = -1;
#if defined(MFD_EXEC)
  // Where the kernel seals memory files non-executable by default, ask for an
  // executable one; a kernel that does not know the flag refuses it.
  fd = ::memfd_create("quill-code", MFD_CLOEXEC | MFD_EXEC);
  if (fd < 0 && errno == EINVAL)
#endif
    fd = ::memfd_create("quill-code", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (::ftruncate(fd, static_cast<off_t>(ABytes)) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

void* Map(void* AAddress, std::size_t ABytes, int AProtection, int AFlags, int AFile, off_t AOffset = 0) noexcept {
  if (InjectedFault(mcMap)) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return ::mmap(AAddress, ABytes, AProtection, AFlags, AFile, AOffset);
}

// Raises the system's refusal: EOutOfMemory when it had no memory, otherwise
// an Exception naming the call and the reason.
[[noreturn]] void RaiseRefusal(const char* AWhat, const char* ACall, int AErrorCode) {
  if (AErrorCode == ENOMEM || AErrorCode == ENOSPC) throw EOutOfMemory();
  throw Exception(Format("The system refused %s for the generated code (%s: %s)",
                         {AWhat, ACall, std::strerror(AErrorCode)}));
}

// libgcc's registry of unwind information: the argument is the start of an
// .eh_frame section that ends in four zero bytes.
extern "C" void __register_frame(void* ABegin);
extern "C" void __deregister_frame(void* ABegin);

// One memory file mapped twice. The executable view lies in a reservation one
// page longer, whose last page stays PROT_NONE: the guard page.
struct TChunk {
  std::uint8_t* Exec = nullptr;   // read-execute view
  std::uint8_t* Write = nullptr;  // read-write view of the same bytes
  std::size_t Size = 0;           // bytes of each view
  std::size_t Used = 0;           // bytes from the start ever handed out: what a fork copies
  long Blocks = 0;                // live blocks
  int ForkCopy = -1;              // memory file holding the copy for a child, during fork
  std::uint8_t* ForkExec = nullptr;   // or, without a file, shared memory holding it: read-execute view
  std::uint8_t* ForkWrite = nullptr;  // and read-write view of the same pages; null: a read-execute copy alone
  int File = -1;                  // the chunk's memory file, kept where reused bytes are mapped again
  alignas(8) std::uint8_t Unwind[UnwindInfoBytes];  // the chunk's unwind information, registered while it is mapped
};

// Whether code rewritten through the writable view runs as rewritten where
// the same address ran before. A processor sees it; a translator that caches
// the code it translated per address and watches only the stores to that
// address (qemu-user) runs the old code. Asked once, with the first chunk:
// its first granule returns 1, runs, returns 2, runs.
bool SeesRewrittenCode(std::uint8_t* AExec, std::uint8_t* AWrite) noexcept {
  if (!ProcessorFacts.WriteReturnOf) return true;  // no instructions to ask with: as a processor does
  auto write = [&](std::uint8_t AValue) { ProcessorFacts.WriteReturnOf(AWrite, AValue); };
  using TProbe = int (*)();
  write(1);
  SyncInstructions(AExec, Granule);
  const int first = reinterpret_cast<TProbe>(AExec)();
  write(2);
  SyncInstructions(AExec, Granule);
  const int second = reinterpret_cast<TProbe>(AExec)();
  std::memset(AWrite, ProcessorFacts.TrapByte, Granule);
  return first == 1 && second == 2;
}

class TArena {
public:
  TArena() = default;
  TArena(const TArena&) = delete;
  TArena& operator=(const TArena&) = delete;
  ~TArena();

  // The block for ASize bytes of code, written and padded with traps.
  std::uint8_t* Allocate(const std::uint8_t* ACode, std::size_t ASize, bool ADiscardSource);
  void Free(std::uint8_t* AEntry, std::size_t ASize) noexcept;
  void StartNewChunk() noexcept {
    std::lock_guard<std::mutex> lock(FLock);
    FStartNewChunk = true;
  }

  std::atomic<long> FLiveBlocks{0};
  std::atomic<long> FLiveChunks{0};

private:
  using TRange = std::pair<std::size_t, std::uint8_t*>;  // free bytes and start, in an executable view

  TChunk& MapChunk(std::size_t ABytes);
  void UnmapChunk(std::map<std::uint8_t*, TChunk>::iterator AChunk) noexcept;
  TChunk& ChunkOf(std::uint8_t* AAddress) noexcept;
  void MapAgain(const TChunk& AChunk, std::size_t AOffset, std::size_t ABytes);
  void AddFree(std::uint8_t* AStart, std::size_t ABytes);
  void RemoveFree(std::uint8_t* AStart, std::size_t ABytes) noexcept;

  static void PrepareFork() noexcept;
  static void AfterFork(bool AInChild) noexcept;
  static void AfterForkInParent() noexcept { AfterFork(false); }
  static void AfterForkInChild() noexcept { AfterFork(true); }

  std::mutex FLock;                              // guards everything below, and every write into the chunks
  std::map<std::uint8_t*, TChunk> FChunks;       // by executable view
  std::set<TRange> FFreeBySize;                  // best fit: the smallest range that holds a block
  std::map<std::uint8_t*, std::size_t> FFreeByStart;  // neighbours, for coalescing
  bool FStartNewChunk = false;                   // test-only: the next block takes a new chunk
  bool FPrivateAfterFork = true;                 // false: a fork could not copy the chunks, nothing is written
  bool FProbed = false;                          // the first chunk has answered SeesRewrittenCode
  bool FRemapReused = false;                     // reused bytes are mapped again before they run
};

std::atomic<TArena*> GArena{nullptr};  // made at the first use
std::mutex GArenaCreation;
std::once_flag GForkHandlers;          // registered once, whatever arenas come and go

TArena& Arena() {
  if (TArena* arena = GArena.load(std::memory_order_acquire)) return *arena;
  std::lock_guard<std::mutex> lock(GArenaCreation);
  if (!GArena.load(std::memory_order_relaxed)) GArena.store(new TArena, std::memory_order_release);
  return *GArena.load(std::memory_order_relaxed);
}

// At exit, or when the library is unloaded, an arena without live blocks goes
// with its chunks and unwind registrations. One with live blocks stays: an
// evaluator that outlives the library's static objects still releases its
// blocks into it.
struct TArenaRelease {
  ~TArenaRelease() {
    TArena* arena = GArena.load();
    if (arena && arena->FLiveBlocks.load() == 0) {
      GArena.store(nullptr);
      delete arena;
    }
  }
} GArenaRelease;

TArena::~TArena() {
  while (!FChunks.empty()) UnmapChunk(FChunks.begin());
}

// The memory file of the chunk, mapped at a new executable view with its guard
// page after it, and at a new writable view.
TChunk& TArena::MapChunk(std::size_t ABytes) {
  std::call_once(GForkHandlers,
                 [] { ::pthread_atfork(&TArena::PrepareFork, &TArena::AfterForkInParent, &TArena::AfterForkInChild); });
  const std::size_t page = PageSize();
  const std::size_t size = ABytes <= DefaultChunk ? DefaultChunk : (ABytes + page - 1) / page * page;
  const int file = CreateMemoryFile(size);
  if (file < 0) RaiseRefusal("memory", "memfd_create", errno);
  void* reserved = Map(nullptr, size + page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1);
  if (reserved == MAP_FAILED) {
    const int error = errno;
    ::close(file);
    RaiseRefusal("address space", "mmap", error);
  }
  void* exec = Map(reserved, size, PROT_READ | PROT_EXEC, MAP_SHARED | MAP_FIXED, file);
  void* write = exec == MAP_FAILED ? MAP_FAILED : Map(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file);
  const int error = errno;
  if (write == MAP_FAILED) {
    ::close(file);
    ::munmap(reserved, size + page);
    RaiseRefusal(exec == MAP_FAILED ? "executable memory" : "memory", "mmap", error);
  }
  TChunk chunk;
  chunk.Exec = static_cast<std::uint8_t*>(exec);
  chunk.Write = static_cast<std::uint8_t*>(write);
  chunk.Size = size;
  if (!FProbed) {
    FProbed = true;
    FRemapReused = !SeesRewrittenCode(chunk.Exec, chunk.Write);
    chunk.Used = Granule;  // the probe's code ran there
  }
  if (FRemapReused)
    chunk.File = file;
  else
    ::close(file);  // the views keep the file
  std::map<std::uint8_t*, TChunk>::iterator at;
  try {
    at = FChunks.emplace(chunk.Exec, chunk).first;
  } catch (...) {
    if (chunk.File >= 0) ::close(chunk.File);
    ::munmap(reserved, size + page);
    ::munmap(write, size);
    throw;
  }
  ++FLiveChunks;
  if (ProcessorFacts.WriteUnwindInfo) {
    ProcessorFacts.WriteUnwindInfo(at->second.Unwind, chunk.Exec, size);
    __register_frame(at->second.Unwind);
  }
  try {
    AddFree(chunk.Exec, size);
  } catch (...) {
    UnmapChunk(at);
    throw;
  }
  return at->second;
}

void TArena::UnmapChunk(std::map<std::uint8_t*, TChunk>::iterator AChunk) noexcept {
  TChunk& chunk = AChunk->second;
  if (ProcessorFacts.WriteUnwindInfo) __deregister_frame(chunk.Unwind);
  ::munmap(chunk.Exec, chunk.Size + PageSize());
  ::munmap(chunk.Write, chunk.Size);
  if (chunk.File >= 0) ::close(chunk.File);
  FChunks.erase(AChunk);
  --FLiveChunks;
}

// Where code rewritten in place may run as it was (SeesRewrittenCode), the
// executable view's pages of the bytes are mapped anew from the chunk's file
// before they are handed out again: a new mapping drops what was translated
// from the old one. The pages' other blocks keep their bytes.
void TArena::MapAgain(const TChunk& AChunk, std::size_t AOffset, std::size_t ABytes) {
  const std::size_t page = PageSize();
  const std::size_t first = AOffset / page * page, end = (AOffset + ABytes + page - 1) / page * page;
  if (Map(AChunk.Exec + first, end - first, PROT_READ | PROT_EXEC, MAP_SHARED | MAP_FIXED, AChunk.File,
          static_cast<off_t>(first)) == MAP_FAILED)
    RaiseRefusal("executable memory", "mmap", errno);
}

// The chunk whose executable view holds AAddress.
TChunk& TArena::ChunkOf(std::uint8_t* AAddress) noexcept {
  auto after = FChunks.upper_bound(AAddress);
  return std::prev(after)->second;
}

void TArena::AddFree(std::uint8_t* AStart, std::size_t ABytes) {
  FFreeByStart.emplace(AStart, ABytes);
  try {
    FFreeBySize.emplace(ABytes, AStart);
  } catch (...) {
    FFreeByStart.erase(AStart);
    throw;
  }
}

void TArena::RemoveFree(std::uint8_t* AStart, std::size_t ABytes) noexcept {
  FFreeByStart.erase(AStart);
  FFreeBySize.erase({ABytes, AStart});
}

// Copies ASize bytes from AFrom to ATo; with ADiscard, in pieces, each
// piece's whole pages of the source handed back to the system once copied.
// Each piece's pages of the destination come in one call rather than one
// fault each, where the kernel can (Linux 5.14); piece by piece, so that a
// long routine still never lies in memory twice.
static void CopyCode(std::uint8_t* ATo, const std::uint8_t* AFrom, std::size_t ASize, bool ADiscard) noexcept {
  constexpr std::size_t Piece = std::size_t(1) << 20;
  if (!ADiscard || ASize < 2 * Piece) {
    if (ASize > 0) std::memcpy(ATo, AFrom, ASize);
    return;
  }
  const std::size_t page = PageSize();
  const auto from = reinterpret_cast<std::uintptr_t>(AFrom);
  std::uintptr_t discarded = (from + page - 1) / page * page;  // the first whole page not yet handed back
  for (std::size_t done = 0; done < ASize;) {
    const std::size_t bytes = std::min(Piece, ASize - done);
#if defined(MADV_POPULATE_WRITE)
    const auto to = reinterpret_cast<std::uintptr_t>(ATo + done);
    const std::uintptr_t first = to / page * page, end = (to + bytes + page - 1) / page * page;
    ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#endif
    std::memcpy(ATo + done, AFrom + done, bytes);
    done += bytes;
    const std::uintptr_t copied = (from + done) / page * page;  // whole pages below are copied
    if (copied > discarded) {
      ::madvise(reinterpret_cast<void*>(discarded), copied - discarded, MADV_DONTNEED);
      discarded = copied;
    }
  }
}

std::uint8_t* TArena::Allocate(const std::uint8_t* ACode, std::size_t ASize, bool ADiscardSource) {
  const std::size_t bytes = TCodeArena::BlockBytes(ASize);
  std::lock_guard<std::mutex> lock(FLock);
  if (!FPrivateAfterFork)
    throw Exception("The generated code of this process could not be separated from its parent's after fork");
  auto range = FStartNewChunk ? FFreeBySize.end() : FFreeBySize.lower_bound({bytes, nullptr});
  if (range == FFreeBySize.end()) {
    TChunk& chunk = MapChunk(bytes);
    FStartNewChunk = false;
    range = FFreeBySize.find({chunk.Size, chunk.Exec});
  }
  auto [free, start] = *range;
  TChunk& chunk = ChunkOf(start);
  const std::size_t offset = static_cast<std::size_t>(start - chunk.Exec);
  if (FRemapReused && offset < chunk.Used) MapAgain(chunk, offset, bytes);
  // The rest of the range stays free; the node is reused, so no allocation can fail after the split.
  auto sizeNode = FFreeBySize.extract(range);
  auto startNode = FFreeByStart.extract(start);
  if (free > bytes) {
    sizeNode.value() = {free - bytes, start + bytes};
    startNode.key() = start + bytes;
    startNode.mapped() = free - bytes;
    FFreeBySize.insert(std::move(sizeNode));
    FFreeByStart.insert(std::move(startNode));
  }
  CopyCode(chunk.Write + offset, ACode, ASize, ADiscardSource);
  std::memset(chunk.Write + offset + ASize, ProcessorFacts.TrapByte, bytes - ASize);
  SyncInstructions(start, bytes);
  if (offset + bytes > chunk.Used) chunk.Used = offset + bytes;
  ++chunk.Blocks;
  ++FLiveBlocks;
  return start;
}

// The block becomes traps and joins its free neighbours, reusing a
// neighbour's nodes, so that releasing allocates nothing in the common case;
// should the allocation of a lone range fail, those bytes are not reused
// until their chunk is unmapped. A chunk left empty is unmapped, unless it
// is the only empty one: a host that compiles and releases in a loop must
// not map and unmap a chunk each time.
void TArena::Free(std::uint8_t* AEntry, std::size_t ASize) noexcept {
  std::lock_guard<std::mutex> lock(FLock);
  TChunk& chunk = ChunkOf(AEntry);
  std::uint8_t* start = AEntry;
  std::size_t bytes = TCodeArena::BlockBytes(ASize);
  if (FPrivateAfterFork) {
    std::memset(chunk.Write + (start - chunk.Exec), ProcessorFacts.TrapByte, bytes);
    SyncInstructions(start, bytes);
  }
  std::set<TRange>::node_type sizeNode;
  std::map<std::uint8_t*, std::size_t>::node_type startNode;
  if (auto next = FFreeByStart.find(start + bytes); next != FFreeByStart.end()) {
    sizeNode = FFreeBySize.extract({next->second, next->first});
    bytes += next->second;
    startNode = FFreeByStart.extract(next);
  }
  if (auto next = FFreeByStart.lower_bound(start); next != FFreeByStart.begin()) {
    auto previous = std::prev(next);
    if (previous->first + previous->second == start) {
      start = previous->first;
      bytes += previous->second;
      if (sizeNode.empty()) {
        sizeNode = FFreeBySize.extract({previous->second, previous->first});
        startNode = FFreeByStart.extract(previous);
      } else {
        RemoveFree(previous->first, previous->second);
      }
    }
  }
  if (sizeNode.empty()) {
    try {
      AddFree(start, bytes);
    } catch (...) {
    }
  } else {
    sizeNode.value() = {bytes, start};
    startNode.key() = start;
    startNode.mapped() = bytes;
    FFreeBySize.insert(std::move(sizeNode));
    FFreeByStart.insert(std::move(startNode));
  }
  --FLiveBlocks;
  if (--chunk.Blocks > 0) return;
  for (const auto& [exec, other] : FChunks)
    if (&other != &chunk && other.Blocks == 0) {
      std::uint8_t* const end = chunk.Exec + chunk.Size;
      for (auto range = FFreeByStart.lower_bound(chunk.Exec); range != FFreeByStart.end() && range->first < end;) {
        FFreeBySize.erase({range->second, range->first});
        range = FFreeByStart.erase(range);
      }
      UnmapChunk(FChunks.find(chunk.Exec));
      return;
    }
}

// Where no memory file can be made (the process is out of descriptors), the
// copy goes into anonymous memory instead, which needs none. Best, shared
// memory mapped read-execute, seen a second time through mremap, and that
// second view made read-write, which only takes away execution, as
// memory-deny-write-execute allows: the child moves both views over the
// chunk's and compiles on. Where that second view cannot be had (qemu-user),
// a read-execute copy alone, written first and then made executable, which
// memory-deny-write-execute refuses: the child runs its inherited routines
// and compiles no more.
void CopyWithoutFile(TChunk& AChunk) noexcept {
  void* exec = Map(nullptr, AChunk.Size, PROT_READ | PROT_EXEC, MAP_SHARED | MAP_ANONYMOUS, -1);
  if (exec == MAP_FAILED) return;
  void* write = ::mremap(exec, 0, AChunk.Size, MREMAP_MAYMOVE);
  if (write != MAP_FAILED && ::mprotect(write, AChunk.Size, PROT_READ | PROT_WRITE) == 0) {
    std::memcpy(write, AChunk.Exec, AChunk.Used);
    AChunk.ForkExec = static_cast<std::uint8_t*>(exec);
    AChunk.ForkWrite = static_cast<std::uint8_t*>(write);
    return;
  }
  if (write != MAP_FAILED) ::munmap(write, AChunk.Size);
  ::munmap(exec, AChunk.Size);
  void* copy = ::mmap(nullptr, AChunk.Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (copy == MAP_FAILED) return;
  std::memcpy(copy, AChunk.Exec, AChunk.Used);
  if (::mprotect(copy, AChunk.Size, PROT_READ | PROT_EXEC) != 0) {
    ::munmap(copy, AChunk.Size);
    return;
  }
  AChunk.ForkExec = static_cast<std::uint8_t*>(copy);
}

// The child's views over the chunk's, from its memory file or its shared
// memory; false when there is no copy or it cannot be put in place.
bool PlaceForkCopy(TChunk& AChunk) noexcept {
  if (AChunk.ForkCopy >= 0)
    return ::mmap(AChunk.Exec, AChunk.Size, PROT_READ | PROT_EXEC, MAP_SHARED | MAP_FIXED, AChunk.ForkCopy, 0) !=
               MAP_FAILED &&
           ::mmap(AChunk.Write, AChunk.Size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, AChunk.ForkCopy, 0) !=
               MAP_FAILED;
  if (!AChunk.ForkExec) return false;
  const bool placed =
      ::mremap(AChunk.ForkExec, AChunk.Size, AChunk.Size, MREMAP_MAYMOVE | MREMAP_FIXED, AChunk.Exec) != MAP_FAILED &&
      (AChunk.ForkWrite
           ? ::mremap(AChunk.ForkWrite, AChunk.Size, AChunk.Size, MREMAP_MAYMOVE | MREMAP_FIXED, AChunk.Write)
           : ::mmap(AChunk.Write, AChunk.Size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0)) !=
          MAP_FAILED;
  AChunk.ForkExec = AChunk.ForkWrite = nullptr;  // moved, or lost with the child's failure
  return placed;
}

// Before fork, with the arena locked: a new memory file per chunk holds a
// copy of its code, for the child to map in place of the shared one. The copy
// is made here, while no thread can write into the chunks, rather than in the
// child, where the parent would go on writing during the copy.
void TArena::PrepareFork() noexcept {
  GArenaCreation.lock();  // no arena comes or goes during the fork
  TArena* forking = GArena.load();
  if (!forking) return;
  TArena& arena = *forking;
  arena.FLock.lock();
  for (auto& [exec, chunk] : arena.FChunks) {
    chunk.ForkCopy = CreateMemoryFile(chunk.Size);
    for (std::size_t done = 0; chunk.ForkCopy >= 0 && done < chunk.Used;) {
      ssize_t written = ::pwrite(chunk.ForkCopy, chunk.Exec + done, chunk.Used - done, static_cast<off_t>(done));
      if (written <= 0 && errno == EINTR) continue;
      if (written <= 0) {
        ::close(chunk.ForkCopy);
        chunk.ForkCopy = -1;
        break;
      }
      done += static_cast<std::size_t>(written);
    }
    if (chunk.ForkCopy < 0) CopyWithoutFile(chunk);
  }
}

// In the parent the copies are closed. The child maps its copies over both
// views, at the same addresses. Where a copy is missing, both of the child's
// views go: it can never write into its parent's code, nor run what its
// parent writes there later, and it compiles no more. (A copy without a file
// cannot be mapped again where rewritten code must be: it compiles no more
// there either.)
void TArena::AfterFork(bool AInChild) noexcept {
  struct TUnlock {
    ~TUnlock() { GArenaCreation.unlock(); }
  } unlock;
  TArena* forking = GArena.load();
  if (!forking) return;
  TArena& arena = *forking;
  for (auto& [exec, chunk] : arena.FChunks) {
    const bool fromFile = chunk.ForkCopy >= 0;
    const bool writable = fromFile || chunk.ForkWrite;
    const bool copied = AInChild && PlaceForkCopy(chunk);
    if (copied && chunk.File >= 0) {  // the child's own file from now on, if it has one
      ::close(chunk.File);
      chunk.File = fromFile ? chunk.ForkCopy : -1;
      if (!fromFile) arena.FPrivateAfterFork = false;
    } else if (fromFile) {
      ::close(chunk.ForkCopy);
    }
    chunk.ForkCopy = -1;
    if (copied && !writable) arena.FPrivateAfterFork = false;
    if (chunk.ForkExec) {  // the parent's, or the child's that could not be placed
      ::munmap(chunk.ForkExec, chunk.Size);
      if (chunk.ForkWrite) ::munmap(chunk.ForkWrite, chunk.Size);
      chunk.ForkExec = chunk.ForkWrite = nullptr;
    }
    if (AInChild && !copied) {
      ::mmap(chunk.Exec, chunk.Size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      ::mmap(chunk.Write, chunk.Size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      arena.FPrivateAfterFork = false;
    }
  }
  arena.FLock.unlock();
}

}  // namespace

void TCodeBlock::Assign(const std::uint8_t* ACode, std::size_t ASize, bool ADiscardSource) {
  std::uint8_t* entry = Arena().Allocate(ACode, ASize, ADiscardSource);
  Release();
  FEntry = entry;
  FSize = ASize;
}

void TCodeBlock::Release() noexcept {
  if (!FEntry) return;
  Arena().Free(FEntry, FSize);
  FEntry = nullptr;
  FSize = 0;
}

long TCodeArena::LiveBlocks() noexcept { return Arena().FLiveBlocks.load(); }

long TCodeArena::LiveChunks() noexcept { return Arena().FLiveChunks.load(); }

// At least one trapping byte after the code, and whole granules.
std::size_t TCodeArena::BlockBytes(std::size_t ASize) noexcept { return (ASize + 1 + Granule - 1) / Granule * Granule; }

std::size_t TCodeArena::ChunkBytes() noexcept { return DefaultChunk; }

void TCodeArena::FailNthCall(TMemoryCall ACall, int ANth) noexcept { GFaultCountdown[ACall].store(ANth); }

void TCodeArena::StartNewChunk() noexcept { Arena().StartNewChunk(); }

}  // namespace quill
