// The exception class of formula errors, and the texts of every message the
// evaluator raises from its own vocabulary (symbols/Messages.h).
#pragma once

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

}  // namespace quill
