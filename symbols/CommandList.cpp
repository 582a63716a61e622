// The command list: freeing its items and dumping it as text.
#include "symbols/CommandList.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include "rtl/TextFile.h"

namespace quill {

TCommandList::~TCommandList() {
  FreeAll();
  for (const TBlock& block : FBlocks) std::allocator<TStackItem>().deallocate(block.Items, block.Capacity);
}

// Blocks start small, so that a short formula takes little memory, and double
// up to a bound, so that a long one needs few of them and keeps little unused.
// The first takes no more items than the list has room for where that is
// less: the parser makes room for as many as the formula has characters.
static constexpr std::size_t FirstBlockItems = 8;
static constexpr std::size_t MaxBlockItems = 8192;

void TCommandList::NextBlock() {
  if (FNext) ++FBlock;  // the block at hand is full
  if (FBlock == FBlocks.size()) {
    const auto room = static_cast<std::size_t>(Capacity() - Count());
    const std::size_t first = room > 0 ? std::min(room, FirstBlockItems) : FirstBlockItems;
    const std::size_t items = FBlocks.empty() ? first : std::min(2 * FBlocks.back().Capacity, MaxBlockItems);
    FBlocks.reserve(FBlocks.size() + 1);  // may raise: nothing has changed yet
    FBlocks.push_back({std::allocator<TStackItem>().allocate(items), items});
  }
  FNext = FBlocks[FBlock].Items;
  FEnd = FNext + FBlocks[FBlock].Capacity;
}

// Items of the blocks are recycled with their blocks, the others deleted.
// Appended items stand in the list in the order of the blocks, so most are
// recognized by their address in the block at hand, without reading them.
void TCommandList::FreeAll() {
  std::size_t next = 0;                               // the block after the one at hand
  const TStackItem *first = nullptr, *end = nullptr;  // the items of the block at hand
  auto within = [](const TStackItem* AItem, const TStackItem* AFirst, const TStackItem* AEnd) {
    return std::less_equal<>()(AFirst, AItem) && std::less<>()(AItem, AEnd);
  };
  // The items built in block ABlock.
  auto endOf = [&](std::size_t ABlock) {
    return ABlock < FBlock ? FBlocks[ABlock].Items + FBlocks[ABlock].Capacity : FNext;
  };
  for (int i = 0; i < Count(); ++i) {
    TStackItem* item = GetUnchecked(i);
    if (within(item, first, end)) continue;
    if (next <= FBlock && next < FBlocks.size() && within(item, FBlocks[next].Items, endOf(next))) {
      first = FBlocks[next].Items;
      end = endOf(next);
      ++next;
      continue;
    }
    if (!item->FPooled) delete item;
  }
  Clear();
  FBlock = 0;
  FNext = FEnd = nullptr;  // the first Append takes the first block again
}

// A constant as general text with 15 significant digits: 2, 2.5, 1E-5, 1E20.
static std::string FloatToStr(double AValue) {
  char text[40];
  std::snprintf(text, sizeof text, "%.15G", AValue);
  std::string result = text;
  // The exponent goes without "+" and leading zeros: "1E-05" becomes "1E-5".
  std::size_t e = result.find('E');
  if (e != std::string::npos) {
    std::size_t digits = e + 1;
    if (result[digits] == '+') result.erase(digits, 1);
    if (result[digits] == '-') ++digits;
    while (digits + 1 < result.size() && result[digits] == '0') result.erase(digits, 1);
  }
  return result;
}

// One dump line per item. A variable line starts with the character made of
// the low byte of its cell address plus 87, which names nothing but marks the
// line; a host function call writes "EXTERNAL" with its argument count.
static std::string DumpLine(const TStackItem& AItem) {
  if (AItem.ItemType == siIf) return "IF";
  if (AItem.ItemType == siElse) return "ELSE";
  if (AItem.ItemType == siEndIf) return "END IF";
  switch (AItem.ItemType) {
    case siConst:
      return FloatToStr(AItem.Value);
    case siVariable:
      return std::string(1, static_cast<char>((AItem.Operand & 0xFF) + 87)) + " VARIABLE";
    case siOperation:
      return AItem.OpType <= LastOpType ? OpTypeTexts[AItem.OpType] : "?";
    case siFunction:
      return "FUNCTION " + std::to_string(AItem.Operand);
    case siExternalFunction:
      return "EXTERNAL " + std::to_string(AItem.ParamCount);
  }
  return "?";
}

void TCommandList::WriteToFile(const std::string& AFileName) const {
  TTextFile file;
  file.Rewrite(AFileName);
  for (int i = 0; i < Count(); ++i) file.WriteLine(DumpLine(*GetUnchecked(i)));
  file.Close();
}

}  // namespace quill
