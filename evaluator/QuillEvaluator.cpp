// The evaluator component: construction, the formula setter, Compile and the
// evaluation entry points.
#include "quill/QuillEvaluator.h"
#include "symbols/CommandList.h"

#include "backend/PerfMap.h"
#include "symbols/Cells.h"
#include "backend/Routine.h"
#include "symbols/LookupTables.h"

namespace quill {

// What a host gets unless it asks: on x86-64 and AArch64 the native model,
// which is faster and computes what the formula written in C++ computes; on
// i386 the x87 templates, the only code that target generates; elsewhere the
// portable model.
constinit static TCodeModel GDefaultCodeModel = TargetCodeModel();

static TComponent* CreateEvaluator(TComponent* AOwner) { return new TQuillEvaluator(AOwner); }
const TComponentClass TQuillEvaluator::ComponentClass = {"TQuillEvaluator", &CreateEvaluator};

TQuillEvaluator::TQuillEvaluator(TComponent* AOwner) : TComponent(AOwner), FCodeModel(GDefaultCodeModel) {
  FCompiled = false;
  FCommands = std::make_unique<TCommandList>();
  FRoutine = std::make_unique<TRoutine>();
  FBatch = std::make_unique<TBatchRoutine>();
  CreateRegistry();
}

// Destroyed from one of its own host functions, the evaluator leaves its code
// and its host functions to the evaluation running them. Otherwise the code
// first, then the command list, then the tables.
TQuillEvaluator::~TQuillEvaluator() {
  LeaveToRunningRoutine();
  FRoutine.reset();
  FBatch.reset();
  FCommands.reset();
  FreeRegistry();
}

const TCommandList& TQuillEvaluator::Commands() const noexcept { return *FCommands; }
const TCode& TQuillEvaluator::Code() const noexcept { return FRoutine->Code(); }
const TPortableProgram* TQuillEvaluator::Program() const noexcept { return FRoutine->Program(); }
const TLookupTable2& TQuillEvaluator::IntFunctions() const noexcept { return *FIntFunctions; }

static const std::string GNoText;

const std::string& TQuillEvaluator::ErrorMessage() const noexcept {
  return FErrorTexts ? FErrorTexts->Message : GNoText;
}

const std::string& TQuillEvaluator::ErrorHint() const noexcept { return FErrorTexts ? FErrorTexts->Hint : GNoText; }

TQuillEvaluator::TErrorTexts& TQuillEvaluator::ErrorTexts() {
  if (!FErrorTexts) FErrorTexts = std::make_unique<TErrorTexts>();
  return *FErrorTexts;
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
  FBatch->Keep(FCommands);  // the routine still runs: its batch routine may still be written from the list
  FCommands->FreeAll();
  std::string previous;  // kept only to be restored should the compile on assignment fail
  if (FAutoCompile) previous = FFormula;
  FToken = {};
  FFormula = AFormula;
  FPos = 1;
  FTokenPutBack = false;
  FError = false;
  FErrorType = eNo;
  FErrorPosition = 0;
  FErrorTexts.reset();
  FCompiled = false;
  if (!FAutoCompile) return;
  try {
    Compile();
  } catch (...) {
    FToken = {};
    FFormula = std::move(previous);
    throw;
  }
}

// A Compile after a failed one reads the text again from its first character,
// into an empty command list.
void TQuillEvaluator::Compile() {
  if (FCompiled) return;
  FBatch->Keep(FCommands);
  FCommands->FreeAll();
  FPos = 1;
  Translate();
  Build();
  FCompiled = true;
}

// The models the target has: x87 on i386 and x86-64, native on x86-64 and
// AArch64, portable everywhere.
static void CheckCodeModel(TCodeModel ACodeModel) {
  if (ACodeModel > cmPortable) throw Exception("There is no such code model");
  if (HasCodeModel(ACodeModel)) return;
  throw Exception(ACodeModel == cmNative ? "The native code model exists on x86-64 and AArch64 only"
                                         : "The x87 code model exists on i386 and x86-64 only");
}

void TQuillEvaluator::SetCodeModel(TCodeModel ACodeModel) {
  CheckCodeModel(ACodeModel);
  if (ACodeModel == FCodeModel) return;
  FCodeModel = ACodeModel;
  FCompiled = false;
}

void TQuillEvaluator::SetLanguage(TLanguage ALanguage) {
  if (ALanguage != lgStandard && ALanguage != lgExtended) throw Exception("Unknown language level");
  if (ALanguage == FLanguage) return;
  FLanguage = ALanguage;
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
