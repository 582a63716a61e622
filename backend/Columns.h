// The columns of a batch as the batch routines take them: each variable a
// routine reads gets, block by block, a run of contiguous doubles, straight
// from the host's array where its rows lie one after another, copied where
// they lie apart (another stride, a last block the vectors do not fill), and
// a run of its cell's value, taken once per batch, where no column binds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "symbols/Cells.h"

namespace quill {

// A column bound to a variable: the variable's cell as the command list names
// it (x, y and z by the translating thread's cells) and the rows.
struct TCellColumn {
  std::intptr_t Cell;
  const double* Values;        // Values[i * Stride] is row i
  std::ptrdiff_t Stride = 1;   // in doubles; 0 and negative strides allowed
};

// The blocks of a routine's variables: slot 0, 1, 2 are x, y and z, slot
// 3 + k the host variable AVariables[k] (TAnalysis::Variables).
class TColumnBlocks {
public:
  // ACells: how the routine names x, y and z. Unbound x, y and z take the
  // value of the calling thread's cells, other unbound variables their
  // cell's. ABlock: the most rows a block has.
  TColumnBlocks(const TCellAddresses& ACells, std::span<const std::intptr_t> AVariables,
                std::span<const TCellColumn> AColumns, std::size_t ABlock);

  // Every slot's block of rows [AStart, AStart + ACount), APadded long (at
  // most ABlock): rows past ACount repeat the last row.
  const double* const* Blocks(std::size_t AStart, std::size_t ACount, std::size_t APadded);
  std::size_t Slots() const noexcept { return FBlocks.size(); }

private:
  struct TSlot {
    const double* Values = nullptr;  // the bound column; null: FBuffer holds the cell's value
    std::ptrdiff_t Stride = 1;
    double* Buffer = nullptr;        // its block when copied; into FStorage
  };
  std::vector<TSlot> FSlots;
  std::vector<const double*> FBlocks;  // what Blocks returns
  std::vector<double> FStorage;        // the copied and the constant blocks
};

}  // namespace quill
