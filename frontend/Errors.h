// The formula errors the parser raises, each by its message (quill/Messages.h);
// they reach the host as ESyntaxError (quill/Exceptions.h).
#pragma once

#include <cstdint>

#include "quill/Messages.h"
#include "quill/Exceptions.h"

namespace quill {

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
