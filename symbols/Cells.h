// The cells of x, y and z: formulas read them, Evaluate writes them, and the
// writers recognise them.
//
// On x86-64 and AArch64 every thread has its own three cells (initial-exec
// TLS): every evaluator of one thread shares that thread's cells, and
// evaluations on different threads do not meet. Initial-exec TLS lies at an
// offset from the thread pointer (FS, TPIDR_EL0) that is fixed when the
// library is loaded and is the same on every thread, so a routine reads the
// cells of whichever thread runs it at that offset; a library loaded with
// dlopen gets its few bytes from glibc's reserve of static TLS.
//
// Elsewhere the three cells are shared by the whole process (on i386 the
// routine's bytes address them absolutely): evaluations of x, y and z on
// several threads at once interfere there.
#pragma once

#include <cstdint>

#include "symbols/Targets.h"

// Per thread where the native model runs: its routines, and the x87 model's
// on x86-64, read the cells at an offset from the thread pointer.
#define QUILL_THREAD_CELLS QUILL_HAS_NATIVE

namespace quill {

// Thread-local data of the library at a fixed offset from the thread pointer.
#define QUILL_INITIAL_EXEC [[gnu::tls_model("initial-exec")]]

#if QUILL_THREAD_CELLS
extern thread_local constinit double _x QUILL_INITIAL_EXEC, _y QUILL_INITIAL_EXEC, _z QUILL_INITIAL_EXEC;
#else
extern double _x, _y, _z;
#endif

// How a command list names x, y and z: by the addresses of the cells of the
// thread that translated it (the tokenizer puts them there). The writers find
// the cells among the operands by these addresses, on whatever thread they run.
struct TCellAddresses {
  std::intptr_t Cells[3];  // x, y, z

  // 0, 1 or 2 when AOperand names the cell of x, y or z; -1 otherwise.
  int Find(std::intptr_t AOperand) const noexcept {
    for (int i = 0; i < 3; ++i)
      if (AOperand == Cells[i]) return i;
    return -1;
  }
};

// The cells of the calling thread.
inline TCellAddresses ThisThreadsCells() noexcept {
  return {{reinterpret_cast<std::intptr_t>(&_x), reinterpret_cast<std::intptr_t>(&_y),
           reinterpret_cast<std::intptr_t>(&_z)}};
}

// The values of the calling thread's cells, taken to be put back later. It
// has no destructor, on purpose: where a host function may leave by longjmp,
// frames are skipped without their destructors running, so the paths that
// call one put the cells back by hand.
struct TSavedCells {
  double V[3];  // x, y, z

  static TSavedCells Take() noexcept { return {{_x, _y, _z}}; }
  void Restore() const noexcept { _x = V[0], _y = V[1], _z = V[2]; }
};

#if QUILL_THREAD_CELLS
// The offset of the cell of x, y or z (AIndex 0, 1, 2) from the thread
// pointer, the same on every thread: what a routine reads as fs:[offset] or
// [tpidr_el0 + offset].
inline std::int32_t CellOffset(int AIndex) noexcept {
  const auto threadPointer = reinterpret_cast<std::intptr_t>(__builtin_thread_pointer());
  return static_cast<std::int32_t>(ThisThreadsCells().Cells[AIndex] - threadPointer);
}
#endif

}  // namespace quill
