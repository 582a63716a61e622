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
  FBatchCommands = std::make_unique<TCommandList>();
  CreateRegistry();
}

// A routine that calls the host, as the evaluations running it see it. The
// outermost evaluation records its stack position; every evaluation learns
// from here, after the routine has returned, whether a host function has
// destroyed the evaluator meanwhile, and then touches nothing of it.
struct TQuillEvaluator::TActivation {
  TQuillEvaluator* Evaluator = nullptr;  // null once a host function has destroyed it
  std::uintptr_t StackPointer = 0;       // the base of the outermost evaluation's frame that calls the routine; 0: none
  std::uintptr_t Thread = 0;             // its thread, known by the low end of its stack
  std::uintptr_t CodeBegin = 0;          // the routine's code
  std::uintptr_t CodeEnd = 0;
  // What the routine still runs and calls after its evaluator is gone, freed
  // by the outermost evaluation once the routine has returned.
  std::unique_ptr<TCode> Code;
  std::unique_ptr<TPortableProgram> Program;
  std::unique_ptr<TLookupTable> ExtFunctions;

  // Whether the recorded evaluation may still run below the caller. It
  // cannot when it was on another thread (an evaluator is used by one thread
  // at a time), or when the caller is above it on this thread's stack. (A
  // position off the thread's stack is on a stack the host made itself.)
  bool MayRun() const noexcept {
    if (StackPointer == 0) return false;
    const bool onThisStack = StackContains(StackPointer);  // reads this thread's bounds first
    if (Thread != GStackLowEnd) return false;
    return !onThisStack || quill::StackPointer() < StackPointer;
  }
  // Whether the routine runs: a longjmp out of a host function leaves the
  // recorded evaluation behind, and a caller below its position may then be
  // anywhere; the frames between tell. (A portable program's frames are those
  // of the one function through which it calls the host.)
  bool Runs() const noexcept { return MayRun() && StackReturnsInto(CodeBegin, CodeEnd, StackPointer); }
};

// Destroyed from one of its own host functions, the evaluator leaves its code
// and its host functions to the evaluation running them. Otherwise the code
// first, then the command list, then the tables.
TQuillEvaluator::~TQuillEvaluator() {
  if (RoutineRunning()) {
    FActivation->Code = std::move(FCode);
    FActivation->Program = std::move(FProgram);
    FActivation->ExtFunctions = std::move(FExtFunctions);
    FActivation->Evaluator = nullptr;
    FActivation.release();
  }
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

// The slow path of Evaluate: no routine; a thread whose stack bounds are not
// read yet, or whose stack is too small; or a routine that calls the host,
// which may call back into this evaluator (see CheckNotEvaluating), leave an
// exception behind for Evaluate to rethrow, or throw one through the routine
// (on x86-64, where the routines have unwind information; a record it leaves
// behind is cleared as after a longjmp).
double TQuillEvaluator::EvaluateCallingHost(double AX, double AY, double AZ) {
  if (!FEntry && !FRunProgram) throw Exception("The formula is not compiled: there is no routine to evaluate");
  if (FEntry) CheckStackHolds(FStackNeed);
  if (FDirectEntry) return CallRoutine(FDirectEntry, AX, AY, AZ);
  bool survived = false;
  return RunCallingHost(AX, AY, AZ, survived);
}

// Runs the routine, which calls the host, once. A host function may destroy
// the evaluator: ASurvived tells whether it is still there afterwards.
double TQuillEvaluator::RunCallingHost(double AX, double AY, double AZ, bool& ASurvived) {
  bool outermost = false;
  // This frame's base: every frame the routine's call makes lies below it,
  // whatever the compiler or a sanitizer does with the frames in between.
  TActivation* activation = BeginRun(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)), outermost);
  double result;
  try {
    result = FEntry ? CallRoutine(FEntry, AX, AY, AZ) : RunPortable(*FRunProgram, AX, AY, AZ);
  } catch (...) {  // a host function's exception, through the routine
    EndRun(activation, outermost);
    throw;
  }
  ASurvived = EndRun(activation, outermost);  // the evaluator may be gone from here on
  RethrowPendingHostException();
  return result;
}

// The activation of an evaluation about to run the routine; it is the
// outermost one when no evaluation recorded may still run it. A longjmp out
// of a host function skips EndRun, leaving the record behind for
// RoutineRunning to clear. (No object with a destructor lives here: a longjmp
// may skip this frame.)
TQuillEvaluator::TActivation* TQuillEvaluator::BeginRun(std::uintptr_t AAbove, bool& AOutermost) {
  if (!FActivation) FActivation = std::make_unique<TActivation>();
  TActivation& activation = *FActivation;
  activation.Evaluator = this;
  AOutermost = !activation.MayRun();
  if (AOutermost) {
    activation.StackPointer = AAbove;
    activation.Thread = GStackLowEnd;  // read by the stack check before
    activation.CodeBegin = FEntry ? reinterpret_cast<std::uintptr_t>(FCode->Buffer())
                                  : reinterpret_cast<std::uintptr_t>(&CallPortableHost);
    activation.CodeEnd = FEntry ? activation.CodeBegin + static_cast<std::uintptr_t>(FCode->Size()) : 0;
  }
  return &activation;
}

// Ends an evaluation begun with BeginRun; returns false when a host function
// has destroyed the evaluator meanwhile. Then the last evaluation that runs
// the routine frees what the evaluator left to it: the outermost one, or one
// that finds the routine no longer on the stack, the outermost having been
// left by a longjmp.
bool TQuillEvaluator::EndRun(TActivation* AActivation, bool AOutermost) noexcept {
  if (AActivation->Evaluator) {
    if (AOutermost) AActivation->StackPointer = 0;
    return true;
  }
  if (AOutermost || !AActivation->Runs()) delete AActivation;
  return false;
}

// Whether a routine of this evaluator runs on this thread, below the caller:
// a host function has called in. A record that a longjmp left behind is
// cleared here.
bool TQuillEvaluator::RoutineRunning() {
  if (!FActivation || FActivation->StackPointer == 0) return false;
  if (FActivation->Runs()) return true;
  FActivation->StackPointer = 0;
  return false;
}

// A routine runs only where the thread's stack holds what it uses itself, and
// the reserve for the functions it calls: never beyond the stack's end.
void TQuillEvaluator::CheckStackHolds(std::size_t ABytes) {
  if (StackRemaining() <= ABytes)
    throw Exception(Format("Not enough stack left on this thread to evaluate the formula (it needs %d KiB)",
                           {static_cast<int>((ABytes + 1023) / 1024)}));
}

// A host function called by the routine must not rewrite or release the
// routine that is running it.
void TQuillEvaluator::CheckNotEvaluating() {
  if (RoutineRunning()) throw Exception("The routine cannot be rebuilt or released while it runs");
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
    CheckStackHolds(FBatchStackNeed);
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
  if (FDirectEntry) {
    for (std::size_t i = 0; i < ACount; ++i) {
      if (AX) _x = AX[i];
      if (AY) _y = AY[i];
      if (AZ) _z = AZ[i];
      AResults[i] = Evaluate();
    }
    return;
  }
  // The routine calls the host, which may destroy the evaluator: the batch
  // then ends with the point that did, touching nothing of it.
  CheckStackHolds(FStackNeed);
  for (std::size_t i = 0; i < ACount; ++i) {
    if (AX) _x = AX[i];
    if (AY) _y = AY[i];
    if (AZ) _z = AZ[i];
    bool survived = false;
    AResults[i] = RunCallingHost(_x, _y, _z, survived);
    if (!survived) return;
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
