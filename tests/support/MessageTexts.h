// The message texts with the text the first initialization assigns them.
#pragma once

#include <iterator>
#include <string>

#include "frontend/Errors.h"

namespace quill::testing {

// One row of the table: Variable points at the message string itself, so writing through it
// changes the text the frontend uses, and Initial is the text that string starts with.
struct TMessageText {
  std::string* Variable;
  const char* Initial;
};

// Inline, so every test file that includes this header shares one definition of the table.
inline const TMessageText MessageTexts[] = {
    {&ErrEmptyExpression, "Empty expression"},
    {&ErrSyntaxError, "Syntax error"},
    {&ErrInvalidExpression, "Invalid expression"},
    {&ErrInvalidNumber, "Invalid number"},
    {&ErrUnknownFV, "Unknown function or variable \"%s\""},
    {&ErrExpectedButFound, "\"%s\" expected but \"%s\" found"},
    {&ErrNotEnoughFreeMem, "Not enough free memory to generate the machine code"},
    {&ErrTooManyParams, "Too many parameters. ParamCount must be 5 or less"},
    {&ErrExtFuncExist, "External function \"%s\" already exists"},
    {&ErrIntFuncExist, "Internal function \"%s\" already exists"},
    {&ErrVariableExist, "Variable \"%s\" already exists"},
    {&ErrNestingTooDeep, "Formula nested too deeply (more than %d levels)"},
    {&ErrFormulaTooLong, "Formula too long (more than %d characters)"},
    {&ErrStackTooLarge, "Formula needs too much stack (more than %d KiB)"},
    {&ErrArgumentCount, "\"%s\" takes %s, not %d"},
    {&ErrExtendedCommands,
     "The command list holds commands of the extended language, which this evaluator's standard language does not have"},
    {&ErrHintSpelling, "did you mean %s?"},
    {&ErrHintExtendedName, "did you mean %s? (or use the extended language)"},
    {&ErrHintExtendedOnly, "%s is a function of the extended language"},
    {&ErrHintExtendedOperator, "\"%s\" is an operator of the extended language"},
};
// Adding a message to the frontend without adding its row here fails the build, since the row
// count must equal MessageCount.
static_assert(std::size(MessageTexts) == MessageCount, "a row for every message");

}  // namespace quill::testing
