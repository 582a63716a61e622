// The code arena: the one place of the process where generated machine code
// lives. Routines, batch routines and host-function thunks are blocks packed
// into shared chunks, so a short routine costs a few dozen bytes and no mapping
// of its own, and a hundred thousand of them fit in a handful of chunks.
//
// Each chunk is one memory file mapped twice: a read-write view through which
// code is written, and a read-execute view from which it runs. No page of the
// process is ever writable and executable, and no protection ever changes, so
// compiling works where the kernel or a service manager refuses to make
// written memory executable, and a thread running one routine is never
// disturbed by another being written or released. A PROT_NONE guard page
// follows each executable view, and every block ends in at least one trapping
// byte (int3 on x86; a released block is all traps), so running off a
// routine's end traps at once.
//
// After fork() the child gets private copies of the chunks at the same
// addresses: routines compiled before the fork run in both processes, and what
// either compiles or releases afterwards never touches the other's code. (Where
// no copy can be made at all, the child's chunks are unmapped: it compiles no
// more, and an inherited routine faults rather than run its parent's code.)
#pragma once

#include <cstddef>
#include <cstdint>

namespace quill {

// The system calls behind the arena, for the test-only fault injection below.
enum TMemoryCall : std::uint8_t { mcMemoryFile, mcMap };

// A block of the arena holding one routine; the owner releases it.
class TCodeBlock {
public:
  TCodeBlock() = default;
  TCodeBlock(const TCodeBlock&) = delete;
  TCodeBlock& operator=(const TCodeBlock&) = delete;
  ~TCodeBlock() { Release(); }

  // Copies ASize bytes of code into a new block and then releases the block
  // held before. The code is copied as a whole, so displacements between its
  // own instructions and data stay right; it may hold no displacement to
  // anything outside itself. Raises EOutOfMemory when the system has no
  // memory, Exception when it refuses executable memory; the block held
  // before is kept then.
  // With ADiscardSource, the whole pages of ACode go back to the system as
  // they are copied (they read as zeros afterwards): for a caller that frees
  // ACode next, so that a long routine never lies in memory twice.
  void Assign(const std::uint8_t* ACode, std::size_t ASize, bool ADiscardSource = false);
  // Returns the block to the arena; nothing may run it any more.
  void Release() noexcept;

  const std::uint8_t* Entry() const noexcept { return FEntry; }  // null when empty
  std::size_t Size() const noexcept { return FSize; }             // bytes of code
  explicit operator bool() const noexcept { return FEntry != nullptr; }

private:
  std::uint8_t* FEntry = nullptr;  // in the executable view
  std::size_t FSize = 0;
};

// What the arena needs to know of the processor it runs on, given by that
// processor's folder of the back end (backend/<processor>/Processor.cpp):
// the arena itself writes no instruction.
struct TProcessorFacts {
  // What fills a block past its code, and a released block: a byte of an
  // instruction that traps wherever execution lands in it.
  std::uint8_t TrapByte;
  // Writes "int f() { return AValue; }" at ATo (at most 16 bytes), with which
  // the arena asks whether rewritten code runs as rewritten; null where there
  // is no such code to ask with.
  void (*WriteReturnOf)(std::uint8_t* ATo, std::uint8_t AValue);
  // Writes at ATo the unwind information (an .eh_frame section of at most
  // UnwindInfoBytes) that describes every frame of the chunk at AStart of
  // ASize bytes; null where routines have none.
  void (*WriteUnwindInfo)(std::uint8_t* ATo, const std::uint8_t* AStart, std::size_t ASize);
};
inline constexpr std::size_t UnwindInfoBytes = 64;
extern const TProcessorFacts ProcessorFacts;

// The arena's state, for tests and reports (code memory is out of sight of
// leak checkers).
class TCodeArena {
public:
  static long LiveBlocks() noexcept;  // blocks held by TCodeBlocks
  static long LiveChunks() noexcept;  // chunks mapped
  // Bytes a block of code of ASize bytes occupies in its chunk.
  static std::size_t BlockBytes(std::size_t ASize) noexcept;
  // Bytes of a chunk's views (a larger block gets a chunk of its own size).
  static std::size_t ChunkBytes() noexcept;

  // Test-only fault injection: the ANth next call of that kind, process-wide,
  // fails as if the system had refused it (with ENOMEM); 1 is the next call, 0
  // disarms. Tests of the failure paths use it.
  static void FailNthCall(TMemoryCall ACall, int ANth) noexcept;
  // Test-only: the next block goes into a new chunk, as when the others are
  // full.
  static void StartNewChunk() noexcept;
};

}  // namespace quill
