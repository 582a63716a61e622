// The postfix command list between the parser and the code generator: a
// program for a stack machine whose every value is a Double. Read first to
// last, constants and variables push a value, operations and functions pop
// their operands and push their result; a complete list leaves exactly one
// value (an empty list stands for 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "rtl/List.h"

namespace quill {

enum TStackItemType : std::uint8_t {
  siConst,             // a numeric constant
  siVariable,          // a variable bound to a Double cell
  siOperation,         // a two-operand arithmetic operation
  siFunction,          // a built-in function, by opcode
  siExternalFunction,  // a host function, through its entry's Address field
};

// The extended language's conditions, kinds beside the five above (constants
// of the type, so that a switch over the standard level's kinds stays
// complete): the condition's commands, siIf (pops it), the commands of the
// value when it is true, siElse, those of the value when it is false, siEndIf.
// Only one of the two values is computed per point.
inline constexpr TStackItemType siIf = static_cast<TStackItemType>(5);
inline constexpr TStackItemType siElse = static_cast<TStackItemType>(6);
inline constexpr TStackItemType siEndIf = static_cast<TStackItemType>(7);

// otMod is the "%" of both levels; the standard level's code generator
// refuses it. The comparisons belong to the extended level and give 1 or 0.
enum TOpType : std::uint8_t {
  otNone, otAdd, otSub, otMul, otDiv, otMod, otPow,
  otLess, otLessEqual, otGreater, otGreaterEqual, otEqual, otNotEqual,
};
constexpr TOpType LastOpType = otNotEqual;

// The text of each TOpType as a formula writes it and the dump writes it.
inline constexpr const char* OpTypeTexts[] = {"_", "+", "-", "*", "/", "%", "^", "<", "<=", ">", ">=", "==", "!="};
static_assert(sizeof(OpTypeTexts) / sizeof(OpTypeTexts[0]) == LastOpType + 1, "one text per operation");

// The character of each TOpType, indexed by its value: the one a formula
// writes for it, and the dump too.
inline constexpr char OpTypeChars[] = "_+-*/%^";
static_assert(sizeof(OpTypeChars) - 1 == otPow + 1, "one character per operation of the standard level");

// One command. Fields a kind does not use are zero (OpType otNone). The
// one-byte fields come last, so that an item takes three words, not four: a
// long formula holds millions of them.
class TStackItem {
public:
  // The kind and the number first, as a command reads.
  TStackItem(TStackItemType AItemType, double AValue, TOpType AOpType, std::intptr_t AOperand,
             std::uint8_t AParamCount)
      : Value(AValue), Operand(AOperand), ItemType(AItemType), OpType(AOpType), ParamCount(AParamCount) {}

  double Value;            // siConst: the number
  std::intptr_t Operand;   // siVariable: cell address; siFunction: opcode;
                           // siExternalFunction: address of the entry's Address field
  TStackItemType ItemType;
  TOpType OpType;          // siOperation: the operator
  std::uint8_t ParamCount; // siFunction, siExternalFunction: number of arguments

private:
  friend class TCommandList;
  bool FPooled = false;    // made by TCommandList::Append in the list's storage, not by new
};
static_assert(sizeof(TStackItem) <= sizeof(double) + 2 * sizeof(std::intptr_t), "an item takes three words");

// The list owns its items: FreeAll and the destructor free them. The inherited
// Delete and Clear only unlink.
//
// Items come from two places: the host or a test may Add items made with new,
// and the parser appends through Append, which builds them in blocks that the
// list keeps. A long formula thus costs no heap allocation per item, and a
// recompile reuses the blocks of the last one.
class TCommandList : public TList<TStackItem> {
public:
  TCommandList() = default;
  ~TCommandList() override;

  // Appends a new item built in the list's own storage; returns it. Inline:
  // the parser calls it for every item.
  TStackItem* Append(TStackItemType AItemType, double AValue, TOpType AOpType, std::intptr_t AOperand,
                     std::uint8_t AParamCount) {
    if (FNext == FEnd) NextBlock();
    TStackItem* item = ::new (static_cast<void*>(FNext)) TStackItem(AItemType, AValue, AOpType, AOperand, AParamCount);
    ++FNext;
    item->FPooled = true;
    Add(item);  // should it raise, the item stays unlinked in its block until FreeAll
    return item;
  }
  void FreeAll();                                   // free every item, first to last; empty the list
  void WriteToFile(const std::string& AFileName) const;  // the text dump, one line per item, CR LF

private:
  // Room for items that never moves, so that the list may point into it. An
  // item is trivially destructible: a block is freed without visiting them.
  struct TBlock {
    TStackItem* Items;
    std::size_t Capacity;
  };
  void NextBlock();  // makes FNext .. FEnd the room of the block after the full one, made if need be

  // The blocks before FBlock are full; FBlock's items end at FNext, the ones
  // after it are empty.
  std::vector<TBlock> FBlocks;
  std::size_t FBlock = 0;
  TStackItem* FNext = nullptr;  // where Append builds the next item; FEnd: none left in the block at hand
  TStackItem* FEnd = nullptr;
};

}  // namespace quill
