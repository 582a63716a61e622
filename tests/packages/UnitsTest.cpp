// The counters of the two units: the library initializes them when it is
// loaded (here, linked statically, before main); further initializations only
// count, a text that the host replaced survives them, and only the
// finalization that balances the first empties the texts.
#include "packages/Units.h"

#include <gtest/gtest.h>

#include <string>

#include "evaluator/QuillEvaluator.h"
#include "frontend/Errors.h"

namespace quill {
namespace {

// Every message text with the text the first initialization assigns.
struct TText {
  std::string* Variable;
  const char* Initial;
};
const TText Texts[] = {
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
};

void ExpectInitialTexts() {
  for (const TText& text : Texts) EXPECT_EQ(*text.Variable, text.Initial);
}

// The message of the formula error in "2*" with the texts as they are now.
std::string MessageOfSyntaxError() {
  TQuillEvaluator evaluator;
  evaluator.SetFormula("2*");
  try {
    evaluator.Compile();
  } catch (const ESyntaxError& e) {
    return e.what();
  }
  ADD_FAILURE() << "\"2*\" compiled";
  return {};
}

// Each test leaves the units as the load left them: initialized once, with
// the initial texts.
class Units : public ::testing::Test {
protected:
  void TearDown() override {
    for (const TText& text : Texts) *text.Variable = text.Initial;
  }
};

TEST_F(Units, TheLoadInitializesTheTexts) {
  ExpectInitialTexts();
  EXPECT_EQ(MessageOfSyntaxError(), "Syntax error");
}

TEST_F(Units, LaterInitializationsOnlyCountAndKeepAReplacedText) {
  QEStringsInitialization();  // a second module that lists both units
  QuillEvaluatorInitialization();
  ErrSyntaxError = "Replaced by the host";
  QEStringsInitialization();  // and a third
  QuillEvaluatorInitialization();
  EXPECT_EQ(MessageOfSyntaxError(), "Replaced by the host");
  QuillEvaluatorFinalization();
  QEStringsFinalization();
  QuillEvaluatorFinalization();
  QEStringsFinalization();
  // The load's own initialization is still open: nothing was emptied.
  EXPECT_EQ(ErrSyntaxError, "Replaced by the host");
  EXPECT_EQ(ErrEmptyExpression, "Empty expression");
}

TEST_F(Units, TheLastFinalizationEmptiesTheTextsAndANewLoadAssignsThem) {
  QuillEvaluatorInitialization();
  QuillEvaluatorFinalization();  // balances the extra one: no effect
  ExpectInitialTexts();
  ErrSyntaxError = "Replaced by the host";
  QuillEvaluatorFinalization();  // balances the load's: as an unload would
  for (const TText& text : Texts) EXPECT_EQ(*text.Variable, "");
  EXPECT_EQ(MessageOfSyntaxError(), "");
  QuillEvaluatorInitialization();  // as the next load: every text afresh
  ExpectInitialTexts();
  EXPECT_EQ(MessageOfSyntaxError(), "Syntax error");
}

}  // namespace
}  // namespace quill
