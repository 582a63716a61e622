// The blocks of a batch's columns (see Columns.h).
#include "backend/Columns.h"

#include <algorithm>

namespace quill {

std::vector<std::intptr_t> ColumnSlots(const TCellAddresses& ACells, const bool (&AReads)[3],
                                       const std::vector<std::intptr_t>& AVariables) {
  std::vector<std::intptr_t> slots;
  slots.reserve(3 + AVariables.size());
  for (int i = 0; i < 3; ++i) slots.push_back(AReads[i] ? ACells.Cells[i] : 0);
  slots.insert(slots.end(), AVariables.begin(), AVariables.end());
  return slots;
}

// Only the slots that are copied or constant get a buffer: a batch of whole
// blocks over unit strides copies nothing.
TColumnBlocks::TColumnBlocks(std::span<const std::intptr_t> ASlots, std::span<const TCellColumn> AColumns,
                             std::size_t ARows, std::size_t ABlock, bool AHead, std::size_t ADirectBlock)
    : FCount(ASlots.size()), FSlots(FSlotsInPlace), FBlocks(FBlocksInPlace) {
  // With more than eight slots, both the slot table and the block table move to the heap; the ()
  // sets each block pointer to null, as FBlocksInPlace's {} does.
  if (FCount > SlotsInPlace) {
    FMoreSlots.reset(new TSlot[FCount]);
    FMoreBlocks.reset(new const double*[FCount]());
    FSlots = FMoreSlots.get();
    FBlocks = FMoreBlocks.get();
  }
  // With a short head, or rows not a multiple of ABlock (100 rows in blocks of 32 leave a 4-row
  // tail), a block is padded, so unit-stride columns need a buffer too.
  const bool partial = AHead || ARows % ABlock != 0;  // some block is copied
  std::size_t buffers = 0;
  for (std::size_t s = 0; s < ASlots.size(); ++s) {
    const std::intptr_t cell = ASlots[s];
    if (cell == 0) continue;  // not read
    auto column = std::find_if(AColumns.begin(), AColumns.end(), [cell](const TCellColumn& AColumn) { return AColumn.Cell == cell; });
    if (column != AColumns.end()) FSlots[s] = {column->Values, column->Stride};
    if (column == AColumns.end() || column->Stride != 1) FDirect = false;
    // Counts a buffer per slot that is unbound, strided or padded; the second loop's skip test
    // matches this one, so the buffers counted are the buffers handed out.
    if (column == AColumns.end() || column->Stride != 1 || partial) ++buffers;
  }
  if (buffers == 0) return;
  // Direct blocks copy only a head and a tail, so their buffers need at most ADirectBlock rows.
  const std::size_t block = FDirect ? std::min(ABlock, ADirectBlock) : ABlock;
  double* next = FRowsInPlace;
  // All buffers share one run of buffers × block doubles, which is kept in place when it fits 64.
  if (buffers * block > RowsInPlace) {
    FStorage.reset(new double[buffers * block]);
    next = FStorage.get();
  }
  const TSavedCells cells = TSavedCells::Take();
  for (std::size_t s = 0; s < ASlots.size(); ++s) {
    TSlot& slot = FSlots[s];
    if (ASlots[s] == 0 || (slot.Values && slot.Stride == 1 && !partial)) continue;
    slot.Buffer = next;
    next += block;
    // A bound column's buffer is filled block by block in Blocks; a constant slot is filled once
    // here, and its block pointer set, because Blocks skips slots without Values.
    if (slot.Values) continue;
    // The cell's value, once for the whole batch.
    std::fill_n(slot.Buffer, block, s < 3 ? cells.V[s] : *reinterpret_cast<const double*>(ASlots[s]));
    FBlocks[s] = slot.Buffer;
  }
}

const double* const* TColumnBlocks::Blocks(std::size_t AStart, std::size_t ACount, std::size_t APadded) {
  for (std::size_t s = 0; s < FCount; ++s) {
    const TSlot& slot = FSlots[s];
    if (!slot.Values) continue;
    const double* first = slot.Values + static_cast<std::ptrdiff_t>(AStart) * slot.Stride;
    if (slot.Stride == 1 && ACount == APadded) {
      FBlocks[s] = first;
      continue;
    }
    // ACount must be at least one; with ACount 3 and APadded 4 the buffer holds rows 0, 1, 2, 2.
    for (std::size_t i = 0; i < APadded; ++i)
      slot.Buffer[i] = first[static_cast<std::ptrdiff_t>(std::min(i, ACount - 1)) * slot.Stride];
    FBlocks[s] = slot.Buffer;
  }
  return FBlocks;
}

}  // namespace quill
