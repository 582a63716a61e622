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


#if defined(__x86_64__) || defined(__i386__)
static TCodeModel GDefaultCodeModel = cmX87;
#else
static TCodeModel GDefaultCodeModel = cmPortable;
#endif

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

// The slow path of Evaluate: no routine, a routine that calls the host, the
// portable program, or an evaluation nested in a host function, which puts the
// cells back afterwards for the routine that called the host function.
double TQuillEvaluator::EvaluateSlow(int AStored, double AX, double AY, double AZ) {
  if (!FEntry && !FRunProgram) throw Exception("The formula is not compiled: there is no routine to evaluate");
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
// rethrow waits meanwhile. A raw host function's C++ exception passes through
// the portable interpreter: the state is put back however the call ends.
double TQuillEvaluator::Run(double AX, double AY, double AZ) {
  if (FDirectEntry) return CallRoutine(FDirectEntry, AX, AY, AZ);
  if (FDirectProgram) return RunPortable(*FDirectProgram, AX, AY, AZ);
  struct TScope {
    TRun Run;
    std::exception_ptr Outer;
    explicit TScope(const TQuillEvaluator* AEvaluator) : Run{AEvaluator, FRunning}, Outer(std::move(PendingHostException())) {
      PendingHostException() = nullptr;
      FRunning = &Run;
    }
    ~TScope() {
      FRunning = Run.Outer;
      std::swap(PendingHostException(), Outer);  // Outer: this evaluation's own
    }
  };
  std::exception_ptr own;
  double result;
  {
    TScope scope(this);
    result = FEntry ? CallRoutine(FEntry, AX, AY, AZ) : RunPortable(*FRunProgram, AX, AY, AZ);
    own = std::exchange(PendingHostException(), nullptr);
  }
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

// The models the target has: x87 on i386 and x86-64, native on x86-64,
// portable everywhere.
static void CheckCodeModel(TCodeModel ACodeModel) {
#if !defined(__x86_64__)
  if (ACodeModel == cmNative) throw Exception("The native code model exists on x86-64 only");
#endif
#if !defined(__x86_64__) && !defined(__i386__)
  if (ACodeModel == cmX87) throw Exception("The x87 code model exists on i386 and x86-64 only");
#endif
  if (ACodeModel > cmPortable) throw Exception("There is no such code model");
}

void TQuillEvaluator::SetCodeModel(TCodeModel ACodeModel) {
  CheckCodeModel(ACodeModel);
  if (ACodeModel == FCodeModel) return;
  FCodeModel = ACodeModel;
  FCompiled = false;
}

TCodeModel TQuillEvaluator::DefaultCodeModel() noexcept { return GDefaultCodeModel; }

void TQuillEvaluator::SetDefaultCodeModel(TCodeModel ACodeModel) {
  CheckCodeModel(ACodeModel);
  GDefaultCodeModel = ACodeModel;
}

}  // namespace quill
