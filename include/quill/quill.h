/* The C interface of Quill, for C programs and for other languages that load
 * the shared library. An evaluator is an opaque handle; every call that can
 * fail returns a status code, and the handle keeps the class, message and
 * position of its last failure. No exception crosses this interface.
 *
 *   quill_evaluator* e = quill_create();
 *   if (quill_set_formula(e, "sin(x)^2 + 1") == QUILL_OK && quill_compile(e) == QUILL_OK)
 *     quill_evaluate3d(e, 0.5, 0, 0, &value);
 *   else
 *     fprintf(stderr, "%s at %d\n", quill_error_message(e), quill_error_position(e));
 *   quill_free(e);
 */
#pragma once

#include <stddef.h>

#include "quill/QuillVersion.h"

#ifdef __cplusplus
extern "C" {
#endif

/** An evaluator: one formula, its compiled routine, its functions and variables. */
typedef struct quill_evaluator quill_evaluator;

/** Status codes. */
enum quill_status {
  QUILL_OK = 0,
  QUILL_SYNTAX_ERROR = 1,     /**< the formula does not translate; see quill_error_position */
  QUILL_ERROR = 2,            /**< any other failure: a name that exists already, no routine to run... */
  QUILL_OUT_OF_MEMORY = 3,    /**< memory or executable pages could not be had */
  QUILL_INVALID_ARGUMENT = 4, /**< a null pointer or a value out of range was passed */
  QUILL_NOT_FOUND = 5         /**< quill_delete_*: there is no such name */
};

/** A host function: receives its arguments in formula order and the pointer
 *  given to quill_add_function. While the routine calls it, it may read and
 *  set cells, evaluate this evaluator or any other, assign a formula without
 *  auto-compile, add functions and variables, delete those the routine does
 *  not call, and free this evaluator with quill_free: the routine then runs
 *  to its end and the evaluation returns QUILL_OK with its result, after which
 *  the handle is gone. Compiling this evaluator, assigning a formula with
 *  auto-compile on, and deleting a function that the routine calls fail with
 *  QUILL_ERROR while the routine runs. It may leave by longjmp to a point
 *  outside the evaluation, which is then abandoned: the evaluator is usable
 *  again, and the abandoned call returns nothing. */
typedef double (*quill_function)(const double* args, void* user);

/** The most arguments a host function of this interface may take. */
#define QUILL_MAX_FUNCTION_ARGS 16

/** The library's version, "major.minor.patch": QUILL_VERSION_STRING of the
 *  headers it was built with (QuillVersion.h). */
const char* quill_version(void);

/** A new evaluator, or NULL when it could not be made. */
quill_evaluator* quill_create(void);
/** Frees an evaluator and its functions and variables' entries; NULL is allowed. */
void quill_free(quill_evaluator* evaluator);

/** Assigns the formula text. With auto-compile on it compiles at once and, if
 *  that fails, keeps the previous text. */
int quill_set_formula(quill_evaluator* evaluator, const char* formula);
/** The formula text; valid until the next call on this evaluator. */
const char* quill_formula(const quill_evaluator* evaluator);
/** Whether quill_set_formula compiles at once (off by default). */
int quill_set_auto_compile(quill_evaluator* evaluator, int on);

/** Translates and builds the formula, unless it is compiled already. */
int quill_compile(quill_evaluator* evaluator);
/** Evaluation calls (quill_evaluate, quill_evaluate3d, quill_evaluate_batch) may run on several
 *  threads at once on one evaluator, each with its own x, y and z (x86-64, AArch64);
 *  the others need the evaluator to themselves. The error record is then the
 *  last failure of any of them. */
/** Runs the compiled routine with x, y and z as they are. */
int quill_evaluate(quill_evaluator* evaluator, double* result);
/** Sets x, y and z (the calling thread's on x86-64 and AArch64, shared by the process elsewhere) and runs the
 *  routine. */
int quill_evaluate3d(quill_evaluator* evaluator, double x, double y, double z, double* result);
/** Evaluates the compiled formula at count points: x from xs[i], y from ys[i]
 *  and z from zs[i] (a NULL array leaves that cell as it is), into results[i];
 *  afterwards x, y and z hold the last point's values. threads is the number
 *  of threads that may share the work: 1 the calling thread alone, 0 one per
 *  hardware thread; any larger count is accepted and counts as the hardware
 *  threads (see TQuillEvaluator::BatchThreads); the results are the same on
 *  any number, bit for bit.
 *  In the native code model on x86-64 sin, cos, tan, their inverses, exp and
 *  the logarithms may differ from quill_evaluate3d's by up to 4 units in the
 *  last place; everything else gives the per-point results. */
int quill_evaluate_batch(quill_evaluator* evaluator, const double* xs, const double* ys, const double* zs,
                         double* results, size_t count, int threads);
/** Evaluates the compiled formula at count rows into results[i]: names[k]
 *  (any variable of the evaluator: x, y, z or a host variable; case-insensitive)
 *  takes row i from columns[k][i * strides[k]] (strides in doubles, negative
 *  allowed; strides NULL: all 1); variables no column binds keep their cell's
 *  value. Afterwards every cell holds what it held before. threads as in
 *  quill_evaluate_batch, whose results and bounds these are. A name that is no
 *  variable, a variable bound twice, a NULL column with count > 0 or a count
 *  whose addressing would overflow is QUILL_ERROR (NULL arrays or a negative
 *  thread count QUILL_INVALID_ARGUMENT), with nothing evaluated or written. */
int quill_evaluate_columns(quill_evaluator* evaluator, size_t column_count, const char* const* names,
                           const double* const* columns, const ptrdiff_t* strides /* NULL: all 1 */,
                           double* results, size_t count, int threads);

/** How quill_compile writes the routine: with the x87 templates (the
 *  reference, on i386 and x86-64; the default on i386), as native code
 *  (SSE2/AVX2/AVX-512 on x86-64, A64/Advanced SIMD on AArch64, and the default there:
 *  faster, and bit for bit what the formula computes in C), or as a program for a small interpreter that needs
 *  no executable memory and computes what the native model computes (every
 *  target; the default elsewhere). */
enum quill_code_model {
  QUILL_CODE_MODEL_X87 = 0,
  QUILL_CODE_MODEL_NATIVE = 1,
  QUILL_CODE_MODEL_PORTABLE = 2
};
/** Chooses the code model of the next quill_compile. A change marks the
 *  formula not compiled, as quill_set_formula does: the next quill_compile
 *  builds it in the new model, and until then evaluations run the routine
 *  compiled before. A model the target does not have is QUILL_ERROR. */
int quill_set_code_model(quill_evaluator* evaluator, int model);
/** The evaluator's code model; -1 for NULL. */
int quill_code_model(const quill_evaluator* evaluator);

/** The language of the formulas: the standard one, or the extended one, which
 *  adds comparisons, && || !, c ? a : b and if(c, a, b), min, max, clip, %,
 *  **, numbers such as .5, and the names of NumPy and C (tan, log, atan2,
 *  floor...). Every code model compiles both languages. */
enum quill_language { QUILL_LANGUAGE_STANDARD = 0, QUILL_LANGUAGE_EXTENDED = 1 };
/** Chooses the language of the next quill_compile; a change marks the formula
 *  not compiled, as quill_set_code_model does. Another value is
 *  QUILL_INVALID_ARGUMENT. */
int quill_set_language(quill_evaluator* evaluator, int language);
/** The evaluator's language; -1 for NULL. */
int quill_language(const quill_evaluator* evaluator);
/** For QUILL_SYNTAX_ERROR: a hint beside the message for an unknown name close
 *  to a known one ("did you mean tg? (or use the extended language)"); ""
 *  when there is none or after a success; valid until the next call on this
 *  evaluator. */
const char* quill_error_hint(const quill_evaluator* evaluator);

/** Binds a name to a double cell of the host's, which must outlive every routine
 *  compiled against it. A name must read as one name in a formula: a letter,
 *  then no blank, operator, comma or parenthesis ("rate", "x2", "k_1"); any
 *  other is QUILL_INVALID_ARGUMENT. */
int quill_add_variable(quill_evaluator* evaluator, const char* name, double* cell);
int quill_delete_variable(quill_evaluator* evaluator, const char* name);
/** Registers a host function of arg_count arguments (0 .. QUILL_MAX_FUNCTION_ARGS);
 *  user is passed back to it at every call. Its name follows the rule of
 *  quill_add_variable. */
int quill_add_function(quill_evaluator* evaluator, const char* name, int arg_count, quill_function function,
                       void* user);
int quill_delete_function(quill_evaluator* evaluator, const char* name);

/** The last failure of a call on this evaluator: the exception class
 *  ("ESyntaxError", "Exception", ...) and its message, "" after a success
 *  (also when a host function made a failing call during it); valid until the
 *  next call on this evaluator. */
const char* quill_error_class(const quill_evaluator* evaluator);
const char* quill_error_message(const quill_evaluator* evaluator);
/** For QUILL_SYNTAX_ERROR: the 1-based position in the formula where the error
 *  was found (one past the end for the end of the text); 0 otherwise. */
int quill_error_position(const quill_evaluator* evaluator);

#ifdef __cplusplus
}
#endif
