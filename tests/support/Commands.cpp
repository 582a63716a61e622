// Readable command lists for failure messages.
#include "support/Commands.h"

#include <sstream>

namespace quill::testing {

std::string Describe(const TCommand& ACommand) {
  std::ostringstream text;
  // Conditional markers carry no payload, so only their name is returned.
  if (ACommand.ItemType == siIf) return "IF";
  if (ACommand.ItemType == siElse) return "ELSE";
  if (ACommand.ItemType == siEndIf) return "ENDIF";
  // Codes after otPow are named from OpTypeTexts; the rest index OpTypeChars, with 0 for codes
  // beyond LastOpType.
  if (ACommand.ItemType == siOperation && ACommand.OpType > otPow && ACommand.OpType <= LastOpType)
    return std::string("op") + OpTypeTexts[ACommand.OpType];
  switch (ACommand.ItemType) {
    case siConst: text << ACommand.Value; break;
    case siVariable: text << "var@" << std::hex << ACommand.Operand; break;
    case siOperation: text << "op" << OpTypeChars[ACommand.OpType <= otPow ? ACommand.OpType : 0]; break;
    // ParamCount is a byte type, cast to int so it prints as a number rather than a character.
    case siFunction: text << "F" << ACommand.Operand << "/" << int(ACommand.ParamCount); break;
    case siExternalFunction: text << "ext@" << std::hex << ACommand.Operand << std::dec << "/" << int(ACommand.ParamCount); break;
  }
  // An item type not listed here gives an empty string.
  return text.str();
}

std::string Describe(const std::vector<TCommand>& ACommands) {
  std::string text;
  // Entries are joined by ", ": Const(2) and Const(3) give "2, 3".
  for (const TCommand& c : ACommands) text += (text.empty() ? "" : ", ") + Describe(c);
  return text;
}

}  // namespace quill::testing
