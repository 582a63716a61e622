// The message texts and the two units' start-up and shut-down: a leaf that
// depends on nothing else of the library, so that every layer may name the
// texts. The counters are plain integers: modules are loaded and unloaded one
// at a time.
#include "frontend/Messages.h"

#include <initializer_list>

namespace quill {

// A host may compile formulas from its own static constructors and
// destructors, and from C constructor and destructor functions, whose order
// against the library's own start-up and shut-down is otherwise unspecified
// when it links the static library. So the texts are constant-initialized
// (empty) before any code runs and never destroyed, and the units start and
// stop at one of the first priorities a program may use: before any
// constructor of the host at the default priority, and after every destructor
// (the C++ destructors of static objects run before all destructor
// functions).
namespace {
union TTextStore {
  constexpr TTextStore() : Texts() {}
  ~TTextStore() {}  // the texts outlive every reader; the last finalization empties them
  struct {
    std::string EmptyExpression;
    std::string SyntaxError;
    std::string InvalidExpression;
    std::string InvalidNumber;
    std::string UnknownFV;
    std::string ExpectedButFound;
    std::string NotEnoughFreeMem;
    std::string TooManyParams;
    std::string ExtFuncExist;
    std::string IntFuncExist;
    std::string VariableExist;
    std::string NestingTooDeep;
    std::string FormulaTooLong;
    std::string StackTooLarge;
  } Texts;
};
[[gnu::init_priority(101)]] constinit TTextStore GTexts;  // before the units start where it cannot be constinit
}  // namespace

constinit std::string& ErrEmptyExpression = GTexts.Texts.EmptyExpression;
constinit std::string& ErrSyntaxError = GTexts.Texts.SyntaxError;
constinit std::string& ErrInvalidExpression = GTexts.Texts.InvalidExpression;
constinit std::string& ErrInvalidNumber = GTexts.Texts.InvalidNumber;
constinit std::string& ErrUnknownFV = GTexts.Texts.UnknownFV;
constinit std::string& ErrExpectedButFound = GTexts.Texts.ExpectedButFound;
constinit std::string& ErrNotEnoughFreeMem = GTexts.Texts.NotEnoughFreeMem;
constinit std::string& ErrTooManyParams = GTexts.Texts.TooManyParams;
constinit std::string& ErrExtFuncExist = GTexts.Texts.ExtFuncExist;
constinit std::string& ErrIntFuncExist = GTexts.Texts.IntFuncExist;
constinit std::string& ErrVariableExist = GTexts.Texts.VariableExist;
constinit std::string& ErrNestingTooDeep = GTexts.Texts.NestingTooDeep;
constinit std::string& ErrFormulaTooLong = GTexts.Texts.FormulaTooLong;
constinit std::string& ErrStackTooLarge = GTexts.Texts.StackTooLarge;

[[gnu::constructor(102)]] static void StartUnits() {
  QEStringsInitialization();
  QuillEvaluatorInitialization();
}

[[gnu::destructor(102)]] static void StopUnits() {
  QuillEvaluatorFinalization();
  QEStringsFinalization();
}

void AssignMessageTexts() {
  ErrEmptyExpression = "Empty expression";
  ErrSyntaxError = "Syntax error";
  ErrInvalidExpression = "Invalid expression";
  ErrInvalidNumber = "Invalid number";
  ErrUnknownFV = "Unknown function or variable \"%s\"";
  ErrExpectedButFound = "\"%s\" expected but \"%s\" found";
  ErrNotEnoughFreeMem = "Not enough free memory to generate the machine code";
  ErrTooManyParams = "Too many parameters. ParamCount must be 5 or less";
  ErrExtFuncExist = "External function \"%s\" already exists";
  ErrIntFuncExist = "Internal function \"%s\" already exists";
  ErrVariableExist = "Variable \"%s\" already exists";
  ErrNestingTooDeep = "Formula nested too deeply (more than %d levels)";
  ErrFormulaTooLong = "Formula too long (more than %d characters)";
  ErrStackTooLarge = "Formula needs too much stack (more than %d KiB)";
}

// Each text gives its memory back: the strings themselves are never
// destroyed, and the module that holds them may be unloaded.
void EmptyMessageTexts() {
  for (std::string* text : {&ErrStackTooLarge, &ErrFormulaTooLong, &ErrNestingTooDeep, &ErrVariableExist, &ErrIntFuncExist,
                            &ErrExtFuncExist, &ErrTooManyParams, &ErrNotEnoughFreeMem, &ErrExpectedButFound,
                            &ErrUnknownFV, &ErrInvalidNumber, &ErrInvalidExpression, &ErrSyntaxError,
                            &ErrEmptyExpression})
    std::string().swap(*text);
}

static int GQEStringsCounter = 0;       // 0 when loaded; -n after n initializations
static int GQuillEvaluatorCounter = 0;

// QEStrings has nothing to set up: its bodies are empty.
void QEStringsInitialization() { --GQEStringsCounter; }
void QEStringsFinalization() { ++GQEStringsCounter; }

void QuillEvaluatorInitialization() {
  if (GQuillEvaluatorCounter-- == 0) AssignMessageTexts();
}

void QuillEvaluatorFinalization() {
  if (++GQuillEvaluatorCounter == 0) EmptyMessageTexts();
}

}  // namespace quill
