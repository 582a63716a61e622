// The parser's error kinds and the routines through which it reports a
// formula error; the texts themselves are in symbols/Messages.cpp.
#include "frontend/Errors.h"
#include "symbols/LookupTables.h"

#include "quill/QuillEvaluator.h"
#include "symbols/CommandList.h"
#include "rtl/Format.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

#include "symbols/Builtins.h"

namespace quill {

// The template of each SError kind; kinds outside the table give the empty text.
static const std::string* MessageOfKind(std::uint8_t AKind) {
  static const std::string* const messages[] = {
      &ErrSyntaxError,        // skSyntaxError
      &ErrInvalidExpression,  // skInvalidExpression
      &ErrUnknownFV,          // skUnknownFV
      &ErrExpectedButFound,   // skExpectedButFound
      &ErrEmptyExpression,    // skEmptyExpression
      &ErrInvalidNumber,      // skInvalidNumber
  };
  static_assert(std::size(messages) == skCount, "one message per TSyntaxErrorKind, in its order");
  return AKind < std::size(messages) ? messages[AKind] : nullptr;
}

void TQuillEvaluator::SError(std::uint8_t AKind) { SError(AKind, {0}); }

void TQuillEvaluator::SError(std::uint8_t AKind, std::initializer_list<TFormatArg> AArgs) {
  // The offending token starts where the current token does; the end of the
  // text counts as one past its last character.
  std::int32_t tokenStart = FPos - static_cast<std::int32_t>(FToken.size());
  SErrorAt(std::min<std::int32_t>(tokenStart, static_cast<std::int32_t>(FFormula.size()) + 1), AKind, AArgs);
}

void TQuillEvaluator::SErrorAt(std::int32_t APosition, std::uint8_t AKind, std::initializer_list<TFormatArg> AArgs) {
  const std::string* message = MessageOfKind(AKind);
  FErrorPosition = APosition;
  if (AKind == skUnknownFV) ErrorTexts().Hint = HintFor(std::string(FToken));
  Error(message ? Format(*message, AArgs) : std::string());
}

void TQuillEvaluator::Error(const std::string& AMessage) {
  FCommands->FreeAll();
  FError = true;
  TErrorTexts& texts = ErrorTexts();
  texts.Message = AMessage;
  throw ESyntaxError(texts.Message, FErrorPosition, FFormula, texts.Hint);
}

// -- Hints -----------------------------------------------------------------------------

// Whether two names differ by one letter added, dropped, changed, or two
// neighbours swapped, ignoring letter case.
static bool AreOneEditApart(std::string_view A, std::string_view B) {
  auto same = [](char L, char R) { return AnsiUpperCase(std::string(1, L)) == AnsiUpperCase(std::string(1, R)); };
  if (A.size() > B.size()) std::swap(A, B);
  if (B.size() - A.size() > 1 || A.size() < 2) return false;
  std::size_t i = 0;
  while (i < A.size() && same(A[i], B[i])) ++i;
  if (i == A.size()) return A.size() != B.size();  // one letter added at the end, or the same name
  if (A.size() == B.size()) {
    std::size_t j = i + 1;
    if (j < A.size() && same(A[i], B[j]) && same(A[j], B[i])) ++j, ++i;  // two neighbours swapped
    for (std::size_t k = i + 1; k < A.size(); ++k)
      if (!same(A[k], B[k])) return false;
    return true;
  }
  for (std::size_t k = i; k < A.size(); ++k)
    if (!same(A[k], B[k + 1])) return false;
  return true;
}

static std::string Lower(std::string AName) {
  for (char& c : AName)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return AName;
}

// The hint beside "Unknown function or variable": the name the extended level
// knows it by, the operator of the extended level inside it, or a known name
// one letter away; empty when nothing is close.
std::string TQuillEvaluator::HintFor(const std::string& AName) const {
  // Names of other languages for built-ins that have no alias.
  static constexpr std::pair<const char*, const char*> OtherSpellings[] = {{"COT", "ctg"}, {"CSC", "cosec"}};
  if (!IsExtended()) {
    if (auto* extended = static_cast<TIntFunction*>(FExtendedFunctions->FindItem(AName))) {
      const TBuiltin* builtin = FindBuiltin(extended->Code);
      if (extended->Code <= LastBuiltinCode) return Format(ErrHintExtendedName, {Lower(builtin->Name)});
      return Format(ErrHintExtendedOnly, {Lower(AName)});
    }
    // "x<0" is one name here.
    for (std::size_t i = 0; i < AName.size(); ++i)
      if (std::string_view("<>=!&|?:").find(AName[i]) != std::string_view::npos) {
        std::string op(1, AName[i]);
        if (i + 1 < AName.size() && std::string_view("=&|").find(AName[i + 1]) != std::string_view::npos)
          op += AName[i + 1];
        return Format(ErrHintExtendedOperator, {op});
      }
  }
  for (const auto& [other, builtin] : OtherSpellings)
    if (AnsiSameText(AName, other)) return Format(ErrHintSpelling, {builtin});
  // Built-ins are written in lower case, the host's names as it gave them.
  auto close = [&](const TLookupTableBase& ATable, bool ABuiltin) -> std::string {
    for (int i = 0; i < ATable.Count(); ++i) {
      const std::string& name = ATable.GetLookupItem(i)->Name;
      if (AreOneEditApart(AName, name)) return ABuiltin ? Lower(name) : name;
    }
    return {};
  };
  std::string found = close(*FIntFunctions, true);
  if (found.empty() && IsExtended()) found = close(*FExtendedFunctions, true);
  if (found.empty()) found = close(ExtFunctions(), false);
  if (found.empty()) found = close(Variables(), false);
  return found.empty() ? std::string() : Format(ErrHintSpelling, {found});
}

}  // namespace quill
