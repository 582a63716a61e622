// The registry of names: the built-in functions, the variables x, y
// and z, and the functions and variables a host adds and deletes.
#include "quill/QuillEvaluator.h"
#include "backend/Routine.h"
#include "quill/Messages.h"
#include "rtl/Format.h"
#include "symbols/LookupTables.h"
#include "symbols/Builtins.h"

#include <algorithm>
#include <atomic>

namespace quill {

// Appends an entry that the table owns from then on.
static void AppendEntry(TLookupTableBase& ATable, std::unique_ptr<TLookupItem> AEntry) {
  ATable.Add(AEntry.get());
  AEntry.release();
}

// The built-in functions in row order, the extended level's names, and the
// tables an evaluator reads until its host adds or deletes a name (the
// variables x, y and z, no host function): one table each for every evaluator
// of the process, which none of them changes, so that an evaluator costs no
// copy of them and any thread may read them. They are made as the library
// starts, before any static constructor of a host at the default priority,
// and freed after every static destructor, so that nothing of them stays
// behind when the module is unloaded; an evaluator that asks for one later,
// from a destructor function, gets it made anew.
namespace {
constinit std::atomic<const TLookupTable2*> GBuiltinTable = nullptr;
constinit std::atomic<const TLookupTable2*> GExtendedTable = nullptr;
constinit std::atomic<const TLookupTable*> GCellVariablesTable = nullptr;
constinit std::atomic<const TLookupTable*> GNoFunctionsTable = nullptr;

template <class TTable, class TFill>
const TTable& SharedTable(std::atomic<const TTable*>& ATable, TFill AFill) {
  if (const TTable* table = ATable.load(std::memory_order_acquire)) return *table;
  auto made = std::make_unique<TTable>();
  AFill(*made);
  const TTable* first = nullptr;  // another thread may have made one meanwhile: the first stays
  if (ATable.compare_exchange_strong(first, made.get(), std::memory_order_acq_rel)) return *made.release();
  return *first;
}

const TLookupTable2& BuiltinFunctions() {
  return SharedTable(GBuiltinTable, [](TLookupTable2& ATable) {
    for (const TBuiltin& builtin : Builtins)
      AppendEntry(ATable, std::make_unique<TIntFunction>(builtin.Name, builtin.Code, builtin.ParamCount));
  });
}

// Looked up after the host's names, so that a host function or variable of
// the same name keeps its meaning at that level.
const TLookupTable2& ExtendedFunctions() {
  return SharedTable(GExtendedTable, [](TLookupTable2& ATable) {
    for (const TBuiltinAlias& alias : BuiltinAliases)
      AppendEntry(ATable, std::make_unique<TIntFunction>(alias.Name, alias.Code, FindBuiltin(alias.Code)->ParamCount));
    for (const TBuiltin& builtin : ExtendedBuiltins)
      AppendEntry(ATable, std::make_unique<TIntFunction>(builtin.Name, builtin.Code, builtin.ParamCount));
  });
}

// The entries of x, y and z, in that order, appended to ATable. Each names the
// cell of the thread that evaluates; its Address is the cell of the thread
// that made it.
void AppendCellVariables(TLookupTable& ATable) {
  double* const cells[3] = {&_x, &_y, &_z};
  const char* const names[3] = {"X", "Y", "Z"};
  for (std::int8_t i = 0; i < 3; ++i) {
    auto entry = std::make_unique<TExtPointer>(names[i], cells[i], 0);
    entry->ThreadCell = i;
    AppendEntry(ATable, std::move(entry));
  }
}

const TLookupTable& CellVariables() { return SharedTable(GCellVariablesTable, AppendCellVariables); }
const TLookupTable& NoFunctions() { return SharedTable(GNoFunctionsTable, [](TLookupTable&) {}); }

struct TBuiltinTablesLifetime {
  TBuiltinTablesLifetime() {
    BuiltinFunctions();
    ExtendedFunctions();
    CellVariables();
    NoFunctions();
  }
  ~TBuiltinTablesLifetime() {
    delete GBuiltinTable.exchange(nullptr, std::memory_order_acq_rel);
    delete GExtendedTable.exchange(nullptr, std::memory_order_acq_rel);
    delete GCellVariablesTable.exchange(nullptr, std::memory_order_acq_rel);
    delete GNoFunctionsTable.exchange(nullptr, std::memory_order_acq_rel);
  }
};
[[gnu::init_priority(101)]] TBuiltinTablesLifetime GBuiltinTablesLifetime;
}  // namespace

// An evaluator starts with the shared tables alone; tables of its own come
// with the first name its host adds or deletes.
void TQuillEvaluator::CreateRegistry() {
  FIntFunctions = &BuiltinFunctions();
  FExtendedFunctions = &ExtendedFunctions();
}

void TQuillEvaluator::FreeRegistry() noexcept {
  FExtFunctions.reset();
  FVariables.reset();
}

const TLookupTable& TQuillEvaluator::ExtFunctions() const noexcept {
  return FExtFunctions ? *FExtFunctions : NoFunctions();
}

const TLookupTable& TQuillEvaluator::Variables() const noexcept { return FVariables ? *FVariables : CellVariables(); }

TLookupTable& TQuillEvaluator::OwnExtFunctions() {
  if (!FExtFunctions) FExtFunctions = std::make_unique<TLookupTable>();
  return *FExtFunctions;
}

// The evaluator's own x, y and z, made on this thread, in place of the shared ones.
TLookupTable& TQuillEvaluator::OwnVariables() {
  if (!FVariables) {
    auto variables = std::make_unique<TLookupTable>();
    AppendCellVariables(*variables);
    FVariables = std::move(variables);
  }
  return *FVariables;
}

// All three lookups come before any test; case and the Active flag are ignored.
void TQuillEvaluator::CheckNameIsNew(const std::string& AName) const {
  TLookupItem* extFunction = ExtFunctions().FindItem(AName);
  TLookupItem* intFunction = FIntFunctions->FindItem(AName);
  TLookupItem* variable = Variables().FindItem(AName);
  if (extFunction) throw Exception(Format(ErrExtFuncExist, {AName}));
  if (intFunction) throw Exception(Format(ErrIntFuncExist, {AName}));
  if (variable) throw Exception(Format(ErrVariableExist, {AName}));
}

// Generated code reads a variable's cell and calls a host function at the
// address its entry holds, without a test: a null address would fault only
// there, at evaluation, so registration refuses it.
static void CheckAddress(const std::string& AName, const void* AAddress) {
  if (!AAddress) throw Exception(Format("\"%s\" has no address", {AName}));
}

void TQuillEvaluator::AddFuncEntry(std::unique_ptr<TExtPointer> AEntry, TThreadSafety ASafety) {
  AEntry->ThreadSafe = ASafety == tsThreadSafe;
  AppendEntry(OwnExtFunctions(), std::move(AEntry));
}

void TQuillEvaluator::AddClosure(const std::string& AName, std::unique_ptr<THostClosure> AClosure,
                                 std::uint8_t AParamCount, TThreadSafety ASafety) {
  AddFuncEntry(std::make_unique<TExtClosure>(AnsiUpperCase(AName), std::move(AClosure), AParamCount), ASafety);
}

void TQuillEvaluator::AddFunc(const std::string& AName, void* AAddress, std::uint8_t AParamCount,
                              TThreadSafety ASafety) {
  CheckNameIsNew(AName);
  CheckAddress(AName, AAddress);
  AddFuncEntry(std::make_unique<TExtPointer>(AnsiUpperCase(AName), AAddress, AParamCount), ASafety);
}

// The routine calls host functions through their entries' Address fields: when
// it calls the entry about to be freed, the routine goes with it, and the
// formula must be compiled again before it can be evaluated.
int TQuillEvaluator::DeleteFunc(const std::string& AName) {
  if (!FExtFunctions) return -1;
  auto* entry = static_cast<TExtPointer*>(FExtFunctions->FindItem(AName));
  const std::vector<const void*>& calls = FRoutine->HostCalls();
  if (entry && std::find(calls.begin(), calls.end(), &entry->Address) != calls.end()) {
    CheckNotEvaluating();
    DropRoutine();
    FCompiled = false;
  }
  return FExtFunctions->FreeItem(AName);
}

void TQuillEvaluator::AddVariable(const std::string& AName, double* AAddress) {
  CheckNameIsNew(AName);
  CheckAddress(AName, AAddress);
  auto entry = std::make_unique<TExtPointer>(AnsiUpperCase(AName), AAddress, 0);
  AppendEntry(OwnVariables(), std::move(entry));
}

int TQuillEvaluator::DeleteVariable(const std::string& AName) {
  if (!Variables().FindItem(AName)) return -1;
  return OwnVariables().FreeItem(AName);
}

}  // namespace quill
