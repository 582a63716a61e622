// The exception class of formula errors, and the texts of every message the
// evaluator raises from its own vocabulary (symbols/Messages.h).
#pragma once

#include <cstdint>
#include <string>

#include "symbols/Messages.h"
#include "rtl/Exceptions.h"

namespace quill {

// A formula error: the text does not translate. Other failures of the
// evaluator use Exception itself.
class ESyntaxError : public Exception {
public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "ESyntaxError"; }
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
