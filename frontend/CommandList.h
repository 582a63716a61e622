// The postfix command list between the parser and the code generator: a
// program for a stack machine whose every value is a Double. Read first to
// last, constants and variables push a value, operations and functions pop
// their operands and push their result; a complete list leaves exactly one
// value (an empty list stands for 0).
#pragma once

#include <cstdint>
#include <string>

#include "rtl/List.h"

namespace quill {

enum TStackItemType : std::uint8_t {
  siConst,             // a numeric constant
  siVariable,          // a variable bound to a Double cell
  siOperation,         // a two-operand arithmetic operation
  siFunction,          // a built-in function, by opcode
  siExternalFunction,  // a host function, through its entry's Address field
};

enum TOpType : std::uint8_t { otNone, otAdd, otSub, otMul, otDiv, otMod, otPow };

// The character the dump writes for each TOpType, indexed by its value.
inline constexpr char OpTypeChars[] = "_+-*/%^";
static_assert(sizeof(OpTypeChars) - 1 == otPow + 1, "one dump character per operation");

// One command. Fields a kind does not use are zero (OpType otNone).
class TStackItem {
public:
  // The operation comes before the operand, unlike the fields.
  TStackItem(TStackItemType AItemType, double AValue, TOpType AOpType, std::intptr_t AOperand,
             std::uint8_t AParamCount)
      : ItemType(AItemType), Value(AValue), Operand(AOperand), OpType(AOpType), ParamCount(AParamCount) {}

  TStackItemType ItemType;
  double Value;            // siConst: the number
  std::intptr_t Operand;   // siVariable: cell address; siFunction: opcode;
                           // siExternalFunction: address of the entry's Address field
  TOpType OpType;          // siOperation: the operator
  std::uint8_t ParamCount; // siFunction, siExternalFunction: number of arguments
};

// The list owns its items: FreeAll and the destructor free them. The inherited
// Delete and Clear only unlink.
class TCommandList : public TList<TStackItem> {
public:
  ~TCommandList() override;

  void FreeAll();                                   // free every item, first to last; empty the list
  void WriteToFile(const std::string& AFileName) const;  // the text dump, one line per item, CR LF
};

}  // namespace quill
