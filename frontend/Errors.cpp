// The message texts, and the two routines through which the parser reports a
// formula error.
#include "frontend/Errors.h"

#include "evaluator/QuillEvaluator.h"
#include "packages/Units.h"
#include "rtl/Format.h"

#include <algorithm>
#include <iterator>

namespace quill {

// Constant-initialized (empty) before any code runs, so that the unit's
// initialization may assign them from whichever file initializes first.
constinit std::string ErrEmptyExpression;
constinit std::string ErrSyntaxError;
constinit std::string ErrInvalidExpression;
constinit std::string ErrInvalidNumber;
constinit std::string ErrUnknownFV;
constinit std::string ErrExpectedButFound;
constinit std::string ErrNotEnoughFreeMem;
constinit std::string ErrTooManyParams;
constinit std::string ErrExtFuncExist;
constinit std::string ErrIntFuncExist;
constinit std::string ErrVariableExist;
constinit std::string ErrNestingTooDeep;
constinit std::string ErrStackTooLarge;

// The units are initialized when the library is loaded and finalized when it
// is unloaded; the counters make repeated calls harmless. The object stands
// after the texts in this file, so it is destroyed before them.
static const struct TUnitLifetime {
  TUnitLifetime() {
    QEStringsInitialization();
    QuillEvaluatorInitialization();
  }
  ~TUnitLifetime() {
    QuillEvaluatorFinalization();
    QEStringsFinalization();
  }
} GUnitLifetime;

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
  ErrStackTooLarge = "Formula needs too much stack (more than %d KiB)";
}

void EmptyMessageTexts() {
  ErrStackTooLarge.clear();
  ErrNestingTooDeep.clear();
  ErrVariableExist.clear();
  ErrIntFuncExist.clear();
  ErrExtFuncExist.clear();
  ErrTooManyParams.clear();
  ErrNotEnoughFreeMem.clear();
  ErrExpectedButFound.clear();
  ErrUnknownFV.clear();
  ErrInvalidNumber.clear();
  ErrInvalidExpression.clear();
  ErrSyntaxError.clear();
  ErrEmptyExpression.clear();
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
