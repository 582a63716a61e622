// The evaluator component: construction, the formula setter, Compile and the
// evaluation entry points.
#include "evaluator/QuillEvaluator.h"


#include <algorithm>
#include <exception>
#include <utility>

#include "backend/NativeCodeGen.h"

namespace quill {

#if defined(__x86_64__)
thread_local constinit double _x QUILL_INITIAL_EXEC = 0.0;
thread_local constinit double _y QUILL_INITIAL_EXEC = 0.0;
thread_local constinit double _z QUILL_INITIAL_EXEC = 0.0;
#else
double _x = 0.0;
double _y = 0.0;
double _z = 0.0;
#endif

thread_local constinit TQuillEvaluator::TRun* TQuillEvaluator::FRunning QUILL_INITIAL_EXEC = nullptr;


static TCodeModel GDefaultCodeModel = cmX87;

static TComponent* CreateEvaluator(TComponent* AOwner) { return new TQuillEvaluator(AOwner); }
const TComponentClass TQuillEvaluator::ComponentClass = {"TQuillEvaluator", &CreateEvaluator};

TQuillEvaluator::TQuillEvaluator(TComponent* AOwner) : TComponent(AOwner), FCodeModel(GDefaultCodeModel) {
  FCompiled = false;
  FCode = std::make_unique<TCode>();
  FCommands = std::make_unique<TCommandList>();
  CreateRegistry();
}

// The code first, then the command list, then the tables.
TQuillEvaluator::~TQuillEvaluator() {
  FEntry = nullptr;
  FDirectEntry = nullptr;
  FCode.reset();
  FCommands.reset();
  FreeRegistry();
}

std::vector<TPublishedProperty> TQuillEvaluator::PublishedProperties() {
  TPublishedProperty formula{"Formula", TPublishedProperty::pkString, {}, {}, {}, {}};
  formula.ReadText = [this] { return FFormula; };
  formula.WriteText = [this](const std::string& AText) { FSetFormula(AText); };
  TPublishedProperty autoCompile{"AutoCompile", TPublishedProperty::pkBoolean, {}, {}, {}, {}};
  autoCompile.ReadFlag = [this] { return FAutoCompile; };
  autoCompile.WriteFlag = [this](bool AFlag) { FAutoCompile = AFlag; };
  return {formula, autoCompile};
}

void TQuillEvaluator::FSetFormula(const std::string& AFormula) {
  FCommands->FreeAll();
  std::string previous = FFormula;
  FFormula = AFormula;
  FPos = 1;
  FErrorMessage.clear();
  FError = false;
  FErrorType = eNo;
  FErrorPosition = 0;
  FCompiled = false;
  if (!FAutoCompile) return;
  try {
    Compile();
  } catch (...) {
    FFormula = std::move(previous);
    throw;
  }
}

// A Compile after a failed one reads the text again from its first character,
// into an empty command list.
void TQuillEvaluator::Compile() {
  if (FCompiled) return;
  FCommands->FreeAll();
  FPos = 1;
  Translate();
  Build();
  FCompiled = true;
}

// The slow path of Evaluate: no routine, a routine that calls the host, or an
// evaluation nested in a host function, which puts the cells back afterwards
// for the routine that called the host function.
double TQuillEvaluator::EvaluateSlow(int AStored, double AX, double AY, double AZ) {
  if (!FEntry) throw Exception("The formula is not compiled: there is no routine to evaluate");
  TCellsKeeper keeper(FRunning != nullptr);
  if (AStored > 0) _x = AX;
  if (AStored > 1) _y = AY;
  if (AStored > 2) _z = AZ;
  return Run(AX, AY, AZ);
}

// A routine that calls the host runs as this thread's innermost evaluation, so
// that a host function cannot rebuild it (CheckNotEvaluating) and nested
// evaluations know to put the cells back. An exception a host callable leaves
// behind belongs to this evaluation; one that an outer evaluation is still to
// rethrow waits meanwhile.
double TQuillEvaluator::Run(double AX, double AY, double AZ) {
  if (FDirectEntry) return CallRoutine(FDirectEntry, AX, AY, AZ);
  std::exception_ptr& pending = PendingHostException();
  std::exception_ptr outer = std::move(pending);
  pending = nullptr;
  TRun run{this, FRunning};
  FRunning = &run;
  const double result = CallRoutine(FEntry, AX, AY, AZ);
  FRunning = run.Outer;
  std::exception_ptr own = std::exchange(pending, std::move(outer));
  if (own) std::rethrow_exception(own);
  return result;
}

// A host function called by the routine must not rewrite or release the
// routine that is running it (on this thread; other threads must not change an
// evaluator that is being evaluated at all).
void TQuillEvaluator::CheckNotEvaluating() const {
  for (const TRun* run = FRunning; run; run = run->Outer)
    if (run->Evaluator == this) throw Exception("The routine cannot be rebuilt or released while it runs");
}

void TQuillEvaluator::SetCodeModel(TCodeModel ACodeModel) {
#if !defined(__x86_64__)
  if (ACodeModel == cmNative) throw Exception("The native code model exists on x86-64 only");
#endif
  if (ACodeModel == FCodeModel) return;
  FCodeModel = ACodeModel;
  FCompiled = false;
}

TCodeModel TQuillEvaluator::DefaultCodeModel() noexcept { return GDefaultCodeModel; }

void TQuillEvaluator::SetDefaultCodeModel(TCodeModel ACodeModel) {
#if !defined(__x86_64__)
  if (ACodeModel == cmNative) throw Exception("The native code model exists on x86-64 only");
#endif
  GDefaultCodeModel = ACodeModel;
}

}  // namespace quill
