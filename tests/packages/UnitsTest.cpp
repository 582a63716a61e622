// The counters of the two units: the library initializes them when it is
// loaded (here, linked statically, before main); further initializations only
// count, a text that the host replaced survives them, and only the
// finalization that balances the first empties the texts.
#include "quill/Messages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "quill/QuillEvaluator.h"
#include "frontend/Errors.h"
#include "support/MessageTexts.h"

namespace quill {
namespace {

void ExpectInitialTexts() {
  for (const testing::TMessageText& text : testing::MessageTexts) EXPECT_EQ(*text.Variable, text.Initial);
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
  return "\"2*\" compiled";
}

// A static object of a host that links the library statically. This file is
// linked before the library, so, unless the library sees to it, the object is
// constructed before the library's units are initialized and destroyed after
// they are finalized. Its destructor runs after the tests, so it ends the
// program with a failure status itself.
struct THostStatic {
  std::string Message = MessageOfSyntaxError();
  ~THostStatic() {
    std::string message = MessageOfSyntaxError();
    if (message != "Syntax error") {
      std::fprintf(stderr, "A host's static destructor got the message \"%s\"\n", message.c_str());
      std::_Exit(1);
    }
  }
} GHostStatic;

// Each test leaves the units as the load left them: initialized once, with
// the initial texts.
class Units : public ::testing::Test {
protected:
  void TearDown() override {
    for (const testing::TMessageText& text : testing::MessageTexts) *text.Variable = text.Initial;
  }
};

TEST_F(Units, TheLoadInitializesTheTexts) {
  ExpectInitialTexts();
  EXPECT_EQ(MessageOfSyntaxError(), "Syntax error");
}

TEST_F(Units, TheTextsAreThereForTheHostsStaticObjects) { EXPECT_EQ(GHostStatic.Message, "Syntax error"); }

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
  for (const testing::TMessageText& text : testing::MessageTexts) EXPECT_EQ(*text.Variable, "");
  EXPECT_EQ(MessageOfSyntaxError(), "");
  QuillEvaluatorInitialization();  // as the next load: every text afresh
  ExpectInitialTexts();
  EXPECT_EQ(MessageOfSyntaxError(), "Syntax error");
}

}  // namespace
}  // namespace quill
