// The texts of every message the evaluator raises from its own vocabulary, and
// the start-up and shut-down of the library's two units: the message unit
// QEStrings and the evaluator's unit, which sets the texts. The texts are
// public variables: a host may assign others, and each later message uses the
// text current at that time. Each unit is guarded by a counter: the body runs
// at the first initialization and at the finalization that balances it,
// however often modules call them.
#pragma once

#include <cstddef>
#include <string>

namespace quill {

// One row per message: the name of its variable (Err...) and its text, in
// the order of initialization.
#define QUILL_MESSAGES(X)                                                                      \
  X(EmptyExpression, "Empty expression")                                                        \
  X(SyntaxError, "Syntax error")                                                                \
  X(InvalidExpression, "Invalid expression")                                                    \
  X(InvalidNumber, "Invalid number")                                                            \
  X(UnknownFV, "Unknown function or variable \"%s\"")                                           \
  X(ExpectedButFound, "\"%s\" expected but \"%s\" found")                                       \
  X(NotEnoughFreeMem, "Not enough free memory to generate the machine code")                    \
  X(TooManyParams, "Too many parameters. ParamCount must be 5 or less")                         \
  X(ExtFuncExist, "External function \"%s\" already exists")                                   \
  X(IntFuncExist, "Internal function \"%s\" already exists")                                   \
  X(VariableExist, "Variable \"%s\" already exists")                                            \
  X(NestingTooDeep, "Formula nested too deeply (more than %d levels)")                          \
  X(FormulaTooLong, "Formula too long (more than %d characters)")                               \
  X(StackTooLarge, "Formula needs too much stack (more than %d KiB)")                           \
  X(ArgumentCount, "\"%s\" takes %s, not %d")                                                  \
  X(ExtendedCommands, "The command list holds commands of the extended language, which this evaluator's standard language does not have") \
  X(HintSpelling, "did you mean %s?")                                                           \
  X(HintExtendedName, "did you mean %s? (or use the extended language)")                        \
  X(HintExtendedOnly, "%s is a function of the extended language")                               \
  X(HintExtendedOperator, "\"%s\" is an operator of the extended language")

// The number of messages.
#define QUILL_COUNT_MESSAGE(Name, Text) +1
inline constexpr std::size_t MessageCount = 0 QUILL_MESSAGES(QUILL_COUNT_MESSAGE);
#undef QUILL_COUNT_MESSAGE

// The texts: empty until the evaluator's unit is initialized, and again after
// its last finalization. Each names a text that is never destroyed, so that a
// host may read and assign it from its own static constructors and
// destructors.
#define QUILL_DECLARE_MESSAGE(Name, Text) extern std::string& Err##Name;
QUILL_MESSAGES(QUILL_DECLARE_MESSAGE)
#undef QUILL_DECLARE_MESSAGE

// The bodies of the unit's initialization and finalization: assign the texts,
// and empty them.
void AssignMessageTexts();
void EmptyMessageTexts();

void QEStringsInitialization();
void QEStringsFinalization();
void QuillEvaluatorInitialization();  // the first one assigns the message texts
void QuillEvaluatorFinalization();    // the last one empties them

}  // namespace quill
