// The exception class of formula errors, and the texts of every message the
// evaluator raises from its own vocabulary (symbols/Messages.h).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "symbols/Messages.h"
#include "rtl/Exceptions.h"

namespace quill {

// A formula error: the text does not translate. Other failures of the
// evaluator use Exception itself. The error keeps the text and the place, so
// that a handler far from the evaluator (which may hold another text by then:
// auto-compile restores the previous one) can show both.
class ESyntaxError : public Exception {
public:
  explicit ESyntaxError(std::string AMessage, int APosition = 0, std::string AFormula = {}, std::string AHint = {})
      : Exception(std::move(AMessage)), FPosition(APosition), FFormula(std::move(AFormula)), FHint(std::move(AHint)) {}
  const char* ClassName() const noexcept override { return "ESyntaxError"; }
  /// 1-based byte position in Formula() of the token where the error was
  /// found (one past the end for the end of the text); 0 when there is none.
  int Position() const noexcept { return FPosition; }
  /// The formula text that failed.
  const std::string& Formula() const noexcept { return FFormula; }
  /// A hint beside the message ("did you mean tg?"); empty when there is none.
  const std::string& Hint() const noexcept { return FHint; }

private:
  int FPosition;         // 1-based, 0 for no place
  std::string FFormula;  // the text as it was translated
  std::string FHint;     // empty: none
};

// The formula errors the parser raises through SError, each by the message
// it shows. SError takes the kind as a byte: one outside these gives an
// empty message.
enum TSyntaxErrorKind : std::uint8_t {
  skSyntaxError,        // ErrSyntaxError: a token no rule takes
  skInvalidExpression,  // ErrInvalidExpression: no token where an expression starts
  skUnknownFV,          // ErrUnknownFV: the name
  skExpectedButFound,   // ErrExpectedButFound: the token expected, the token found
  skEmptyExpression,    // ErrEmptyExpression: the text is empty
  skInvalidNumber,      // ErrInvalidNumber: the number's text
  skCount
};

}  // namespace quill
