/* The checks of the C tests: a failed condition is reported with its place
 * and counted; main reports the two counts. */
#pragma once

#include <stdio.h>

/* The code models of the build's target: the x87 model on i386 and x86-64,
 * the native model on x86-64 and AArch64, the portable model everywhere; a
 * new evaluator's model is native on x86-64 and AArch64, x87 on i386,
 * portable elsewhere. */
#if defined(__x86_64__) || defined(__i386__)
#define TARGET_HAS_X87 1
#else
#define TARGET_HAS_X87 0
#endif
#if defined(__x86_64__) || defined(__aarch64__)
#define TARGET_HAS_NATIVE 1
#define TARGET_DEFAULT_MODEL QUILL_CODE_MODEL_NATIVE
#elif defined(__i386__)
#define TARGET_HAS_NATIVE 0
#define TARGET_DEFAULT_MODEL QUILL_CODE_MODEL_X87
#else
#define TARGET_HAS_NATIVE 0
#define TARGET_DEFAULT_MODEL QUILL_CODE_MODEL_PORTABLE
#endif
/* Whether the target has the code model AModel. */
#define TARGET_HAS_MODEL(AModel)                                 \
  ((AModel) == QUILL_CODE_MODEL_X87      ? TARGET_HAS_X87      \
   : (AModel) == QUILL_CODE_MODEL_NATIVE ? TARGET_HAS_NATIVE   \
                                         : 1)

static int passed = 0;
static int failed = 0;

#define CHECK(condition)                                                    \
  do {                                                                      \
    if (condition) {                                                        \
      ++passed;                                                             \
    } else {                                                                \
      ++failed;                                                             \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
    }                                                                       \
  } while (0)
