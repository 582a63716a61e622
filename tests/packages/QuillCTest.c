/* The C interface, from C: formulas with host variables and functions, the
 * status codes and the error class, message and position of each kind of
 * failure, and the arguments that a C caller may get wrong. Built against the
 * shared library, and again against the installed package. */
#include <math.h>
#include <setjmp.h>
#include <stdio.h>
#include <string.h>

#include "packages/QuillC.h"
#include "Check.h"

/* Compiles AFormula on a fresh evaluator with nothing registered. */
static int CompileFresh(quill_evaluator* AEvaluator, const char* AFormula) {
  int status = quill_set_formula(AEvaluator, AFormula);
  return status == QUILL_OK ? quill_compile(AEvaluator) : status;
}

/* f(a, b, c) = 100a + 10b + c shows the order of the arguments; the user
 * pointer counts the calls. */
static double Digits(const double* AArgs, void* AUser) {
  ++*(int*)AUser;
  return 100 * AArgs[0] + 10 * AArgs[1] + AArgs[2];
}

static double Answer(const double* AArgs, void* AUser) {
  (void)AArgs;
  (void)AUser;
  return 42;
}

/* The sum of all sixteen arguments, weighted by position. */
static double Weighted16(const double* AArgs, void* AUser) {
  double sum = 0;
  (void)AUser;
  for (int i = 0; i < 16; ++i) sum += (i + 1) * AArgs[i];
  return sum;
}

static void TestFormulasWithHostNames(void) {
  quill_evaluator* e = quill_create();
  double rate = 0.5, value = 0;
  int calls = 0;
  CHECK(e != NULL);
  CHECK(quill_add_variable(e, "rate", &rate) == QUILL_OK);
  CHECK(quill_add_function(e, "digits", 3, Digits, &calls) == QUILL_OK);
  CHECK(quill_add_function(e, "answer", 0, Answer, NULL) == QUILL_OK);
  CHECK(CompileFresh(e, "digits(x, y, z) + rate * answer()") == QUILL_OK);
  CHECK(quill_evaluate3d(e, 1, 2, 3, &value) == QUILL_OK);
  CHECK(value == 123 + 21);
  CHECK(calls == 1);
  rate = 2; /* the routine reads the cell at every evaluation */
  CHECK(quill_evaluate(e, &value) == QUILL_OK);
  CHECK(value == 123 + 84);
  CHECK(strcmp(quill_formula(e), "digits(x, y, z) + rate * answer()") == 0);
  CHECK(strcmp(quill_error_class(e), "") == 0 && strcmp(quill_error_message(e), "") == 0);
  quill_free(e);
}

static void TestTheWidestHostFunction(void) {
  quill_evaluator* e = quill_create();
  double value = 0;
  CHECK(quill_add_function(e, "w", QUILL_MAX_FUNCTION_ARGS, Weighted16, NULL) == QUILL_OK);
  CHECK(CompileFresh(e, "w(1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,x)") == QUILL_OK);
  CHECK(quill_evaluate3d(e, 2, 0, 0, &value) == QUILL_OK);
  CHECK(value == 15 * 16 / 2 + 16 * 2);
  quill_free(e);
}

/* Each failing formula: its status, class and the position of the error. */
static void TestFormulaErrors(void) {
  static const struct {
    const char* Formula;
    int Position;
  } rows[] = {
      {"", 1},        /* empty expression */
      {"2*", 3},      /* the end of the text: one past the last character */
      {"nosuch(1)", 1},
      {"1+(2", 5},
  };
  quill_evaluator* e = quill_create();
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    int status = CompileFresh(e, rows[i].Formula);
    CHECK(status == QUILL_SYNTAX_ERROR);
    CHECK(strcmp(quill_error_class(e), "ESyntaxError") == 0);
    CHECK(quill_error_message(e)[0] != '\0');
    CHECK(quill_error_position(e) == rows[i].Position);
    if (quill_error_position(e) != rows[i].Position)
      fprintf(stderr, "  \"%s\": position %d\n", rows[i].Formula, quill_error_position(e));
  }
  /* A success clears the error. */
  CHECK(CompileFresh(e, "1") == QUILL_OK);
  CHECK(strcmp(quill_error_class(e), "") == 0 && quill_error_position(e) == 0);
  quill_free(e);
}

/* Failures that are not formula errors become QUILL_ERROR with the class of
 * the exception, never an exception in C. */
static void TestOtherFailures(void) {
  quill_evaluator* e = quill_create();
  double cell = 0, value = 0;
  CHECK(quill_evaluate(e, &value) == QUILL_ERROR); /* nothing compiled yet */
  CHECK(strcmp(quill_error_class(e), "Exception") == 0);
  CHECK(quill_add_variable(e, "X", &cell) == QUILL_ERROR); /* x exists already */
  CHECK(strstr(quill_error_message(e), "\"X\"") != NULL);
  CHECK(quill_error_position(e) == 0);
  CHECK(quill_add_function(e, "f", 1, Answer, NULL) == QUILL_OK);
  CHECK(quill_add_function(e, "F", 1, Answer, NULL) == QUILL_ERROR);
  CHECK(quill_delete_variable(e, "nosuch") == QUILL_NOT_FOUND);
  CHECK(quill_delete_function(e, "nosuch") == QUILL_NOT_FOUND);
  quill_free(e);
}

/* Deleting a function that the compiled routine calls must not leave the
 * routine calling freed memory. */
static void TestDeletingACalledFunction(void) {
  quill_evaluator* e = quill_create();
  double value = 0;
  CHECK(quill_add_function(e, "f", 1, Answer, NULL) == QUILL_OK);
  CHECK(CompileFresh(e, "f(1) + 1") == QUILL_OK);
  CHECK(quill_delete_function(e, "f") == QUILL_OK);
  CHECK(quill_evaluate(e, &value) == QUILL_ERROR);
  CHECK(CompileFresh(e, "f(1)") == QUILL_SYNTAX_ERROR); /* the name is gone */
  quill_free(e);
}

static void TestAutoCompileKeepsThePreviousFormula(void) {
  quill_evaluator* e = quill_create();
  double value = 0;
  CHECK(quill_set_auto_compile(e, 1) == QUILL_OK);
  CHECK(quill_set_formula(e, "x + 1") == QUILL_OK);
  CHECK(quill_set_formula(e, "x +") == QUILL_SYNTAX_ERROR);
  CHECK(strcmp(quill_formula(e), "x + 1") == 0);
  CHECK(quill_evaluate3d(e, 1, 0, 0, &value) == QUILL_OK && value == 2);
  quill_free(e);
}

/* What a C caller may get wrong: null pointers and counts out of range. */
static void TestInvalidArguments(void) {
  quill_evaluator* e = quill_create();
  double value = 0;
  CHECK(quill_set_formula(NULL, "1") == QUILL_INVALID_ARGUMENT);
  CHECK(quill_compile(NULL) == QUILL_INVALID_ARGUMENT);
  CHECK(quill_evaluate3d(NULL, 0, 0, 0, &value) == QUILL_INVALID_ARGUMENT);
  CHECK(quill_set_formula(e, NULL) == QUILL_INVALID_ARGUMENT);
  CHECK(quill_error_message(e)[0] != '\0');
  CHECK(CompileFresh(e, "1") == QUILL_OK);
  CHECK(quill_evaluate(e, NULL) == QUILL_INVALID_ARGUMENT);
  CHECK(quill_add_variable(e, "v", NULL) == QUILL_INVALID_ARGUMENT);
  CHECK(quill_add_variable(e, NULL, &value) == QUILL_INVALID_ARGUMENT);
  CHECK(quill_add_function(e, "g", 1, NULL, NULL) == QUILL_INVALID_ARGUMENT);
  CHECK(quill_add_function(e, "g", -1, Answer, NULL) == QUILL_INVALID_ARGUMENT);
  CHECK(quill_add_function(e, "g", QUILL_MAX_FUNCTION_ARGS + 1, Answer, NULL) == QUILL_INVALID_ARGUMENT);
  CHECK(quill_delete_variable(e, NULL) == QUILL_INVALID_ARGUMENT);
  CHECK(strcmp(quill_error_class(NULL), "") == 0 && strcmp(quill_error_message(NULL), "") == 0);
  CHECK(quill_error_position(NULL) == 0 && strcmp(quill_formula(NULL), "") == 0);
  quill_free(e);
  quill_free(NULL);
}

/* The usual error path of a C host: a host function that fails jumps back
 * with longjmp. The evaluation is abandoned; the evaluator compiles and
 * evaluates again. Regression: every later compile failed with "The routine
 * cannot be rebuilt or released while it runs". */
static jmp_buf jump;

static double FailIfPositive(const double* AArgs, void* AUser) {
  (void)AUser;
  if (AArgs[0] > 0) longjmp(jump, 1);
  return AArgs[0];
}

static void TestLongjmpOutOfAHostFunction(void) {
  quill_evaluator* e = quill_create();
  double value = 0;
  CHECK(quill_add_function(e, "check", 1, FailIfPositive, NULL) == QUILL_OK);
  CHECK(CompileFresh(e, "check(x) + 1") == QUILL_OK);
  if (setjmp(jump) == 0) {
    quill_evaluate3d(e, 1, 0, 0, &value);
    CHECK(!"the host function returned");
  }
  CHECK(CompileFresh(e, "check(x) * 2") == QUILL_OK);
  CHECK(quill_evaluate3d(e, -1, 0, 0, &value) == QUILL_OK && value == -2);
  CHECK(quill_delete_function(e, "check") == QUILL_OK);
  quill_free(e);
}

/* A host function may free the evaluator that calls it: the evaluation ends
 * with its result. Regression: the routine returned into freed code. */
static double FreeEvaluator(const double* AArgs, void* AUser) {
  quill_free((quill_evaluator*)AUser);
  return AArgs[0];
}

static void TestFreedByItsOwnHostFunction(void) {
  quill_evaluator* e = quill_create();
  double value = 0;
  CHECK(quill_add_function(e, "release", 1, FreeEvaluator, e) == QUILL_OK);
  CHECK(quill_add_function(e, "answer", 1, Answer, NULL) == QUILL_OK);
  CHECK(CompileFresh(e, "release(x) + answer(x)") == QUILL_OK);
  CHECK(quill_evaluate3d(e, 1, 0, 0, &value) == QUILL_OK && value == 43);
}

static void TestVersion(void) {
  int major = -1, minor = -1, patch = -1;
  CHECK(sscanf(quill_version(), "%d.%d.%d", &major, &minor, &patch) == 3);
  CHECK(major >= 0 && minor >= 0 && patch >= 0);
}

int main(void) {
  TestFormulasWithHostNames();
  TestTheWidestHostFunction();
  TestFormulaErrors();
  TestOtherFailures();
  TestDeletingACalledFunction();
  TestAutoCompileKeepsThePreviousFormula();
  TestInvalidArguments();
  TestLongjmpOutOfAHostFunction();
  TestFreedByItsOwnHostFunction();
  TestVersion();
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
