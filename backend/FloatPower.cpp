// The power routine behind "^". It works in the x87 unit's extended precision,
// like the code that calls it, and rounds its result to double once.
#include "backend/FloatPower.h"

#include <cmath>
#include <cstdint>

namespace quill {

// The largest exponent handed to the integer power.
static constexpr long double MaxIntExponent = 2147483647.0L;

// The base raised to an integral power by repeated squaring; a negative
// exponent gives the reciprocal of the power of its magnitude.
static long double IntPower(long double ABase, std::int32_t AExponent) noexcept {
  std::uint32_t n = AExponent < 0 ? 0u - static_cast<std::uint32_t>(AExponent) : static_cast<std::uint32_t>(AExponent);
  long double power = 1.0L;
  long double square = ABase;
  while (n > 0) {
    if (n & 1u) power *= square;
    n >>= 1;
    if (n > 0) square *= square;
  }
  return AExponent < 0 ? 1.0L / power : power;
}

double FloatPowerValue(double ABase, double AExponent) noexcept {
  if (AExponent == 0.0) return 1.0;
  if (ABase == 0.0 && AExponent > 0.0) return 0.0;
  // Within the bound the conversion to an integer is exact for integral
  // exponents, so comparing it back tells whether the exponent is integral.
  if (AExponent >= -MaxIntExponent && AExponent <= MaxIntExponent) {
    auto n = static_cast<std::int32_t>(AExponent);
    if (n == AExponent) return static_cast<double>(IntPower(ABase, n));
  }
  long double exponent = AExponent;
  long double whole = std::trunc(exponent);
  // Beyond the integer power a negative base keeps its sign rule: every
  // integral exponent above 2^53 is even, so (-1)^1E10 is 1, not NaN.
  if (ABase < 0.0 && whole == exponent) {
    long double magnitude = std::exp(exponent * std::log(-static_cast<long double>(ABase)));
    bool odd = std::fabs(exponent) < 9007199254740992.0L && std::fmod(exponent, 2.0L) != 0.0L;
    return static_cast<double>(odd ? -magnitude : magnitude);
  }
  return static_cast<double>(std::exp(exponent * std::log(static_cast<long double>(ABase))));
}

#if defined(__i386__)
double __attribute__((stdcall, force_align_arg_pointer)) FloatPower(double AExponent, double ABase) noexcept {
  // A volatile store rounds the extended result to double before it is
  // loaded into ST0 for the caller.
  volatile double result = FloatPowerValue(ABase, AExponent);
  return result;
}
#else
double FloatPower(double ABase, double AExponent) noexcept { return FloatPowerValue(ABase, AExponent); }
#endif

}  // namespace quill
