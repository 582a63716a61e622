// The message texts, and the two routines through which the parser reports a
// formula error.
#include "frontend/Errors.h"

#include "evaluator/QuillEvaluator.h"
#include "packages/Units.h"
#include "rtl/Format.h"

#include <algorithm>
#include <iterator>

namespace quill {

// A host linked with the static library may compile formulas from its own
// static constructors and destructors, whose order against this file's is
// otherwise unspecified. So the texts and the unit lifetime object below take
// the first priority a program may use: they are set up before any static
// object of the host (default priority) and, having registered their
// destructors first, torn down after the last of them. The texts are also
// constant-initialized (empty) before any code runs.
[[gnu::init_priority(101)]] constinit std::string ErrEmptyExpression;
[[gnu::init_priority(101)]] constinit std::string ErrSyntaxError;
[[gnu::init_priority(101)]] constinit std::string ErrInvalidExpression;
[[gnu::init_priority(101)]] constinit std::string ErrInvalidNumber;
[[gnu::init_priority(101)]] constinit std::string ErrUnknownFV;
[[gnu::init_priority(101)]] constinit std::string ErrExpectedButFound;
[[gnu::init_priority(101)]] constinit std::string ErrNotEnoughFreeMem;
[[gnu::init_priority(101)]] constinit std::string ErrTooManyParams;
[[gnu::init_priority(101)]] constinit std::string ErrExtFuncExist;
[[gnu::init_priority(101)]] constinit std::string ErrIntFuncExist;
[[gnu::init_priority(101)]] constinit std::string ErrVariableExist;
[[gnu::init_priority(101)]] constinit std::string ErrNestingTooDeep;
[[gnu::init_priority(101)]] constinit std::string ErrFormulaTooLong;

// The units are initialized when the library is loaded and finalized when it
// is unloaded; the counters make repeated calls harmless. The object stands
// after the texts in this file, with their priority, so it is destroyed
// before them.
namespace {
struct TUnitLifetime {
  TUnitLifetime() {
    QEStringsInitialization();
    QuillEvaluatorInitialization();
  }
  ~TUnitLifetime() {
    QuillEvaluatorFinalization();
    QEStringsFinalization();
  }
};
}  // namespace
[[gnu::init_priority(101)]] static const TUnitLifetime GUnitLifetime;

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

void EmptyMessageTexts() {
  ErrFormulaTooLong.clear();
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
