// TQuillEvaluator: compiles a formula once into machine code (native code on
// x86-64 and AArch64, the x87 templates on i386) and evaluates it as often as the host
// likes, one double per call.
//
//   TQuillEvaluator evaluator(nullptr);
//   evaluator.SetFormula("sin(x)^2 + y");
//   evaluator.Compile();
//   double v = evaluator.Evaluate2D(0.5, 1.0);
//
// The tokenizer, parser and error routines are methods of this one class,
// sharing its fields, each phase in its subsystem's folder; Build hands the
// command list to the back end, which returns the compiled routine as one
// value (backend/Routine.h) that the evaluator runs without asking how it
// was made.
//
// Threads. Evaluating (Evaluate, Evaluate1D/2D/3D, EvaluateBatch) only reads
// the evaluator: one compiled evaluator may be evaluated on any number of
// threads at once, each getting its own results, and each thread has its own
// x, y and z on x86-64 and AArch64 (quill/Cells.h). What an evaluation keeps on the
// side (an exception a host function raised, which routines are running) is
// kept per thread. Changing the evaluator (SetFormula, Compile, SetCodeModel,
// SetAutoCompile, AddFunc, DeleteFunc, AddVariable, DeleteVariable,
// destruction) needs exclusive access, as a writer under a reader-writer lock:
// no evaluation of it may run meanwhile, on any thread. The host's variable
// cells and host functions are the host's to guard. On other targets x, y and
// z are shared by the process, so evaluations that use them interfere across
// threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quill/Cells.h"
#include "quill/Component.h"
#include "quill/Exceptions.h"
#include "quill/HostFunctions.h"
#include "quill/Language.h"
#include "quill/QuillVersion.h"
#include "quill/Stack.h"
#include "quill/Targets.h"

namespace quill {

// What the evaluator holds inside; the library's own.
class TAbstractFunction;
class TBatchRoutine;
class TCode;
class TCommandList;
class TExtPointer;
enum TOpType : std::uint8_t;
enum TStackItemType : std::uint8_t;
class TFormatArg;
class TLookupTable;
class TLookupTable2;
class TRoutine;
struct TCellAddresses;
struct TCellColumn;
struct THostTarget;
struct TPortableProgram;
struct TRoutineSource;
struct TSavedCells;

// The error kind field; nothing but the formula setter stores it.
enum TError : std::uint8_t { eNo, eMath, eSyntax };

// Kinds of token (codes 4 and 5 are not assigned).
enum TTokenType : std::uint8_t {
  ttNone = 0,         // the character at the read position starts no token
  ttDelimiter = 1,    // a delimiter character, a line break, or the end of the text
  ttNumber = 2,       // a number literal
  ttFunction = 3,     // a built-in function, or a name found in no table (value 0)
  ttVariable = 6,     // a variable: the value is its cell address
  ttName = 7,         // a name being resolved, never seen outside GetToken
  ttExtFunction = 8,  // a host function: the value is the address of its entry's Address field
};

// Values of delimiter tokens.
inline constexpr std::intptr_t tvDelimiter = 1;
inline constexpr std::intptr_t tvLineBreak = 4;
inline constexpr std::intptr_t tvEnd = 5;

// Whether a host function may be called on several threads at once. Only
// batches ask: one whose formula calls a host function that is not
// tsThreadSafe runs on the calling thread alone.
enum TThreadSafety : std::uint8_t { tsCallingThread, tsThreadSafe };

// What a long batch calls on its calling thread between chunks: it stops the
// batch by throwing (see EvaluateBatch).
using TBatchCheck = std::function<void()>;

/// The compiled formula as a function of x, y and z that a host calls
/// itself (TQuillEvaluator::PointFunction): f(x, y, z) is Evaluate3D(x, y, z).
struct TPointFunction {
  TPointEntry Entry;    // called with Context and the point
  const void* Context;
  double operator()(double AX, double AY, double AZ) const { return CallEntry(Entry, Context, AX, AY, AZ); }
};

/// A column of a batch: the variable it binds and its rows.
struct TBatchColumn {
  std::string_view Name;     // a variable's name, case-insensitive like every name
  const double* Values;      // Values[i * Stride] is row i
  std::ptrdiff_t Stride = 1; // in elements; negative strides allowed
};

class TQuillEvaluator : public TComponent {
public:
  // The deepest nesting of parentheses, signs, calls and powers a formula may
  // have; deeper formulas are formula errors, not native stack overflows. A
  // level costs the parser about 350 bytes of stack (about 1.9 KiB with
  // AddressSanitizer). Where the thread's stack would keep less than
  // StackReserve for the rest of the compile, the formula is refused at a
  // lower level, so a compile holds on a small thread stack too.
  static constexpr int MaxNesting = 5000;
  static constexpr std::size_t StackReserve = 64 * 1024;
  // The most stack a routine may use itself: nesting within MaxNesting can
  // still keep many values waiting (host functions of 255 arguments inside
  // one another), and a formula whose routine would need more is a formula
  // error. Every evaluation first checks, in one comparison, that the thread
  // has the routine's own need plus EvaluationReserve left, for the functions
  // the routine calls, and raises Exception instead of running if it has not.
  static constexpr std::size_t MaxRoutineStack = quill::MaxRoutineStack;
  static constexpr std::size_t EvaluationReserve = quill::EvaluationReserve;
  // The longest formula text that compiles. Positions in the text are 32-bit
  // and the read position may stand two past the last character (after a
  // final line break), so a longer text is a formula error, never read in part.
  static constexpr std::size_t MaxFormulaLength = 2147483645;

  explicit TQuillEvaluator(TComponent* AOwner = nullptr);
  ~TQuillEvaluator() override;

  /// The formula text. Assigning it drops the compiled state (Compiled()
  /// becomes false; evaluations run the routine compiled before until the
  /// next Compile); with AutoCompile it compiles at once and, if that fails,
  /// restores the previous text and rethrows.
  const std::string& Formula() const noexcept { return FFormula; }
  void SetFormula(const std::string& AFormula) { FSetFormula(AFormula); }
  /// Whether assigning Formula compiles at once.
  bool AutoCompile() const noexcept { return FAutoCompile; }
  void SetAutoCompile(bool AAutoCompile) noexcept { FAutoCompile = AAutoCompile; }

  /// Translates and builds the formula, unless it is compiled already.
  /// Raises ESyntaxError for formula errors, Exception for code generation.
  void Compile();
  /// Runs the compiled routine. Raises Exception when there is no routine or
  /// the calling thread has too little stack left for it (see MaxRoutineStack;
  /// the native model's routines that call nothing and keep no frame need
  /// none, and run without the check),
  /// and rethrows an exception that a registered C++ callable raised.
  /// Evaluate1D, 2D and 3D store their arguments in this thread's cells of x,
  /// y and z first, and the cells keep them afterwards. An evaluation nested
  /// in a host function (of this evaluator or another) puts the cells back as
  /// it found them when it returns, so the formula that called the host
  /// function goes on with its own point.
  double Evaluate() {
    if (FHostEntry) return CallEntry(FHostEntry, this, _x, _y, _z);
    if (!IsDirect()) return EvaluateSlow(0, _x, _y, _z);
    return CallEntry(FDirect, FContext, _x, _y, _z);
  }
  double Evaluate1D(double AX) {
    if (FHostEntry) return CallEntry(FHostEntry, this, AX, _y, _z);
    if (!IsDirect()) return EvaluateSlow(1, AX, _y, _z);
    _x = AX;
    return CallEntry(FDirect, FContext, AX, _y, _z);
  }
  double Evaluate2D(double AX, double AY) {
    if (FHostEntry) return CallEntry(FHostEntry, this, AX, AY, _z);
    if (!IsDirect()) return EvaluateSlow(2, AX, AY, _z);
    _x = AX;
    _y = AY;
    return CallEntry(FDirect, FContext, AX, AY, _z);
  }
  double Evaluate3D(double AX, double AY, double AZ) {
    if (FHostEntry) return CallEntry(FHostEntry, this, AX, AY, AZ);
    if (!IsDirect()) return EvaluateSlow(3, AX, AY, AZ);
    _x = AX;
    _y = AY;
    _z = AZ;
    return CallEntry(FDirect, FContext, AX, AY, AZ);
  }

  /// The compiled formula as a function the host calls itself, with no call
  /// of the evaluator around it: PointFunction()(x, y, z) is Evaluate3D(x, y,
  /// z), with the same result, the same cells afterwards and the same
  /// exceptions, and may be called on any thread as Evaluate3D may. It stays
  /// valid until the evaluator next changes (see Threads above) and must not
  /// be called after that. In the native model (x86-64, AArch64) a routine that calls
  /// no host function is its own entry, and Evaluate3D's too: it checks the
  /// thread's stack and whether it runs inside a host function, stores the
  /// point in the thread's cells and computes, and leaves the rest to the
  /// evaluator where a check fails. Elsewhere the function calls Evaluate3D.
  /// Before a Compile it raises Exception as Evaluate3D does.
  TPointFunction PointFunction() noexcept {
    return FHostEntry ? TPointFunction{FHostEntry, this} : TPointFunction{&EvaluatePoint, this};
  }

  /// Whether a routine of this evaluator runs on the calling thread, below the
  /// caller: true inside the host functions it calls.
  bool Evaluating() { return RoutineRunning(); }

  /// Evaluates the formula at ACount points: x from AX[i], y from AY[i] and z
  /// from AZ[i] (a null array takes the value in the calling thread's cell),
  /// into AResults[i]. Afterwards the cells hold the last point's values, as
  /// after Evaluate3D (unless the batch is nested in a host function).
  /// In the x87 and portable models the results are those of Evaluate3D
  /// (the portable model runs blocks of points through its program, and
  /// formulas that call host functions point by point). In the native
  /// model on x86-64 the vector code takes sin, cos, tan, their inverses, exp
  /// and the logarithms from glibc's vector math library (libmvec), whose
  /// results may differ from the scalar functions' by up to 4 units in the
  /// last place (on AArch64 it calls the scalar functions lane by lane);
  /// arithmetic, sqrt, abs and host functions give the per-point results.
  /// The results do not depend on the number of threads, bit for bit.
  void EvaluateBatch(const double* AX, const double* AY, const double* AZ, double* AResults, std::size_t ACount) {
    EvaluateBatch(AX, AY, AZ, AResults, ACount, BatchThreads());
  }
  /// The same with AThreads instead of BatchThreads(). ACheck, when given, is
  /// called on the calling thread before each chunk but the first (every
  /// BatchChunk points); an exception it throws stops the batch: chunks not
  /// started are not run, and the exception reaches the caller, with AResults
  /// written in part. A host uses it to stop a long batch when its user asks.
  void EvaluateBatch(const double* AX, const double* AY, const double* AZ, double* AResults, std::size_t ACount,
                     unsigned AThreads, const TBatchCheck& ACheck = nullptr);
  /// Evaluates the formula at ACount rows into AResults[i]: each column binds
  /// a variable of the evaluator (x, y, z or a host variable) to its rows, and
  /// row i is evaluated as Evaluate would with each bound variable's cell
  /// holding that row's value; a variable no column binds keeps its cell's
  /// value for the whole batch. The results are those EvaluateBatch gives
  /// above, on any number of threads. Afterwards every cell holds what it
  /// held before. A name that is no variable of the evaluator, a variable
  /// bound twice, a null Values or AResults with ACount > 0, or a count whose
  /// addressing would overflow raise Exception before anything is evaluated or
  /// written. Threads as in EvaluateBatch above, except that a formula that
  /// calls host functions and binds a host variable runs on the calling
  /// thread (its cell is the process's, set row by row).
  void EvaluateBatch(std::span<const TBatchColumn> AColumns, double* AResults, std::size_t ACount) {
    EvaluateBatch(AColumns, AResults, ACount, BatchThreads());
  }
  void EvaluateBatch(std::span<const TBatchColumn> AColumns, double* AResults, std::size_t ACount, unsigned AThreads);

  /// How many threads EvaluateBatch may use: 1, the default, is the calling
  /// thread alone; 0 is one per hardware thread. Any count is accepted: more
  /// than the hardware threads oneTBB may use, or than the chunks of a batch,
  /// counts as that many. A batch is split into chunks of BatchChunk points;
  /// the first runs on the calling thread, and where the rest would take
  /// less than a fraction of a millisecond, or the formula calls a host
  /// function not added as tsThreadSafe, the rest does too. Otherwise oneTBB
  /// runs it in an arena of that many threads (the calling thread among
  /// them), kept from one batch to the next; a batch nested in a host
  /// function called on a thread of an arena runs in that arena. An
  /// exception in any chunk stops the batch and reaches the caller; the
  /// results of the other chunks are then unspecified. On i386 and AArch64
  /// every batch runs on the calling thread. Setting it is safe while other
  /// threads evaluate: batches started afterwards use the new count.
  unsigned BatchThreads() const noexcept { return FBatchThreads.load(std::memory_order_relaxed); }
  void SetBatchThreads(unsigned AThreads) noexcept { FBatchThreads.store(AThreads, std::memory_order_relaxed); }
  static constexpr std::size_t BatchChunk = 16 * 1024;

  /// The code model of the next Compile. Changing it drops the compiled state
  /// as assigning Formula does: Compiled() becomes false and the next Compile
  /// builds the routine in the new model; until then evaluations run the
  /// routine compiled before.
  /// cmNative exists on x86-64 and AArch64 only, cmX87 on i386 and x86-64 only:
  /// elsewhere setting them raises Exception. cmPortable exists everywhere.
  TCodeModel CodeModel() const noexcept { return FCodeModel; }
  void SetCodeModel(TCodeModel ACodeModel);
  /// The code model that new evaluators start with unless changed: cmNative
  /// on x86-64 and AArch64, cmX87 on i386, cmPortable elsewhere.
  static TCodeModel DefaultCodeModel() noexcept;
  static void SetDefaultCodeModel(TCodeModel ACodeModel);

  /// The language level of the next Compile: lgStandard (the default) or
  /// lgExtended, which adds comparisons, && || !, c ? a : b and if(c, a, b),
  /// min, max, clip, %, **, numbers such as .5, and the names of NumPy and C
  /// (tan, log, atan2, floor...). Host functions and variables come before
  /// the extended names. Changing it drops the compiled state as
  /// SetCodeModel does. Every code model compiles both levels.
  TLanguage Language() const noexcept { return FLanguage; }
  void SetLanguage(TLanguage ALanguage);
  /// A hint beside the last formula error, empty when there is none: for an
  /// unknown name close to a known one ("did you mean tg?").
  const std::string& ErrorHint() const noexcept;

  /// Whether each routine compiled from now on is appended to
  /// /tmp/perf-<pid>.map as "quill:" and the formula's first 40 characters,
  /// so that perf names it. On from the start with QUILL_PERF_MAP=1.
  static bool PerfMap() noexcept;
  static void SetPerfMap(bool AEnabled) noexcept;

  /// Registers a host function with the target's host convention (i386:
  /// arguments in formula order on the stack, removed by the callee, result in
  /// ST0; elsewhere: the C convention of double f(double, ...)).
  /// ASafety: whether the function may be called on several threads at once
  /// (see BatchThreads).
  ///
  /// While the routine calls it, a host function may read and write any cell,
  /// evaluate this evaluator again or any other, assign Formula without
  /// compiling it, add functions and variables, delete those the routine does
  /// not call, and destroy this evaluator: the routine then runs to its end on
  /// the code and host functions it had, and the evaluation returns its value
  /// (a batch ends with that point) without touching the evaluator again.
  /// Compile, assigning Formula with AutoCompile, and DeleteFunc of a function
  /// the routine calls raise Exception while the routine runs. (All this on
  /// the thread that runs the routine: no other thread may change an
  /// evaluator while it is evaluated.) A C++ callable reports a failure by
  /// throwing: the evaluation rethrows it once the routine has returned. A raw
  /// function must not throw, but may leave by longjmp to a point of the host
  /// outside the evaluation, which is then abandoned; the evaluator is usable
  /// again as soon as the routine is off the stack. The stack left to a host
  /// function is EvaluationReserve, less what the functions between take.
  void AddFunc(const std::string& AName, void* AAddress, std::uint8_t AParamCount,
               TThreadSafety ASafety = tsCallingThread);
  /// Registers a C++ function or lambda taking doubles and returning a double;
  /// what it may do while the routine calls it is said above. It must not
  /// leave by longjmp: its own objects would not be destroyed.
  template <class TCallable>
  void AddFunc(const std::string& AName, TCallable&& ACallable, TThreadSafety ASafety = tsCallingThread);
  /// Frees the host function of that name; returns its former index or -1.
  int DeleteFunc(const std::string& AName);
  /// Binds a name to a double cell that the host owns.
  void AddVariable(const std::string& AName, double* AAddress);
  /// Frees the variable of that name; returns its former index or -1.
  int DeleteVariable(const std::string& AName);
  /// Whether AText reads as exactly one name in a formula: a letter, then
  /// anything up to the end but a blank, an operator, a comma or a
  /// parenthesis. AddFunc and AddVariable accept other names too, which no
  /// formula can use.
  static bool IsName(std::string_view AText) noexcept;

  /// Compile and error state, read-only.
  bool Compiled() const noexcept { return FCompiled; }
  bool HasError() const noexcept { return FError; }
  const std::string& ErrorMessage() const noexcept;
  TError ErrorType() const noexcept { return FErrorType; }
  /// 1-based position in Formula of the token where the last formula error was
  /// found (one past the end for the end of the text); 0 when there is none.
  int ErrorPosition() const noexcept { return FErrorPosition; }

  /// What the evaluator holds, read-only; their types are the library's own.
  /// The built-in tables are the process's, shared by every evaluator, and so
  /// are ExtFunctions and Variables until the host first adds or deletes a
  /// name (the variables x, y and z; no host function): nothing in them may be
  /// changed.
  const TCommandList& Commands() const noexcept;
  const TCode& Code() const noexcept;
  /// The compiled routine as an assembler listing, one instruction per line:
  /// offset, bytes in hex, instruction (the portable model: its program).
  /// Raises Exception unless the formula is compiled (in the current model).
  std::string Listing() const;
  /// The portable model's program; null unless the routine is one.
  const TPortableProgram* Program() const noexcept;
  const TLookupTable2& IntFunctions() const noexcept;
  const TLookupTable& ExtFunctions() const noexcept;
  const TLookupTable& Variables() const noexcept;

  const char* ClassName() const noexcept override { return "TQuillEvaluator"; }
  std::vector<TPublishedProperty> PublishedProperties() override;
  static const TComponentClass ComponentClass;  // for the class registry

private:
  friend struct TEvaluatorInternals;  // white-box access for the tests
  friend class TNestingGuard;

  void FSetFormula(const std::string& AFormula);
  // Registry
  void CreateRegistry();
  void FreeRegistry() noexcept;
  void CheckNameIsNew(const std::string& AName) const;
  TLookupTable& OwnExtFunctions();  // the evaluator's own tables, made on first use
  TLookupTable& OwnVariables();
  void AddFuncEntry(std::unique_ptr<TExtPointer> AEntry, TThreadSafety ASafety);
  void AddClosure(const std::string& AName, std::unique_ptr<THostClosure> AClosure, std::uint8_t AParamCount,
                  TThreadSafety ASafety);
  // Tokenizer
  void GetToken();
  static std::size_t NumberLength(const char* AStart) noexcept;
  void PutBack();
  std::int32_t LookUp(std::string_view AName);
  void ResolveName();
  static bool IsDelim(char AChar) noexcept;
  static bool IsWhite(char AChar) noexcept;
  static bool IsDigit(char AChar) noexcept;
  static bool IsAlpha(char AChar) noexcept;
  // Parser
  void Translate();
  void Level1();
  void Level2();
  void Level3();
  void Level4();
  void Level5();
  void Level6();
  void Primitive();
  double NumberValue();
  void LevelFunction();
  void Arith(char AOperator);
  void Unary(char ASign);
  void CheckForToken(std::string_view AExpected);
  // The extended level's parser (frontend/Parser.cpp) and tokenizer
  bool IsExtended() const noexcept { return FLanguage == lgExtended; }
  bool IsToken(std::string_view AText) const noexcept;
  // The operation among AFirst ... ALast whose text the current token is; otNone.
  TOpType OperatorToken(TOpType AFirst, TOpType ALast) const noexcept;
  void LevelCondition();
  void LevelOr();
  void LevelAnd();
  void LevelCompare();
  void LevelRelation();
  void ExtendedCall();
  std::string HintFor(const std::string& AName) const;
  [[noreturn]] void NestingTooDeep(int ADeepestLevel);
  [[noreturn]] void FormulaTooLong();
  // Errors
  [[noreturn]] void SError(std::uint8_t AKind);
  [[noreturn]] void SError(std::uint8_t AKind, std::initializer_list<TFormatArg> AArgs);
  [[noreturn]] void SErrorAt(std::int32_t APosition, std::uint8_t AKind, std::initializer_list<TFormatArg> AArgs);
  [[noreturn]] void Error(const std::string& AMessage);
  void AppendCommand(TStackItemType AItemType, double AValue, TOpType AOpType, std::intptr_t AOperand,
                     std::uint8_t AParamCount);
  // Code generator (evaluator/Build.cpp)
  void Build();
  std::vector<THostTarget> HostTargets() const;
  TRoutineSource Source(const std::vector<THostTarget>& AHosts, const TCellAddresses& ACells) const;
  void DropRoutine() noexcept;
  // An evaluation of a routine that calls host functions, as the thread that
  // runs it sees it (evaluator/Runs.cpp).
  struct TRun;
  // The thread's such evaluations, the innermost last: those nested in host
  // functions stack up.
  static std::vector<TRun>& ThreadRuns() noexcept;
  // Their number, read by the fast path. It may count evaluations that a
  // longjmp has abandoned, until PopAbandonedRuns finds them gone.
  static thread_local constinit std::size_t FRunDepth QUILL_INITIAL_EXEC;

  // The fast path: a routine that calls no host function, on a thread that
  // is not inside a host function (so nothing to put back afterwards) and
  // surely has the stack the routine needs.
  bool IsDirect() const noexcept {
    return FDirect && FRunDepth == 0 && (FStackNeed == 0 || StackSurelyHolds(FStackNeed));
  }
  // Any other evaluation: checks that there is a routine and stack for it,
  // stores AX, AY, AZ in the first AStored cells, runs the routine, puts the
  // cells back if nested, and rethrows what a host callable raised.
  double EvaluateSlow(int AStored, double AX, double AY, double AZ);
  // The entries of PointFunction with the evaluator as context: through
  // Evaluate3D, and the fallback of the routine's entry for hosts (the
  // guard's), which has found the fast path closed.
  static double EvaluatePoint(const void* AEvaluator, double AX, double AY, double AZ);
  static double EvaluateFallback(const void* AEvaluator, double AX, double AY, double AZ);
  // Runs the routine with the cells' values AX, AY, AZ (also the point path
  // of a batch), once InsideRoutine has popped the
  // thread's abandoned evaluations. A host function may destroy the
  // evaluator: ASurvived tells whether it is still there afterwards.
  double Run(double AX, double AY, double AZ, bool& ASurvived);
  double RunCallingHost(double AX, double AY, double AZ, bool& ASurvived);
  static void PopRun() noexcept;
  static void PopAbandonedRuns() noexcept;
  static bool InsideRoutine() noexcept;
  bool RoutineRunning() noexcept;
  void LeaveToRunningRoutine() noexcept;
  void CheckNotEvaluating();
  static void CheckStackHolds(std::size_t ABytes);
  // Batches
  std::vector<TCellColumn> BindColumns(std::span<const TBatchColumn> AColumns, const double* AResults,
                                       std::size_t ACount) const;
  bool RunBatch(std::span<const TCellColumn> AColumns, double* AResults, std::size_t ACount, unsigned AThreads,
                const TBatchCheck& ACheck);
  void EvaluateChunk(std::span<const TCellColumn> AColumns, double* AResults, std::size_t AStart, std::size_t AEnd,
                     const TSavedCells& ACells, bool APruned, bool& ASurvived);
  bool RunsInParallel(std::size_t ACount, unsigned AThreads, bool ASharedCells) const noexcept;
  // A name already resolved in the formula being translated. The tables
  // cannot change while a formula is translated (no host code runs), so the
  // same name, in any letter case, resolves the same way again.
  struct TResolvedName {
    std::string_view Name;              // as first written, in the formula text; empty: a free slot
    TTokenType TokenType = ttNone;      // what ResolveName made of it
    std::intptr_t TokenValue = 0;
    TAbstractFunction* Item = nullptr;  // the entry of a function name, else null; not owned
  };
  // Takes the token's kind and value from ASlot if it holds the name in FToken.
  bool TakeResolved(const TResolvedName& ASlot) noexcept;

  // Text of the current token: a view of FFormula (the line break's of a
  // literal), so that it is emptied whenever FFormula is assigned.
  std::string_view FToken;
  std::int32_t FPos = 0;                   // 1-based index of the next unread character
  bool FError = false;                     // a formula error has been recorded
  TTokenType FTokenType = ttNone;          // kind of the current token
  TError FErrorType = eNo;                 // reset by each assignment of Formula
  TLanguage FLanguage = lgStandard;        // the language of the next Compile
  std::intptr_t FTokenValue = 0;           // payload of the current token
  TAbstractFunction* FTokenItem = nullptr; // entry of the last function name; not owned
  std::string FFormula;                    // the formula text
  std::unique_ptr<TCommandList> FCommands; // the postfix program of the formula
  // The host's functions and the variables: null until the host first adds or
  // deletes one, the process's shared tables (none; x, y and z) standing in.
  std::unique_ptr<TLookupTable> FExtFunctions;
  std::unique_ptr<TLookupTable> FVariables;
  const TLookupTable2* FIntFunctions = nullptr;  // built-in functions, shared by every evaluator
  bool FCompiled = false;                  // translated and built since the last assignment
  bool FAutoCompile = false;               // compile on assignment
  TCodeModel FCodeModel;                   // how Build writes the routine
  bool FTokenPutBack = false;              // PutBack stepped back over the current token: GetToken takes it again
  std::int32_t FErrorPosition = 0;         // where the last formula error was found
  int FNesting = 0;                        // current depth of the parser's recursion
  std::atomic<unsigned> FBatchThreads = 1; // threads a batch may use; 0: one per hardware thread
  std::unique_ptr<TRoutine> FRoutine;      // the compiled formula; not Runnable when there is none to run
  std::unique_ptr<TBatchRoutine> FBatch;   // how a batch of it runs
  // What the fast path reads of FRoutine: its direct entry (null when it has
  // none or there is no routine), the entry's context, the stack it needs.
  TPointEntry FDirect = nullptr;
  const void* FContext = nullptr;
  std::size_t FStackNeed = 0;
  // The routine's entry for hosts, when it has one: it takes this evaluator
  // as context, checks what IsDirect checks, and stores the point itself.
  TPointEntry FHostEntry = nullptr;
  // Names resolved in this translation, by a hash of the name: ResolvedSlots
  // slots on Translate's stack while it runs, null otherwise.
  static constexpr std::size_t ResolvedSlots = 64;
  TResolvedName* FResolved = nullptr;
  std::size_t FMaxFormulaLength = MaxFormulaLength;  // lowered by the tests only, to try the limit on short texts
  // The last formula error's message and the hint beside it (empty: none);
  // null while there is none, so that an evaluator without one keeps no room
  // for them.
  struct TErrorTexts {
    std::string Message;
    std::string Hint;
  };
  std::unique_ptr<TErrorTexts> FErrorTexts;
  TErrorTexts& ErrorTexts();  // made on first use
  const TLookupTable2* FExtendedFunctions = nullptr;  // the extended level's built-ins and aliases, shared
};

template <class TCallable>
void TQuillEvaluator::AddFunc(const std::string& AName, TCallable&& ACallable, TThreadSafety ASafety) {
  using TFunction = std::decay_t<TCallable>;
  using TTraits = TCallableTraits<std::conditional_t<std::is_function_v<std::remove_reference_t<TCallable>>,
                                                     std::remove_reference_t<TCallable>, TFunction>>;
  static_assert(TTraits::TakesDoubles, "a host function takes doubles and returns a double");
  static_assert(TTraits::Arity <= 255, "a host function takes at most 255 arguments");
  CheckNameIsNew(AName);
  AddClosure(AName, std::make_unique<TClosureOf<TFunction, TTraits::Arity>>(std::forward<TCallable>(ACallable)),
             TTraits::Arity, ASafety);
}

}  // namespace quill
