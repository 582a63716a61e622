// Command lists written by hand, for code generator tests and for comparing
// the parser's output: one short constructor per entry kind.
#pragma once

#include <string>
#include <vector>

#include "symbols/CommandList.h"
#include "symbols/Builtins.h"

namespace quill::testing {

// One expected or hand-made entry.
struct TCommand {
  TStackItemType ItemType;
  double Value = 0.0;
  TOpType OpType = otNone;
  std::intptr_t Operand = 0;
  std::uint8_t ParamCount = 0;
};

inline TCommand Const(double AValue) { return {siConst, AValue}; }
inline TCommand Var(const double* ACell) { return {siVariable, 0.0, otNone, reinterpret_cast<std::intptr_t>(ACell)}; }
inline TCommand Op(TOpType AOpType) { return {siOperation, 0.0, AOpType}; }
inline TCommand Fn(std::int32_t AOpcode, std::uint8_t AParamCount) { return {siFunction, 0.0, otNone, AOpcode, AParamCount}; }
inline TCommand Ext(void* const* AAddressField, std::uint8_t AParamCount) {
  return {siExternalFunction, 0.0, otNone, reinterpret_cast<std::intptr_t>(AAddressField), AParamCount};
}

// Opcodes of the built-ins under their formula names, from the table.
enum : std::int32_t {
  NEG = fnNeg, SIN = fnSin, COS = fnCos, TG = fnTg, CTG = fnCtg, SEC = fnSec, COSEC = fnCosec, ARCTG = fnArctg,
  ARCSIN = fnArcsin, ARCCOS = fnArccos, ABS = fnAbs, LN = fnLn, LOG10 = fnLog10, LOG2 = fnLog2, SQRT = fnSqrt,
  PI = fnPi, EXP = fnExp, SUM = fnSum,
};

// Replaces the list's entries with these.
inline void Fill(TCommandList& AList, const std::vector<TCommand>& ACommands) {
  AList.FreeAll();
  for (const TCommand& c : ACommands) AList.Add(new TStackItem(c.ItemType, c.Value, c.OpType, c.Operand, c.ParamCount));
}

// The list as comparable entries.
inline std::vector<TCommand> Entries(const TCommandList& AList) {
  std::vector<TCommand> entries;
  for (int i = 0; i < AList.Count(); ++i) {
    const TStackItem& item = *AList.Get(i);
    entries.push_back({item.ItemType, item.Value, item.OpType, item.Operand, item.ParamCount});
  }
  return entries;
}

inline bool operator==(const TCommand& A, const TCommand& B) {
  return A.ItemType == B.ItemType && (A.Value == B.Value || (A.Value != A.Value && B.Value != B.Value)) &&
         A.OpType == B.OpType && A.Operand == B.Operand && A.ParamCount == B.ParamCount;
}

// Readable form for failure messages: "x@0x1234", "2", "otMul", "F200/1".
std::string Describe(const TCommand& ACommand);
std::string Describe(const std::vector<TCommand>& ACommands);

}  // namespace quill::testing
