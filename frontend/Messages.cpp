// The message texts and the two units' start-up and shut-down: a leaf that
// depends on nothing else of the library, so that every layer may name the
// texts. The counters are plain integers: modules are loaded and unloaded one
// at a time.
#include "frontend/Messages.h"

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
}

void EmptyMessageTexts() {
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
