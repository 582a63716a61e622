// The message texts, and the two routines through which the parser reports a
// formula error.
#include "frontend/Errors.h"

#include "evaluator/QuillEvaluator.h"
#include "packages/Units.h"
#include "rtl/Format.h"

#include <algorithm>
#include <iterator>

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
}

// Each text gives its memory back: the strings themselves are never
// destroyed, and the module that holds them may be unloaded.
void EmptyMessageTexts() {
  std::string().swap(ErrFormulaTooLong);
  std::string().swap(ErrNestingTooDeep);
  std::string().swap(ErrVariableExist);
  std::string().swap(ErrIntFuncExist);
  std::string().swap(ErrExtFuncExist);
  std::string().swap(ErrTooManyParams);
  std::string().swap(ErrNotEnoughFreeMem);
  std::string().swap(ErrExpectedButFound);
  std::string().swap(ErrUnknownFV);
  std::string().swap(ErrInvalidNumber);
  std::string().swap(ErrInvalidExpression);
  std::string().swap(ErrSyntaxError);
  std::string().swap(ErrEmptyExpression);
}

// The template of each SError kind; kinds outside the table give the empty text.
static const std::string* MessageOfKind(std::uint8_t AKind) {
  static const std::string* const messages[] = {
      &ErrSyntaxError,        // 0
      &ErrInvalidExpression,  // 1
      &ErrUnknownFV,          // 2
      &ErrExpectedButFound,   // 3
      &ErrEmptyExpression,    // 4
      &ErrInvalidNumber,      // 5
  };
  return AKind < std::size(messages) ? messages[AKind] : nullptr;
}

void TQuillEvaluator::SError(std::uint8_t AKind, std::initializer_list<TFormatArg> AArgs) {
  // The offending token starts where the current token does; the end of the
  // text counts as one past its last character.
  std::int32_t tokenStart = FPos - static_cast<std::int32_t>(FToken.size());
  SErrorAt(std::min<std::int32_t>(tokenStart, static_cast<std::int32_t>(FFormula.size()) + 1), AKind, AArgs);
}

void TQuillEvaluator::SErrorAt(std::int32_t APosition, std::uint8_t AKind, std::initializer_list<TFormatArg> AArgs) {
  const std::string* message = MessageOfKind(AKind);
  FErrorPosition = APosition;
  Error(message ? Format(*message, AArgs) : std::string());
}

void TQuillEvaluator::Error(const std::string& AMessage) {
  FCommands->FreeAll();
  FError = true;
  FErrorMessage = AMessage;
  throw ESyntaxError(FErrorMessage);
}

}  // namespace quill
