// The blocks of a batch's columns (see Columns.h).
#include "backend/Columns.h"

#include <algorithm>

namespace quill {

TColumnBlocks::TColumnBlocks(const TCellAddresses& ACells, std::span<const std::intptr_t> AVariables,
                             std::span<const TCellColumn> AColumns, std::size_t ABlock)
    : FSlots(3 + AVariables.size()), FBlocks(FSlots.size()) {
  auto cellOf = [&](std::size_t ASlot) { return ASlot < 3 ? ACells.Cells[ASlot] : AVariables[ASlot - 3]; };
  for (std::size_t s = 0; s < FSlots.size(); ++s) {
    const std::intptr_t cell = cellOf(s);
    auto column = std::find_if(AColumns.begin(), AColumns.end(), [cell](const TCellColumn& AColumn) { return AColumn.Cell == cell; });
    if (column != AColumns.end()) FSlots[s] = {column->Values, column->Stride};
  }
  FStorage.resize(FSlots.size() * ABlock);
  const TSavedCells cells = TSavedCells::Take();
  for (std::size_t s = 0; s < FSlots.size(); ++s) {
    TSlot& slot = FSlots[s];
    slot.Buffer = FStorage.data() + s * ABlock;
    if (slot.Values) continue;
    // The cell's value, once for the whole batch.
    const double value = s < 3 ? cells.V[s] : *reinterpret_cast<const double*>(cellOf(s));
    std::fill_n(slot.Buffer, ABlock, value);
    FBlocks[s] = slot.Buffer;
  }
}

const double* const* TColumnBlocks::Blocks(std::size_t AStart, std::size_t ACount, std::size_t APadded) {
  for (std::size_t s = 0; s < FSlots.size(); ++s) {
    const TSlot& slot = FSlots[s];
    if (!slot.Values) continue;
    const double* first = slot.Values + static_cast<std::ptrdiff_t>(AStart) * slot.Stride;
    if (slot.Stride == 1 && ACount == APadded) {
      FBlocks[s] = first;
      continue;
    }
    for (std::size_t i = 0; i < APadded; ++i)
      slot.Buffer[i] = first[static_cast<std::ptrdiff_t>(std::min(i, ACount - 1)) * slot.Stride];
    FBlocks[s] = slot.Buffer;
  }
  return FBlocks.data();
}

}  // namespace quill
