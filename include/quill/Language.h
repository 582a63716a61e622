// The language levels a formula may be written in. The standard level is the
// formula language as it always was; the extended level adds comparisons,
// logic, conditions, min and max, and the names users bring from NumPy and C.
// Each evaluator chooses its level; a formula of the standard level reads the
// same at both.
#pragma once

#include <cstdint>

namespace quill {

enum TLanguage : std::uint8_t {
  lgStandard,  // the formula language as it always was
  lgExtended,  // comparisons, logic, conditions, min/max and the NumPy and C names
};

}  // namespace quill
