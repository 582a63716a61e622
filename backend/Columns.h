// The columns of a batch as the batch routines take them: each variable a
// routine reads gets, block by block, a run of contiguous doubles, straight
// from the host's array where its rows lie one after another, copied where
// they lie apart (another stride, a last block the vectors do not fill), and
// a run of its cell's value, taken once per batch, where no column binds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// The slots of a routine's columns: slot 0, 1, 2 are the cells of x, y and z
// (0 where the routine does not read one), slot 3 + k the host variable
// Variables[k] of its analysis.
std::vector<std::intptr_t> ColumnSlots(const TCellAddresses& ACells, const bool (&AReads)[3],
                                       const std::vector<std::intptr_t>& AVariables);

// The blocks of a routine's slots over a batch.
class TColumnBlocks {
public:
  TColumnBlocks(const TColumnBlocks&) = delete;
  TColumnBlocks& operator=(const TColumnBlocks&) = delete;
  // ASlots: as ColumnSlots makes them. Unbound x, y and z take the value of
  // the calling thread's cells, other unbound variables their cell's. ARows:
  // the rows of the batch; ABlock: the most rows a block has; AHead: the
  // first block is a short one; ADirectBlock: the most rows a block has where
  // the blocks are Direct (then only a head and a tail are copied).
  TColumnBlocks(std::span<const std::intptr_t> ASlots, std::span<const TCellColumn> AColumns, std::size_t ARows,
                std::size_t ABlock, bool AHead = false, std::size_t ADirectBlock = SIZE_MAX);

  // Every slot's block of rows [AStart, AStart + ACount), APadded long (at
  // most ABlock): rows past ACount repeat the last row. A slot the routine
  // does not read has none.
  const double* const* Blocks(std::size_t AStart, std::size_t ACount, std::size_t APadded);
  // Whether every slot the routine reads is a column of unit stride: then
  // Blocks gives a run of any length of whole vectors (ACount == APadded)
  // straight from the columns, and a routine takes it in one call.
  bool Direct() const noexcept { return FDirect; }

private:
  struct TSlot {
    const double* Values = nullptr;  // the bound column; null: Buffer holds the cell's value (or unread)
    std::ptrdiff_t Stride = 1;
    double* Buffer = nullptr;        // its block when copied or constant; into FStorage
  };
  // A batch of a few slots allocates nothing but its copied blocks, and a
  // Direct one not even those (a short batch's call costs about as much as
  // a malloc and a free).
  static constexpr std::size_t SlotsInPlace = 8;
  static constexpr std::size_t RowsInPlace = 64;
  std::size_t FCount;
  TSlot FSlotsInPlace[SlotsInPlace];
  const double* FBlocksInPlace[SlotsInPlace] = {};
  alignas(64) double FRowsInPlace[RowsInPlace];
  std::unique_ptr<TSlot[]> FMoreSlots;
  std::unique_ptr<const double*[]> FMoreBlocks;
  TSlot* FSlots;
  const double** FBlocks;             // what Blocks returns
  std::unique_ptr<double[]> FStorage;  // the copied and the constant blocks
  bool FDirect = true;
};

}  // namespace quill
