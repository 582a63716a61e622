// Conversion of decimal number text to double, independent of the locale.
#pragma once

#include <string_view>

namespace quill {

// Converts the whole of AText (digits, at most one point, an optional
// exponent) to the nearest double. False when the text is not a number in
// full, or when its value lies beyond the double range; a value below the
// smallest subnormal rounds to zero like any other. The point is the decimal
// separator whatever the locale.
bool TextToFloat(std::string_view AText, double& AValue) noexcept;

}  // namespace quill
