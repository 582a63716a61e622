/* The checks of the C tests: a failed condition is reported with its place
 * and counted; main reports the two counts. */
#pragma once

#include <stdio.h>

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
