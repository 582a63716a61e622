// Comparing doubles bit for bit, as the models must agree.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace quill::testing {

// The same bits: +0 and -0 differ, and so do NaNs of other payloads.
inline bool SameBits(double A, double B) { return std::bit_cast<std::uint64_t>(A) == std::bit_cast<std::uint64_t>(B); }

// The same bits, or both NaN whatever their payloads and signs.
inline bool SameValue(double A, double B) { return SameBits(A, B) || (std::isnan(A) && std::isnan(B)); }

}  // namespace quill::testing
