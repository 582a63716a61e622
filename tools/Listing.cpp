// The command list by name.
#include "tools/Listing.h"

#include <unordered_map>

#include "symbols/Builtins.h"
#include "tools/Options.h"
#include "symbols/CommandList.h"
#include "symbols/LookupTables.h"

namespace quill {

// The names are looked up by what the commands hold: a variable's cell, a
// built-in's opcode, the address of a host function entry's Address field.
// The first entry of a table wins, as in the tokenizer.
std::string CommandListing(const TQuillEvaluator& AEvaluator) {
  // Each map goes from what a command holds to the name that stands for it. emplace keeps the
  // first entry for a key, so when two entries share a cell or a code, the earlier one names it.
  std::unordered_map<std::intptr_t, std::string> variables, builtins, hostFunctions;
  const TLookupTable& variableTable = AEvaluator.Variables();
  for (int i = 0; i < variableTable.Count(); ++i) {
    auto* entry = static_cast<const TExtPointer*>(variableTable.GetLookupItem(i));
    // A variable command's Operand holds the cell's address, so the key here is the Address
    // pointer itself.
    variables.emplace(reinterpret_cast<std::intptr_t>(entry->Address), entry->Name);
  }
  const TLookupTable2& builtinTable = AEvaluator.IntFunctions();
  for (int i = 0; i < builtinTable.Count(); ++i) {
    auto* entry = static_cast<const TIntFunction*>(builtinTable.GetLookupItem(i));
    builtins.emplace(entry->Code, entry->Name);
  }
  // The extended built-ins go in after the evaluator's table, so a code that the table already has
  // keeps the table's name.
  for (const TBuiltin& builtin : ExtendedBuiltins) builtins.emplace(builtin.Code, builtin.Name);
  const TLookupTable& hostTable = AEvaluator.ExtFunctions();
  for (int i = 0; i < hostTable.Count(); ++i) {
    auto* entry = static_cast<TExtPointer*>(hostTable.GetLookupItem(i));
    // Keying on the field's address ties each key to one table entry: two entries bound to the
    // same function still get different keys.
    hostFunctions.emplace(reinterpret_cast<std::intptr_t>(&entry->Address), entry->Name);
  }
  auto nameOf = [](const std::unordered_map<std::intptr_t, std::string>& ANames, std::intptr_t AKey) {
    auto found = ANames.find(AKey);
    return found == ANames.end() ? std::string("?") : found->second;
  };
  std::string listing;
  const TCommandList& commands = AEvaluator.Commands();
  for (int i = 0; i < commands.Count(); ++i) {
    const TStackItem& item = *commands.GetUnchecked(i);
    // Every type from siIf on prints as one of three words; any type that is neither siIf nor
    // siElse prints as "end if".
    if (item.ItemType >= siIf) {  // the extended language's conditions
      listing += item.ItemType == siIf ? "if\n" : item.ItemType == siElse ? "else\n" : "end if\n";
      continue;
    }
    switch (item.ItemType) {
      case siConst:
        listing += "constant " + FormatValue(item.Value);
        break;
      case siVariable:
        listing += "variable " + nameOf(variables, item.Operand);
        break;
      case siOperation:
        listing += "operation ";
        // An OpType above LastOpType prints as "?" and is never used to index OpTypeTexts.
        listing += item.OpType <= LastOpType ? OpTypeTexts[item.OpType] : "?";
        break;
      case siFunction:
        // One map holds both the evaluator's built-ins and the extended ones, so a code from
        // either resolves to a name here.
        listing += "function " + nameOf(builtins, item.Operand) + " " + std::to_string(item.ParamCount);
        break;
      case siExternalFunction:
        listing += "host function " + nameOf(hostFunctions, item.Operand) + " " + std::to_string(item.ParamCount);
        break;
      default:
        listing += "?";
    }
    listing += '\n';
  }
  return listing;
}

}  // namespace quill
