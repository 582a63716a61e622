// White-box access to an evaluator for the tests: the token state, the
// tokenizer and parser steps, and a command list that tests fill by hand.
#pragma once

#include "quill/QuillEvaluator.h"
#include "symbols/LookupTables.h"
#include "symbols/CommandList.h"
#include "backend/Routine.h"

namespace quill {

struct TEvaluatorInternals {
  explicit TEvaluatorInternals(TQuillEvaluator& AEvaluator) : E(AEvaluator) {}

  // Token state
  std::string_view Token() const { return E.FToken; }
  TTokenType TokenType() const { return E.FTokenType; }
  std::intptr_t TokenValue() const { return E.FTokenValue; }
  TAbstractFunction* TokenItem() const { return E.FTokenItem; }
  std::int32_t Pos() const { return E.FPos; }
  void SetPos(std::int32_t APos) { E.FPos = APos; }

  // Tokenizer and parser steps
  void GetToken() { E.GetToken(); }
  void PutBack() { E.PutBack(); }
  std::int32_t LookUp(std::string_view AName) { return E.LookUp(AName); }
  void Translate() { E.Translate(); }
  [[noreturn]] void SError(std::uint8_t AKind, std::initializer_list<TFormatArg> AArgs = {0}) { E.SError(AKind, AArgs); }
  static bool IsDelim(char C) { return TQuillEvaluator::IsDelim(C); }
  static bool IsWhite(char C) { return TQuillEvaluator::IsWhite(C); }
  static bool IsDigit(char C) { return TQuillEvaluator::IsDigit(C); }
  static bool IsAlpha(char C) { return TQuillEvaluator::IsAlpha(C); }

  // The longest text that compiles, lowered to try the limit on short texts
  void SetMaxFormulaLength(std::size_t ALength) { E.FMaxFormulaLength = ALength; }

  // The tables of host functions and variables, to change by hand
  TLookupTable& ExtFunctions() { return E.OwnExtFunctions(); }
  TLookupTable& Variables() { return E.OwnVariables(); }

  // The command list and the code generator
  TCommandList& Commands() { return *E.FCommands; }
  void Build() { E.Build(); }
  bool Runnable() const { return E.FRoutine->Runnable(); }

  TQuillEvaluator& E;
};

}  // namespace quill
