// The code models the build's target has: the x87 templates on i386 and
// x86-64, the native model on x86-64 and AArch64, the portable model
// everywhere; and how a compiled routine is entered. The one place that asks
// which processor the build is for, beside the places where processors truly
// differ.
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#define QUILL_HAS_X87 1
#else
#define QUILL_HAS_X87 0
#endif

#if defined(__x86_64__) || defined(__aarch64__)
#define QUILL_HAS_NATIVE 1
#else
#define QUILL_HAS_NATIVE 0
#endif

// Machine code of any model: the code arena, the thunks of host callables.
#define QUILL_HAS_MACHINE_CODE (QUILL_HAS_X87 || QUILL_HAS_NATIVE)

namespace quill {

// How a formula is compiled: with the x87 templates (the reference, on i386
// and x86-64), on x86-64 and AArch64 as native code the way a compiler would
// write it, or, on every target, as a compact program for a small interpreter
// that needs no executable memory and computes what the native model computes.
enum TCodeModel : std::uint8_t { cmX87, cmNative, cmPortable };

// Whether the build's target has the model: x87 on i386 and x86-64, native on
// x86-64 and AArch64, portable everywhere.
constexpr bool HasCodeModel(TCodeModel AModel) noexcept {
  return AModel == cmX87 ? QUILL_HAS_X87 : AModel == cmNative ? QUILL_HAS_NATIVE : AModel == cmPortable;
}
// The model of the target's new evaluators: native where it exists, else x87
// (i386), else portable. A constant, so that evaluators made while other
// units start up see it.
constexpr TCodeModel TargetCodeModel() noexcept {
  return HasCodeModel(cmNative) ? cmNative : HasCodeModel(cmX87) ? cmX87 : cmPortable;
}

// How a routine runs one point: AX, AY, AZ are the values of the cells _x,
// _y, _z. Generated code ignores AContext; a portable program's run function
// takes its program there.
using TPointEntry = double (*)(const void* AContext, double AX, double AY, double AZ);

// Calls an entry and returns its result as a double. On i386 the result
// arrives in ST0 with the x87 unit's working precision, which a store rounds.
inline double CallEntry(TPointEntry AEntry, const void* AContext, double AX, double AY, double AZ) {
#if defined(__i386__)
  volatile double stored = AEntry(AContext, AX, AY, AZ);
  return stored;
#else
  return AEntry(AContext, AX, AY, AZ);
#endif
}

}  // namespace quill
