// What the library does with the cells of x, y and z (quill/Cells.h): how a
// command list names them, and how an evaluation keeps and restores them.
#pragma once

#include <cstdint>

#include "quill/Cells.h"

namespace quill {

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
// The offset of the calling thread's initial-exec thread-local AData from the
// thread pointer, the same on every thread: what a routine reads as
// fs:[offset] or [tpidr_el0 + offset].
inline std::int32_t ThreadOffset(const void* AData) noexcept {
  const auto threadPointer = reinterpret_cast<std::intptr_t>(__builtin_thread_pointer());
  return static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(AData) - threadPointer);
}

// The offset of the cell of x, y or z (AIndex 0, 1, 2).
inline std::int32_t CellOffset(int AIndex) noexcept {
  return ThreadOffset(reinterpret_cast<const void*>(ThisThreadsCells().Cells[AIndex]));
}
#endif

}  // namespace quill
