/* The C interface, from C: formulas with host variables and functions, the
 * status codes and the error class, message and position of each kind of
 * failure, and the arguments that a C caller may get wrong. Built against the
 * shared library, against the static one, and against the installed package. */
#include <math.h>
#include <setjmp.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <quill/quill.h>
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

/* Every code model the target has computes the formula with a host function;
 * a model the target lacks, or no model at all, is refused. */
static void TestCodeModels(void) {
  quill_evaluator* e = quill_create();
  double value = 0;
  int models[] = {QUILL_CODE_MODEL_PORTABLE, QUILL_CODE_MODEL_X87, QUILL_CODE_MODEL_NATIVE};
  CHECK(quill_add_function(e, "w", QUILL_MAX_FUNCTION_ARGS, Weighted16, NULL) == QUILL_OK);
  for (int i = 0; i < 3; ++i) {
    int status = quill_set_code_model(e, models[i]);
    if (!TARGET_HAS_MODEL(models[i])) {
      CHECK(status == QUILL_ERROR);
      continue;
    }
    CHECK(status == QUILL_OK);
    CHECK(quill_code_model(e) == models[i]);
    CHECK(CompileFresh(e, "w(1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,x) * 2") == QUILL_OK);
    CHECK(quill_evaluate3d(e, 2, 0, 0, &value) == QUILL_OK);
    CHECK(value == (15 * 16 / 2 + 16 * 2) * 2);
  }
  CHECK(quill_set_code_model(e, 3) == QUILL_INVALID_ARGUMENT);
  CHECK(quill_code_model(NULL) == -1);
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

/* The extended language: chosen per evaluator, compiled in every model; the
 * hint beside an unknown name. */
static void TestLanguages(void) {
  quill_evaluator* e = quill_create();
  double value = 0;
  CHECK(quill_language(e) == QUILL_LANGUAGE_STANDARD);
  CHECK(CompileFresh(e, "tan(x)") == QUILL_SYNTAX_ERROR);
  CHECK(strcmp(quill_error_hint(e), "did you mean tg? (or use the extended language)") == 0);
  CHECK(quill_set_language(e, QUILL_LANGUAGE_EXTENDED) == QUILL_OK);
  CHECK(quill_language(e) == QUILL_LANGUAGE_EXTENDED);
  CHECK(strcmp(quill_error_hint(e), "") == 0);
  for (int model = QUILL_CODE_MODEL_X87; model <= QUILL_CODE_MODEL_PORTABLE; ++model) {
    if (quill_set_code_model(e, model) != QUILL_OK) continue; /* not on this target */
    CHECK(CompileFresh(e, "x < 0 ? -x : max(x, y, 2)") == QUILL_OK);
    CHECK(quill_evaluate3d(e, -3, 0, 0, &value) == QUILL_OK && value == 3);
    CHECK(quill_evaluate3d(e, 1, 5, 0, &value) == QUILL_OK && value == 5);
  }
  CHECK(quill_set_language(e, 2) == QUILL_INVALID_ARGUMENT);
  CHECK(quill_language(NULL) == -1);
  CHECK(strcmp(quill_error_hint(NULL), "") == 0);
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

/* Names that no formula can use are refused with a message that quotes them;
 * anything that reads as one name is accepted, and formulas use it. */
static void TestNames(void) {
  static const char* const refused[] = {"", "a b", "1abc", "x+y", "(", " a", "a\t", "a,b", "f(", "_a", "a^2", "a\nb"};
  quill_evaluator* e = quill_create();
  double cell = 2, value = 0;
  for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
    CHECK(quill_add_variable(e, refused[i], &cell) == QUILL_INVALID_ARGUMENT);
    CHECK(strcmp(quill_error_class(e), "Exception") == 0);
    CHECK(strstr(quill_error_message(e), "is not a name") != NULL);
    CHECK(quill_add_function(e, refused[i], 0, Answer, NULL) == QUILL_INVALID_ARGUMENT);
    if (strstr(quill_error_message(e), refused[i]) == NULL) fprintf(stderr, "  \"%s\" refused without its name\n", refused[i]);
    CHECK(strstr(quill_error_message(e), refused[i]) != NULL);
  }
  CHECK(quill_add_variable(e, "k_1", &cell) == QUILL_OK);
  CHECK(quill_add_variable(e, "a.b", &cell) == QUILL_OK);
  CHECK(quill_add_function(e, "f2", 0, Answer, NULL) == QUILL_OK);
  CHECK(CompileFresh(e, "k_1 * a.b + f2()") == QUILL_OK);
  CHECK(quill_evaluate(e, &value) == QUILL_OK && value == 2 * 2 + 42);
  quill_free(e);
}

/* A host function that makes a failing call on the evaluator that runs it. */
static double FailsInside(const double* AArgs, void* AUser) {
  (void)AArgs;
  CHECK(quill_delete_variable((quill_evaluator*)AUser, "nosuch") == QUILL_NOT_FOUND);
  return 1;
}

/* A call that succeeds leaves no error behind, whatever failed during it. */
static void TestSuccessClearsTheErrorOfANestedCall(void) {
  quill_evaluator* e = quill_create();
  double value = 0, results[2] = {0, 0};
  const double xs[2] = {1, 2};
  CHECK(quill_add_function(e, "inner", 0, FailsInside, e) == QUILL_OK);
  CHECK(CompileFresh(e, "inner() + x") == QUILL_OK);
  CHECK(quill_evaluate3d(e, 1, 0, 0, &value) == QUILL_OK && value == 2);
  CHECK(strcmp(quill_error_class(e), "") == 0 && strcmp(quill_error_message(e), "") == 0);
  CHECK(quill_evaluate(e, &value) == QUILL_OK);
  CHECK(strcmp(quill_error_class(e), "") == 0 && strcmp(quill_error_message(e), "") == 0);
  CHECK(quill_evaluate_batch(e, xs, NULL, NULL, results, 2, 1) == QUILL_OK);
  CHECK(results[0] == 2 && results[1] == 3);
  CHECK(strcmp(quill_error_class(e), "") == 0 && strcmp(quill_error_message(e), "") == 0);
  quill_free(e);
}

/* The code model: native by default where the target has it, x87 on i386;
 * a batch in each model gives the per-point values (the formula uses nothing
 * from libmvec), which are those of the formula within rounding. */
static void TestCodeModelsAndBatches(void) {
  static const double xs[5] = {1, 2, 3, 4, 5}, ys[5] = {0.5, -1, 0, 8, 1e10};
  quill_evaluator* e = quill_create();
  double results[5], value = 0, cell = 3;
  CHECK(quill_code_model(e) == TARGET_DEFAULT_MODEL);
  CHECK(quill_set_code_model(e, -1) == QUILL_INVALID_ARGUMENT);
  CHECK(quill_add_variable(e, "c", &cell) == QUILL_OK);
  CHECK(CompileFresh(e, "x*2 + y/c - z") == QUILL_OK);
  CHECK(quill_evaluate_batch(e, xs, ys, NULL, results, 5, -1) == QUILL_INVALID_ARGUMENT);
  CHECK(quill_evaluate_batch(e, xs, ys, NULL, NULL, 5, 1) == QUILL_INVALID_ARGUMENT);
  CHECK(quill_evaluate_batch(e, NULL, NULL, NULL, NULL, 0, 1) == QUILL_OK);
  for (int model = QUILL_CODE_MODEL_X87; model <= QUILL_CODE_MODEL_PORTABLE; ++model) {
    int status = quill_set_code_model(e, model);
    if (!TARGET_HAS_MODEL(model)) {
      CHECK(status == QUILL_ERROR && strstr(quill_error_message(e), "x86-64") != NULL);
      CHECK(quill_code_model(e) == TARGET_DEFAULT_MODEL);
      continue;
    }
    CHECK(status == QUILL_OK);
    CHECK(quill_code_model(e) == model);
    CHECK(quill_compile(e) == QUILL_OK);
    CHECK(quill_evaluate3d(e, 0, 0, 7, &value) == QUILL_OK);
    CHECK(quill_evaluate_batch(e, xs, ys, NULL, results, 5, 1) == QUILL_OK);
    double again[5];
    for (int threads = 0; threads <= 2; threads += 2) {
      CHECK(quill_evaluate_batch(e, xs, ys, NULL, again, 5, threads) == QUILL_OK);
      CHECK(memcmp(again, results, sizeof results) == 0);
    }
    for (int i = 0; i < 5; ++i) {
      CHECK(quill_evaluate3d(e, xs[i], ys[i], 7, &value) == QUILL_OK);
      CHECK(results[i] == value && fabs(value - (xs[i] * 2 + ys[i] / 3 - 7)) <= 1e-15 * fabs(value));
    }
  }
  quill_free(e);
  e = quill_create();
  CHECK(quill_evaluate_batch(e, xs, NULL, NULL, results, 5, 1) == QUILL_ERROR); /* nothing compiled */
  CHECK(strstr(quill_error_message(e), "not compiled") != NULL);
  CHECK(quill_evaluate_batch(NULL, xs, NULL, NULL, results, 5, 1) == QUILL_INVALID_ARGUMENT);
  CHECK(quill_set_code_model(NULL, QUILL_CODE_MODEL_X87) == QUILL_INVALID_ARGUMENT);
  quill_free(e);
}

/* Named columns: a host variable and y from arrays of any stride (here 2 and
 * -1, and all 1 with NULL strides), row for row as quill_evaluate with the
 * cells set, on any number of threads; the cells as they were afterwards; bad
 * arguments refused before anything is written. */
static void TestColumns(void) {
  static const double prices[6] = {10, -1, 20, -1, 30, -1}, quantities[3] = {3, 2, 1};
  const char* names[2] = {"Price", "y"};
  const double* columns[2] = {prices, quantities + 2};
  const ptrdiff_t strides[2] = {2, -1};
  quill_evaluator* e = quill_create();
  double price = 5, results[3] = {0, 0, 0}, value = 0;
  CHECK(quill_add_variable(e, "price", &price) == QUILL_OK);
  CHECK(CompileFresh(e, "price*y*(1-x)") == QUILL_OK);
  CHECK(quill_evaluate3d(e, 0.25, 9, 0, &value) == QUILL_OK);
  for (int threads = 0; threads <= 1; ++threads) {
    CHECK(quill_evaluate_columns(e, 2, names, columns, strides, results, 3, threads) == QUILL_OK);
    CHECK(results[0] == 10 * 1 * 0.75 && results[1] == 20 * 2 * 0.75 && results[2] == 30 * 3 * 0.75);
  }
  CHECK(price == 5);
  CHECK(quill_evaluate(e, &value) == QUILL_OK && value == 5 * 9 * 0.75); /* x and y as before */
  columns[0] = quantities;
  CHECK(quill_evaluate_columns(e, 1, names, columns, NULL, results, 3, 1) == QUILL_OK);
  CHECK(results[0] == 3 * 9 * 0.75 && results[2] == 1 * 9 * 0.75);

  results[0] = -7;
  names[1] = "q";
  CHECK(quill_evaluate_columns(e, 2, names, columns, strides, results, 3, 1) == QUILL_ERROR);
  CHECK(strcmp(quill_error_message(e), "\"q\" is no variable of this evaluator") == 0);
  names[1] = "PRICE";
  CHECK(quill_evaluate_columns(e, 2, names, columns, strides, results, 3, 1) == QUILL_ERROR);
  CHECK(strstr(quill_error_message(e), "bound to two columns") != NULL);
  names[1] = "y";
  columns[1] = NULL;
  CHECK(quill_evaluate_columns(e, 2, names, columns, strides, results, 3, 1) == QUILL_ERROR);
  CHECK(strstr(quill_error_message(e), "has no values") != NULL);
  CHECK(quill_evaluate_columns(e, 2, NULL, columns, strides, results, 3, 1) == QUILL_INVALID_ARGUMENT);
  CHECK(quill_evaluate_columns(e, 2, names, NULL, strides, results, 3, 1) == QUILL_INVALID_ARGUMENT);
  CHECK(quill_evaluate_columns(e, 1, names, columns, strides, NULL, 3, 1) == QUILL_INVALID_ARGUMENT);
  CHECK(quill_evaluate_columns(e, 1, names, columns, strides, results, 3, -1) == QUILL_INVALID_ARGUMENT);
  CHECK(quill_evaluate_columns(NULL, 1, names, columns, strides, results, 3, 1) == QUILL_INVALID_ARGUMENT);
  CHECK(results[0] == -7 && price == 5);
  CHECK(quill_evaluate_columns(e, 0, NULL, NULL, NULL, NULL, 0, 1) == QUILL_OK);
  quill_free(e);
}

/* The message of the formula error in "2*", copied into AMessage. */
static void SyntaxErrorMessage(char* AMessage, size_t ASize) {
  quill_evaluator* e = quill_create();
  snprintf(AMessage, ASize, "%s", e && CompileFresh(e, "2*") == QUILL_SYNTAX_ERROR ? quill_error_message(e) : "?");
  quill_free(e);
}

/* A host may use the library from its constructors and destructors: the
 * message texts are there before the first and after the last. */
static char StartupMessage[64];

__attribute__((constructor)) static void AtStartup(void) { SyntaxErrorMessage(StartupMessage, sizeof StartupMessage); }

__attribute__((destructor)) static void AtExit(void) {
  char message[64];
  SyntaxErrorMessage(message, sizeof message);
  if (strcmp(message, "Syntax error") != 0) {
    fprintf(stderr, "a destructor got the message \"%s\"\n", message);
    _exit(1);
  }
}

static void TestMessagesInConstructors(void) { CHECK(strcmp(StartupMessage, "Syntax error") == 0); }

/* The library's version is the one of the headers the host was compiled
 * with, and the string spells the numbers. */
static void TestVersion(void) {
  int major = -1, minor = -1, patch = -1;
  CHECK(sscanf(quill_version(), "%d.%d.%d", &major, &minor, &patch) == 3);
  CHECK(major == QUILL_VERSION_MAJOR && minor == QUILL_VERSION_MINOR && patch == QUILL_VERSION_PATCH);
  CHECK(strcmp(quill_version(), QUILL_VERSION_STRING) == 0);
}

int main(void) {
  TestFormulasWithHostNames();
  TestTheWidestHostFunction();
  TestCodeModels();
  TestFormulaErrors();
  TestLanguages();
  TestOtherFailures();
  TestDeletingACalledFunction();
  TestAutoCompileKeepsThePreviousFormula();
  TestInvalidArguments();
  TestLongjmpOutOfAHostFunction();
  TestFreedByItsOwnHostFunction();
  TestNames();
  TestSuccessClearsTheErrorOfANestedCall();
  TestCodeModelsAndBatches();
  TestColumns();
  TestMessagesInConstructors();
  TestVersion();
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
