// What the two native writers share: the postfix stack as it stands while code
// is written, the C library functions behind the transcendental built-ins, and
// the reservation of a frame.
#pragma once

#if defined(__x86_64__)

#include <cmath>
#include <cstdint>
#include <cstring>

#include "backend/Code.h"

namespace quill::native {

enum TValueKind : std::uint8_t {
  vkConstant,  // not loaded: Constant
  vkVariable,  // not loaded: the double in the cell at Cell
  vkRegister,  // in the register of its depth
  vkMemory,    // in the home slot of its depth
};

struct TValue {
  TValueKind Kind;
  double Constant = 0.0;
  std::intptr_t Cell = 0;
};

inline std::uint64_t Bits(double AValue) {
  std::uint64_t bits;
  std::memcpy(&bits, &AValue, sizeof bits);
  return bits;
}

using TLibraryFunction = double (*)(double);

// The C library function of a transcendental built-in, its name in the vector
// math library, and whether the built-in is the reciprocal of it.
struct TLibraryCall {
  std::int32_t Opcode;
  TLibraryFunction Function;
  const char* Name;  // sin: _ZGVdN4v_sin, _ZGVbN2v_sin
  bool Reciprocal;
};

// The row of a transcendental opcode, or null.
const TLibraryCall* FindLibraryCall(std::int32_t AOpcode) noexcept;

constexpr int RegisterDepths = 14;    // depths held in registers 0..13
constexpr int Scratch = 14;           // register 14: the work register of deeper values
constexpr int Scratch2 = 15;          // register 15: constants and masks
constexpr int MaxExpandedPower = 32;  // x^n for |n| up to this becomes products

// Whether x^AExponent becomes products (a constant exponent): both writers,
// and the scalar writer's frame planning, decide it here.
inline bool IsExpandedExponent(double AExponent) {
  return AExponent == std::trunc(AExponent) && std::fabs(AExponent) <= MaxExpandedPower;
}

// sub rsp, AFrame. A frame larger than a page is reserved page by page, each
// page touched as it is taken, so that the stack grows into its guard page in
// order and the routine faults there rather than write beyond it.
void ReserveFrame(TCode& ACode, std::int32_t AFrame);

}  // namespace quill::native

#endif  // __x86_64__
