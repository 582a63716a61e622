// Formula errors: the message texts, how SError picks and fills them, what
// Error leaves in the evaluator, and texts that a host assigns.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/Commands.h"
#include "support/EvaluatorInternals.h"
#include "support/MessageTexts.h"

namespace quill {
namespace {

using namespace quill::testing;

// Assigns a message variable for one test and restores it afterwards: the
// texts are shared by the whole process.
class TTextOverride {
public:
  TTextOverride(std::string& AVariable, std::string AText) : FVariable(AVariable), FSaved(AVariable) {
    FVariable = std::move(AText);
  }
  ~TTextOverride() { FVariable = FSaved; }

private:
  std::string& FVariable;
  std::string FSaved;
};

class Errors : public ::testing::Test {
protected:
  // The message of the formula error that compiling AFormula raises.
  std::string CompileError(const std::string& AFormula) {
    Evaluator.SetFormula(AFormula);
    try {
      Evaluator.Compile();
    } catch (const ESyntaxError& e) {
      return e.what();
    }
    ADD_FAILURE() << "\"" << AFormula << "\" compiled";
    return {};
  }

  TQuillEvaluator Evaluator;
  TEvaluatorInternals Internals{Evaluator};
};

TEST(MessageTexts, AreAssignedAtStartUp) {
  for (const TMessageText& text : MessageTexts) EXPECT_EQ(*text.Variable, text.Initial);
}

// The found text goes in as read: a "%" is not a placeholder, the end of the
// text is empty, a name keeps its letter case, a number is not shown.
TEST_F(Errors, ArgumentsAreInsertedAsRead) {
  struct {
    const char* Formula;
    const char* Message;
  } const cases[] = {
      {"SIN%", "\"(\" expected but \"%\" found"},
      {"PI", "\"(\" expected but \"\" found"},
      {"foo", "Unknown function or variable \"foo\""},
      {"2*Foo.Bar(1)", "Unknown function or variable \"Foo.Bar\""},
      {"1.2.3", "Invalid number"},
  };
  for (const auto& c : cases) EXPECT_EQ(CompileError(c.Formula), c.Message) << c.Formula;
}

// SError: the kind picks the text, read when the error is raised; kinds
// outside the table give an empty message. Error empties the list and
// records the message before raising, and never returns.
TEST_F(Errors, SErrorKinds) {
  struct {
    std::uint8_t Kind;
    std::vector<std::string> Args;
    const char* Message;
  } const cases[] = {
      {skSyntaxError, {}, "Syntax error"},
      {skInvalidExpression, {}, "Invalid expression"},
      {skUnknownFV, {"Name"}, "Unknown function or variable \"Name\""},
      {skExpectedButFound, {")", "%s"}, "\")\" expected but \"%s\" found"},
      {skEmptyExpression, {}, "Empty expression"},
      {skInvalidNumber, {"1..2"}, "Invalid number"},
      {skCount, {"a", "b"}, ""},
      {255, {}, ""},
  };
  // Called through a pointer the compiler cannot follow: [[noreturn]] would
  // let it drop the check after a direct call.
  void (TEvaluatorInternals::*volatile raise)(std::uint8_t, std::initializer_list<TFormatArg>) =
      &TEvaluatorInternals::SError;
  for (const auto& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.Kind));
    Evaluator.SetFormula("x");
    Fill(Internals.Commands(), {Var(&_x), Fn(NEG, 1)});
    try {
      switch (c.Args.size()) {
        case 0: (Internals.*raise)(c.Kind, {0}); break;
        case 1: (Internals.*raise)(c.Kind, {c.Args[0]}); break;
        default: (Internals.*raise)(c.Kind, {c.Args[0], c.Args[1]}); break;
      }
      ADD_FAILURE() << "SError returned";
    } catch (const ESyntaxError& e) {
      EXPECT_STREQ(e.what(), c.Message);
      EXPECT_TRUE(Evaluator.HasError());
      EXPECT_EQ(Evaluator.ErrorMessage(), c.Message);
      EXPECT_EQ(Evaluator.Commands().Count(), 0);
    }
  }
}

// A new formula clears the error state of the last one.
TEST_F(Errors, NewFormulaClearsTheErrorState) {
  CompileError("2+");
  ASSERT_TRUE(Evaluator.HasError());
  Evaluator.SetFormula("2");
  EXPECT_FALSE(Evaluator.HasError());
  EXPECT_EQ(Evaluator.ErrorMessage(), "");
  EXPECT_EQ(Evaluator.ErrorPosition(), 0);
  // The hint beside an error goes with it: neither a new formula nor the
  // next error keeps it.
  CompileError("sni(x)");
  EXPECT_EQ(Evaluator.ErrorHint(), "did you mean sin?");
  Evaluator.SetFormula("2");
  EXPECT_EQ(Evaluator.ErrorHint(), "");
  CompileError("sni(x)");
  CompileError("2+");
  EXPECT_EQ(Evaluator.ErrorHint(), "");
  EXPECT_NE(Evaluator.ErrorMessage(), "");
}

// A text the host assigns is used by the next error of its kind only.
TEST_F(Errors, HostTextReplacesOneKind) {
  {
    TTextOverride text(ErrSyntaxError, "Fehler in der Formel");
    EXPECT_EQ(CompileError("2+"), "Fehler in der Formel");
    EXPECT_EQ(CompileError("#"), "Invalid expression");
    EXPECT_EQ(CompileError("(1"), "\")\" expected but \"\" found");
  }
  EXPECT_EQ(CompileError("2+"), "Syntax error");
}

// Placeholders a host text should not have are filled while arguments last
// and otherwise kept as written; nothing reads beyond the arguments.
TEST_F(Errors, HostTextWithForeignPlaceholders) {
  {
    TTextOverride text(ErrUnknownFV, "%s%s%n%d%x%p");
    EXPECT_EQ(CompileError("foo"), "foo%s%n%d%x%p");
  }
  {
    TTextOverride text(ErrSyntaxError, "%d %s %% %");
    EXPECT_EQ(CompileError("2+"), "0 %s % %");  // the parser passes a 0 no text uses
  }
  {
    TTextOverride text(ErrExpectedButFound, "%s/%s/%s");
    EXPECT_EQ(CompileError("SIN x"), "(/x/%s");
  }
}

}  // namespace
}  // namespace quill
