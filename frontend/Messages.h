// The texts of every message the evaluator raises from its own vocabulary, and
// the start-up and shut-down of the library's two units: the message unit
// QEStrings and the evaluator's unit, which sets the texts. The texts are
// public variables: a host may assign others, and each later message uses the
// text current at that time. Each unit is guarded by a counter: the body runs
// at the first initialization and at the finalization that balances it,
// however often modules call them.
#pragma once

#include <string>

namespace quill {

// In declaration order, which is the order of initialization. Empty until the
// evaluator's unit is initialized, and again after its last finalization. Each
// names a text that is never destroyed, so that a host may read and assign it
// from its own static constructors and destructors.
extern std::string& ErrEmptyExpression;    // "Empty expression"
extern std::string& ErrSyntaxError;        // "Syntax error"
extern std::string& ErrInvalidExpression;  // "Invalid expression"
extern std::string& ErrInvalidNumber;      // "Invalid number"
extern std::string& ErrUnknownFV;          // "Unknown function or variable "%s""
extern std::string& ErrExpectedButFound;   // ""%s" expected but "%s" found"
extern std::string& ErrNotEnoughFreeMem;   // "Not enough free memory to generate the machine code"
extern std::string& ErrTooManyParams;      // "Too many parameters. ParamCount must be 5 or less"
extern std::string& ErrExtFuncExist;       // "External function "%s" already exists"
extern std::string& ErrIntFuncExist;       // "Internal function "%s" already exists"
extern std::string& ErrVariableExist;      // "Variable "%s" already exists"
extern std::string& ErrNestingTooDeep;     // "Formula nested too deeply (more than %d levels)"
extern std::string& ErrFormulaTooLong;     // "Formula too long (more than %d characters)"
extern std::string& ErrStackTooLarge;      // "Formula needs too much stack (more than %d KiB)"

// The bodies of the unit's initialization and finalization: assign the texts
// in declaration order, and empty them in reverse order.
void AssignMessageTexts();
void EmptyMessageTexts();


void QEStringsInitialization();
void QEStringsFinalization();
void QuillEvaluatorInitialization();  // the first one assigns the message texts
void QuillEvaluatorFinalization();    // the last one empties them

}  // namespace quill
