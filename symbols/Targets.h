// The code models the build's target has: the x87 templates on i386 and
// x86-64, the native model on x86-64 and AArch64, the portable model
// everywhere. The one place that asks which processor the build is for,
// beside the places where processors truly differ.
#pragma once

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
