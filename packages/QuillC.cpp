// The C interface: each call runs inside a guard that turns every exception
// into a status code and records its class, message and position in the
// handle, so that nothing unwinds into a C caller.
#include "quill/quill.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "quill/QuillEvaluator.h"
#include "rtl/Format.h"

// The error record is written under FErrorLock, and a call that succeeds on
// a handle with nothing recorded writes nothing: evaluations of one handle on
// several threads at once do not meet unless one fails.
struct quill_evaluator {
  quill::TQuillEvaluator FEvaluator;
  const char* FErrorClass = "";   // a class name: a literal that lives as long as the library
  std::string FErrorMessage;
  std::string FErrorHint;         // beside a formula error
  int FErrorPosition = 0;
  std::atomic<bool> FHasError = false;  // something is recorded
  std::mutex FErrorLock;

  void ClearError() noexcept {
    if (!FHasError.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(FErrorLock);
    FErrorClass = "";
    FErrorMessage.clear();
    FErrorHint.clear();
    FErrorPosition = 0;
    FHasError.store(false, std::memory_order_release);
  }

  // Records a failure; if even the message cannot be copied, the class stays.
  int Fail(int AStatus, const char* AClass, const char* AMessage, int APosition = 0, const char* AHint = "") noexcept {
    std::lock_guard<std::mutex> lock(FErrorLock);
    FHasError.store(true, std::memory_order_release);
    FErrorClass = AClass;
    FErrorPosition = APosition;
    try {
      FErrorMessage = AMessage;
      FErrorHint = AHint;
    } catch (...) {
      FErrorMessage.clear();
      FErrorHint.clear();
    }
    return AStatus;
  }
};

namespace {

using quill::Format;
using quill::TQuillEvaluator;

// Handles that quill_free freed inside a host function called by a call on
// them, on this thread, while calls of the interface are in progress here:
// the calls on such a handle must not touch it when they return. The list
// empties when the thread's outermost call returns; after a longjmp out of a
// host function it may fill up, and a handle freed in a host function then
// stays as a leak. (Plain storage: a
// thread-local object with a destructor would keep the library loaded after
// dlclose.)
constexpr std::size_t MaxFreedInCalls = 64;
thread_local constinit const quill_evaluator* GFreedInCalls[MaxFreedInCalls] = {};
thread_local constinit std::size_t GFreedCount = 0;
thread_local constinit int GCallDepth = 0;

// Whether quill_free freed AHandle since the list held AMark handles.
bool FreedSince(const quill_evaluator* AHandle, std::size_t AMark) noexcept {
  return std::find(GFreedInCalls + AMark, GFreedInCalls + GFreedCount, AHandle) != GFreedInCalls + GFreedCount;
}

// Runs AAction on the handle's evaluator and answers with a status code. A
// success clears the error state last: a host function that the routine
// called may have made a failing call on the same handle meanwhile. Nothing
// touches a handle that a host function has freed meanwhile.
template <class TAction>
int GuardedAction(quill_evaluator* AHandle, std::size_t AMark, TAction&& AAction) noexcept {
  auto fail = [AHandle, AMark](int AStatus, const char* AClass, const char* AMessage, bool APositioned,
                                const char* AHint = "") {
    if (FreedSince(AHandle, AMark)) return AStatus;
    return AHandle->Fail(AStatus, AClass, AMessage, APositioned ? AHandle->FEvaluator.ErrorPosition() : 0, AHint);
  };
  try {
    const int status = AAction(AHandle->FEvaluator);  // a failure it returns, it has recorded
    if (status == QUILL_OK && !FreedSince(AHandle, AMark)) AHandle->ClearError();
    return status;
  } catch (const quill::ESyntaxError& e) {
    return fail(QUILL_SYNTAX_ERROR, e.ClassName(), e.what(), true, e.Hint().c_str());
  } catch (const quill::EOutOfMemory& e) {
    return fail(QUILL_OUT_OF_MEMORY, e.ClassName(), e.what(), false);
  } catch (const quill::Exception& e) {
    return fail(QUILL_ERROR, e.ClassName(), e.what(), false);
  } catch (const std::bad_alloc&) {
    return fail(QUILL_OUT_OF_MEMORY, "EOutOfMemory", "Out of memory", false);
  } catch (const std::exception& e) {
    return fail(QUILL_ERROR, "Exception", e.what(), false);
  } catch (...) {
    return fail(QUILL_ERROR, "Exception", "Unknown exception", false);
  }
}

// GuardedAction, counting the calls in progress on this thread. (No object
// with a destructor lives here: a host function may leave by longjmp.)
template <class TAction>
int Guarded(quill_evaluator* AHandle, TAction&& AAction) noexcept {
  if (!AHandle) return QUILL_INVALID_ARGUMENT;
  AHandle->ClearError();
  const std::size_t mark = GFreedCount;
  ++GCallDepth;
  const int status = GuardedAction(AHandle, mark, std::forward<TAction>(AAction));
  if (--GCallDepth == 0) GFreedCount = 0;
  return status;
}

// A null pointer where the caller must pass one.
int NullArgument(quill_evaluator* AHandle, const char* AWhat) noexcept {
  return AHandle->Fail(QUILL_INVALID_ARGUMENT, "Exception", AWhat);
}

// A name that no formula can spell would be registered for nothing.
int NotAName(quill_evaluator* AHandle, const char* AName) {
  const std::string message = Format(
      "\"%s\" is not a name: a name begins with a letter and holds no blank, operator, comma or parenthesis", {AName});
  return AHandle->Fail(QUILL_INVALID_ARGUMENT, "Exception", message.c_str());
}

// -- Host functions ------------------------------------------------------------
// Generated code calls a function of N doubles; the closure gathers them into
// an array for the C function. One adder per arity, chosen at run time.

using TAdder = void (*)(TQuillEvaluator&, const std::string&, quill_function, void*);

template <std::size_t... I>
void AddWithArgs(TQuillEvaluator& AEvaluator, const std::string& AName, quill_function AFunction, void* AUser,
                 std::index_sequence<I...>) {
  AEvaluator.AddFunc(AName, [AFunction, AUser](quill::TDoubleAt<I>... AArgs) {
    const double args[sizeof...(I) + 1] = {AArgs..., 0.0};
    return AFunction(args, AUser);
  });
}

template <std::size_t N>
void AddWithArity(TQuillEvaluator& AEvaluator, const std::string& AName, quill_function AFunction, void* AUser) {
  AddWithArgs(AEvaluator, AName, AFunction, AUser, std::make_index_sequence<N>{});
}

template <std::size_t... N>
constexpr std::array<TAdder, sizeof...(N)> MakeAdders(std::index_sequence<N...>) {
  return {&AddWithArity<N>...};
}

constexpr auto Adders = MakeAdders(std::make_index_sequence<QUILL_MAX_FUNCTION_ARGS + 1>{});

}  // namespace

extern "C" {

const char* quill_version(void) { return QUILL_VERSION_STRING; }

quill_evaluator* quill_create(void) {
  try {
    return new quill_evaluator;
  } catch (...) {
    return nullptr;
  }
}

// Freed by a host function that a call on it runs, the handle goes at once
// (the evaluator leaves its routine to the evaluation running it), and the
// calls in progress on it learn so.
void quill_free(quill_evaluator* AHandle) {
  if (AHandle && AHandle->FEvaluator.Evaluating()) {
    if (GFreedCount == MaxFreedInCalls) return;  // no room to tell the calls: the handle stays, as a leak
    GFreedInCalls[GFreedCount++] = AHandle;
  }
  delete AHandle;
}

int quill_set_formula(quill_evaluator* AHandle, const char* AFormula) {
  return Guarded(AHandle, [&](TQuillEvaluator& AEvaluator) {
    if (!AFormula) return NullArgument(AHandle, "The formula is NULL");
    AEvaluator.SetFormula(AFormula);
    return int{QUILL_OK};
  });
}

const char* quill_formula(const quill_evaluator* AHandle) { return AHandle ? AHandle->FEvaluator.Formula().c_str() : ""; }

int quill_set_auto_compile(quill_evaluator* AHandle, int AOn) {
  return Guarded(AHandle, [&](TQuillEvaluator& AEvaluator) {
    AEvaluator.SetAutoCompile(AOn != 0);
    return int{QUILL_OK};
  });
}

int quill_compile(quill_evaluator* AHandle) {
  return Guarded(AHandle, [&](TQuillEvaluator& AEvaluator) {
    AEvaluator.Compile();
    return int{QUILL_OK};
  });
}

int quill_evaluate(quill_evaluator* AHandle, double* AResult) {
  return Guarded(AHandle, [&](TQuillEvaluator& AEvaluator) {
    if (!AResult) return NullArgument(AHandle, "The result pointer is NULL");
    *AResult = AEvaluator.Evaluate();
    return int{QUILL_OK};
  });
}

int quill_evaluate3d(quill_evaluator* AHandle, double AX, double AY, double AZ, double* AResult) {
  return Guarded(AHandle, [&](TQuillEvaluator& AEvaluator) {
    if (!AResult) return NullArgument(AHandle, "The result pointer is NULL");
    *AResult = AEvaluator.Evaluate3D(AX, AY, AZ);
    return int{QUILL_OK};
  });
}

int quill_evaluate_batch(quill_evaluator* AHandle, const double* AXs, const double* AYs, const double* AZs,
                         double* AResults, size_t ACount, int AThreads) {
  return Guarded(AHandle, [&](TQuillEvaluator& AEvaluator) {
    if (!AResults && ACount > 0) return NullArgument(AHandle, "The results pointer is NULL");
    if (AThreads < 0)
      return AHandle->Fail(QUILL_INVALID_ARGUMENT, "Exception",
                           Format("threads must be 0 (one per hardware thread) or more, not %d", {AThreads}).c_str());
    AEvaluator.EvaluateBatch(AXs, AYs, AZs, AResults, ACount, static_cast<unsigned>(AThreads));
    return int{QUILL_OK};
  });
}

int quill_evaluate_columns(quill_evaluator* AHandle, size_t AColumnCount, const char* const* ANames,
                           const double* const* AColumns, const ptrdiff_t* AStrides, double* AResults, size_t ACount,
                           int AThreads) {
  return Guarded(AHandle, [&](TQuillEvaluator& AEvaluator) {
    if (AColumnCount > 0 && !ANames) return NullArgument(AHandle, "The names pointer is NULL");
    if (AColumnCount > 0 && !AColumns) return NullArgument(AHandle, "The columns pointer is NULL");
    if (!AResults && ACount > 0) return NullArgument(AHandle, "The results pointer is NULL");
    if (AThreads < 0)
      return AHandle->Fail(QUILL_INVALID_ARGUMENT, "Exception",
                           Format("threads must be 0 (one per hardware thread) or more, not %d", {AThreads}).c_str());
    std::vector<quill::TBatchColumn> columns(AColumnCount);
    for (size_t k = 0; k < AColumnCount; ++k) {
      if (!ANames[k]) return NullArgument(AHandle, Format("The name of column %d is NULL", {static_cast<int>(k)}).c_str());
      columns[k] = {ANames[k], AColumns[k], AStrides ? AStrides[k] : 1};
    }
    AEvaluator.EvaluateBatch(columns, AResults, ACount, static_cast<unsigned>(AThreads));
    return int{QUILL_OK};
  });
}

int quill_set_code_model(quill_evaluator* AHandle, int AModel) {
  return Guarded(AHandle, [&](TQuillEvaluator& AEvaluator) {
    if (AModel < QUILL_CODE_MODEL_X87 || AModel > QUILL_CODE_MODEL_PORTABLE)
      return AHandle->Fail(QUILL_INVALID_ARGUMENT, "Exception", Format("No code model %d", {AModel}).c_str());
    static_assert(int{QUILL_CODE_MODEL_X87} == int{quill::cmX87} && int{QUILL_CODE_MODEL_NATIVE} == int{quill::cmNative} &&
                      int{QUILL_CODE_MODEL_PORTABLE} == int{quill::cmPortable},
                  "the C interface's numbers are the code models'");
    AEvaluator.SetCodeModel(static_cast<quill::TCodeModel>(AModel));
    return int{QUILL_OK};
  });
}

int quill_code_model(const quill_evaluator* AHandle) { return AHandle ? AHandle->FEvaluator.CodeModel() : -1; }

int quill_set_language(quill_evaluator* AHandle, int ALanguage) {
  return Guarded(AHandle, [&](TQuillEvaluator& AEvaluator) {
    if (ALanguage != QUILL_LANGUAGE_STANDARD && ALanguage != QUILL_LANGUAGE_EXTENDED)
      return AHandle->Fail(QUILL_INVALID_ARGUMENT, "Exception", Format("No language %d", {ALanguage}).c_str());
    static_assert(int{QUILL_LANGUAGE_STANDARD} == int{quill::lgStandard} &&
                      int{QUILL_LANGUAGE_EXTENDED} == int{quill::lgExtended},
                  "the C interface's numbers are the languages'");
    AEvaluator.SetLanguage(static_cast<quill::TLanguage>(ALanguage));
    return int{QUILL_OK};
  });
}

int quill_language(const quill_evaluator* AHandle) { return AHandle ? AHandle->FEvaluator.Language() : -1; }

int quill_add_variable(quill_evaluator* AHandle, const char* AName, double* ACell) {
  return Guarded(AHandle, [&](TQuillEvaluator& AEvaluator) {
    if (!AName || !ACell) return NullArgument(AHandle, "The variable's name or cell is NULL");
    if (!TQuillEvaluator::IsName(AName)) return NotAName(AHandle, AName);
    AEvaluator.AddVariable(AName, ACell);
    return int{QUILL_OK};
  });
}

int quill_delete_variable(quill_evaluator* AHandle, const char* AName) {
  return Guarded(AHandle, [&](TQuillEvaluator& AEvaluator) {
    if (!AName) return NullArgument(AHandle, "The variable's name is NULL");
    if (AEvaluator.DeleteVariable(AName) >= 0) return int{QUILL_OK};
    return AHandle->Fail(QUILL_NOT_FOUND, "Exception", Format("No variable \"%s\"", {AName}).c_str());
  });
}

int quill_add_function(quill_evaluator* AHandle, const char* AName, int AArgCount, quill_function AFunction,
                       void* AUser) {
  return Guarded(AHandle, [&](TQuillEvaluator& AEvaluator) {
    if (!AName || !AFunction) return NullArgument(AHandle, "The function's name or address is NULL");
    if (!TQuillEvaluator::IsName(AName)) return NotAName(AHandle, AName);
    if (AArgCount < 0 || AArgCount > QUILL_MAX_FUNCTION_ARGS)
      return AHandle->Fail(QUILL_INVALID_ARGUMENT, "Exception",
                           Format("A host function takes 0 to %d arguments", {QUILL_MAX_FUNCTION_ARGS}).c_str());
    Adders[static_cast<std::size_t>(AArgCount)](AEvaluator, AName, AFunction, AUser);
    return int{QUILL_OK};
  });
}

int quill_delete_function(quill_evaluator* AHandle, const char* AName) {
  return Guarded(AHandle, [&](TQuillEvaluator& AEvaluator) {
    if (!AName) return NullArgument(AHandle, "The function's name is NULL");
    if (AEvaluator.DeleteFunc(AName) >= 0) return int{QUILL_OK};
    return AHandle->Fail(QUILL_NOT_FOUND, "Exception", Format("No host function \"%s\"", {AName}).c_str());
  });
}

const char* quill_error_class(const quill_evaluator* AHandle) { return AHandle ? AHandle->FErrorClass : ""; }

const char* quill_error_message(const quill_evaluator* AHandle) {
  return AHandle ? AHandle->FErrorMessage.c_str() : "";
}

int quill_error_position(const quill_evaluator* AHandle) { return AHandle ? AHandle->FErrorPosition : 0; }

const char* quill_error_hint(const quill_evaluator* AHandle) { return AHandle ? AHandle->FErrorHint.c_str() : ""; }

}  // extern "C"
