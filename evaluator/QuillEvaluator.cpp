// The evaluator component: construction, the formula setter, Compile and the
// evaluation entry points.
#include "evaluator/QuillEvaluator.h"


#include <algorithm>

#include "backend/NativeCodeGen.h"
#include "backend/PerfMap.h"

namespace quill {

double _x = 0.0;
double _y = 0.0;
double _z = 0.0;


// What a host gets unless it asks: on x86-64 the native model, which is faster
// and computes what the formula written in C++ computes; on i386 the x87
// templates, the only code that target generates; elsewhere the portable model.
#if defined(__x86_64__)
static TCodeModel GDefaultCodeModel = cmNative;
#elif defined(__i386__)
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

// The slow path of Evaluate: no routine, or one that calls the host, which may
// call back into this evaluator (see CheckNotEvaluating), leave an exception
// behind for Evaluate to rethrow, or throw one through the routine (on
// x86-64, where the routines have unwind information).
double TQuillEvaluator::EvaluateCallingHost(double AX, double AY, double AZ) {
  if (!FEntry && !FRunProgram) throw Exception("The formula is not compiled: there is no routine to evaluate");
  // A raw host function's C++ exception passes through the portable
  // interpreter: the count must drop however the call ends.
  struct TRunning {
    int& Count;
    explicit TRunning(int& ACount) : Count(ACount) { ++Count; }
    ~TRunning() { --Count; }
  } running(FEvaluating);
  const double result = FEntry ? CallRoutine(FEntry, AX, AY, AZ) : RunPortable(*FRunProgram, AX, AY, AZ);
  RethrowPendingHostException();
  return result;
}

// A host function called by the routine must not rewrite or release the
// routine that is running it.
void TQuillEvaluator::CheckNotEvaluating() const {
  if (FEvaluating > 0) throw Exception("The routine cannot be rebuilt or released while it runs");
}

// The batch routine takes whole vectors from arrays: the points go through in
// blocks, and a block that is not a whole number of vectors, or whose cell has
// no array, is copied into padded buffers first.
void TQuillEvaluator::EvaluateBatch(const double* AX, const double* AY, const double* AZ, double* AResults,
                                    std::size_t ACount) {
  if (!FEntry && !FRunProgram) Evaluate();  // raises: nothing to run
  if (FDirectProgram) {
    RunPortableBatch(*FDirectProgram, AX, AY, AZ, AResults, ACount);
    if (ACount > 0) {
      if (AX) _x = AX[ACount - 1];
      if (AY) _y = AY[ACount - 1];
      if (AZ) _z = AZ[ACount - 1];
    }
    return;
  }
#if defined(__x86_64__)
  if (FBatchPending) BuildBatch();
  if (FBatch && ACount > 0) {
    constexpr std::size_t Block = 256;
    const auto lanes = static_cast<std::size_t>(FBatchLanes);
    alignas(32) double xs[Block], ys[Block], zs[Block], results[Block];
    auto source = [&](const double* AArray, double* ABuffer, double ACell, std::size_t AStart, std::size_t ACountHere,
                      std::size_t APadded) -> const double* {
      if (AArray && ACountHere == APadded) return AArray + AStart;
      for (std::size_t i = 0; i < APadded; ++i) ABuffer[i] = AArray ? AArray[AStart + std::min(i, ACountHere - 1)] : ACell;
      return ABuffer;
    };
    for (std::size_t start = 0; start < ACount; start += Block) {
      std::size_t count = std::min(Block, ACount - start);
      std::size_t padded = (count + lanes - 1) / lanes * lanes;
      const double* x = source(AX, xs, _x, start, count, padded);
      const double* y = source(AY, ys, _y, start, count, padded);
      const double* z = source(AZ, zs, _z, start, count, padded);
      double* out = count == padded ? AResults + start : results;
      FBatch(x, y, z, out, padded / lanes);
      if (out == results) std::copy(results, results + count, AResults + start);
    }
    if (AX) _x = AX[ACount - 1];
    if (AY) _y = AY[ACount - 1];
    if (AZ) _z = AZ[ACount - 1];
    return;
  }
#endif
  for (std::size_t i = 0; i < ACount; ++i) {
    if (AX) _x = AX[i];
    if (AY) _y = AY[i];
    if (AZ) _z = AZ[i];
    AResults[i] = Evaluate();
  }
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

bool TQuillEvaluator::PerfMap() noexcept { return PerfMapEnabled(); }

void TQuillEvaluator::SetPerfMap(bool AEnabled) noexcept { EnablePerfMap(AEnabled); }

TCodeModel TQuillEvaluator::DefaultCodeModel() noexcept { return GDefaultCodeModel; }

void TQuillEvaluator::SetDefaultCodeModel(TCodeModel ACodeModel) {
  CheckCodeModel(ACodeModel);
  GDefaultCodeModel = ACodeModel;
}

}  // namespace quill
