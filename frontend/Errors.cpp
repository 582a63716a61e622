// The parser's error kinds and the routines through which it reports a
// formula error; the texts themselves are in symbols/Messages.cpp.
#include "frontend/Errors.h"

#include "quill/QuillEvaluator.h"
#include "symbols/CommandList.h"
#include "rtl/Format.h"

#include <algorithm>
#include <iterator>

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
  Error(message ? Format(*message, AArgs) : std::string());
}

void TQuillEvaluator::Error(const std::string& AMessage) {
  FCommands->FreeAll();
  FError = true;
  FErrorMessage = AMessage;
  throw ESyntaxError(FErrorMessage, FErrorPosition, FFormula);
}

}  // namespace quill
