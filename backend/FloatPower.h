// The power routine behind "^".
#pragma once

namespace quill {

// Base raised to exponent, in four ways: 1 for a zero exponent, 0 for a zero
// base and a positive exponent, the integer power for an integral exponent up
// to 2147483647 in magnitude, and e^(exponent × ln base) otherwise, with the
// sign of a negative base restored for larger integral exponents.
double FloatPowerValue(double ABase, double AExponent) noexcept;

#if defined(__i386__)
// The entry generated code calls, with the host convention: the base, pushed
// first, lies at ESP+12 and the exponent at ESP+4, the routine removes both
// (RET 16) and returns in ST0. Under stdcall the first parameter lies at the
// lowest address, hence the reversed parameter list.
double __attribute__((stdcall, force_align_arg_pointer)) FloatPower(double AExponent, double ABase) noexcept;
#else
// The entry generated code calls: double FloatPower(double, double).
double FloatPower(double ABase, double AExponent) noexcept;
#endif

}  // namespace quill
