// The tokenizer: the four character classes over every code, the tokens of
// short texts with the read position after each, name resolution against the
// three tables, and pushing the current token back.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/EvaluatorInternals.h"
#include "symbols/Builtins.h"

namespace quill {
namespace {

using namespace std::string_literals;

// One token as the tokenizer leaves it, with the read position after it.
struct TToken {
  TTokenType Type;
  std::string Text;
  std::intptr_t Value;
  std::int32_t PosAfter;
};

bool operator==(const TToken& A, const TToken& B) {
  return A.Type == B.Type && A.Text == B.Text && A.Value == B.Value && A.PosAfter == B.PosAfter;
}

void PrintTo(const TToken& AToken, std::ostream* AOut) {
  *AOut << "{type " << int(AToken.Type) << ", \"";
  for (char c : AToken.Text) {
    const auto code = static_cast<unsigned char>(c);
    if (code < 32 || code > 126)
      *AOut << "\\x" << "0123456789ABCDEF"[code >> 4] << "0123456789ABCDEF"[code & 15];
    else
      *AOut << c;
  }
  *AOut << "\", value " << AToken.Value << ", pos " << AToken.PosAfter << "}";
}

std::intptr_t CellOf(const double& ACell) { return reinterpret_cast<std::intptr_t>(&ACell); }

// Shorthands for the expected rows.
TToken End(std::int32_t APos) { return {ttDelimiter, "", tvEnd, APos}; }
TToken Delim(const std::string& AText, std::int32_t APos) { return {ttDelimiter, AText, tvDelimiter, APos}; }
TToken LineBreak(std::int32_t APos) { return {ttDelimiter, "\r\n", tvLineBreak, APos}; }
TToken Number(const std::string& AText, std::int32_t APos) { return {ttNumber, AText, 0, APos}; }
TToken Variable(const std::string& AText, const double& ACell, std::int32_t APos) {
  return {ttVariable, AText, CellOf(ACell), APos};
}
TToken Builtin(const std::string& AText, std::intptr_t AOpcode, std::int32_t APos) {
  return {ttFunction, AText, AOpcode, APos};
}
TToken Unknown(const std::string& AText, std::int32_t APos) { return {ttFunction, AText, 0, APos}; }
TToken NoToken(std::int32_t APos) { return {ttNone, "", 0, APos}; }

class Tokenizer : public ::testing::Test {
protected:
  TToken Current() const {
    return {Internals.TokenType(), std::string(Internals.Token()), Internals.TokenValue(), Internals.Pos()};
  }

  // Reads tokens up to the end token or up to a character that starts none;
  // either one comes back unchanged when read again.
  std::vector<TToken> Scan(const std::string& AFormula) {
    Evaluator.SetFormula(AFormula);
    std::vector<TToken> tokens;
    do {
      Internals.GetToken();
      tokens.push_back(Current());
    } while (Internals.TokenValue() != tvEnd && Internals.TokenType() != ttNone && tokens.size() < 20);
    Internals.GetToken();
    EXPECT_EQ(Current(), tokens.back()) << "read again after the last token of \"" << AFormula << "\"";
    return tokens;
  }

  TQuillEvaluator Evaluator;
  TEvaluatorInternals Internals{Evaluator};
};

// -- Character classes --------------------------------------------------------

TEST(CharacterClasses, ExactSetsOverAllCodes) {
  const std::string delimiters = "\0\t\n\r %()*+,-/^"s;
  for (int code = 0; code < 256; ++code) {
    const char c = static_cast<char>(code);
    const bool letter = (code >= 'A' && code <= 'Z') || (code >= 'a' && code <= 'z');
    EXPECT_EQ(TEvaluatorInternals::IsDelim(c), delimiters.find(c) != std::string::npos) << "code " << code;
    EXPECT_EQ(TEvaluatorInternals::IsWhite(c), code == ' ' || code == '\t') << "code " << code;
    EXPECT_EQ(TEvaluatorInternals::IsDigit(c), code >= '0' && code <= '9') << "code " << code;
    EXPECT_EQ(TEvaluatorInternals::IsAlpha(c), letter) << "code " << code;
  }
}

// -- Tokens of short texts ----------------------------------------------------

TEST_F(Tokenizer, TokensAndPositions) {
  struct {
    std::string Formula;
    std::vector<TToken> Tokens;
  } const cases[] = {
      {"", {End(1)}},
      {"x", {Variable("x", _x, 2), End(2)}},
      {"  2  ", {Number("2", 4), End(6)}},
      {"\t2\t", {Number("2", 3), End(4)}},
      {"x\ty", {Variable("x", _x, 2), Variable("y", _y, 4), End(4)}},  // a tab ends a name
      {"2\t3", {Number("2", 2), Number("3", 4), End(4)}},              // and a number
      {"x1_y.z", {Unknown("x1_y.z", 7), End(7)}},
      {"a.b$c_9", {Unknown("a.b$c_9", 8), End(8)}},
      {"_x", {NoToken(1)}},
      {".5", {NoToken(1)}},
      {"x=1", {Unknown("x=1", 4), End(4)}},  // "=" is no delimiter
      {"x =", {Variable("x", _x, 2), NoToken(3)}},
      {"2x", {Number("2", 2), Variable("x", _x, 3), End(3)}},
      {"2E3x", {Number("2E3", 4), Variable("x", _x, 5), End(5)}},
      {"1e+-5", {Number("1e+-5", 6), End(6)}},
      {"3.14.15", {Number("3.14.15", 8), End(8)}},
      {"1.5e3.2", {Number("1.5e3", 6), NoToken(6)}},
      {"1e", {Number("1e", 3), End(3)}},
      {"12345678901234567890", {Number("12345678901234567890", 21), End(21)}},
      {"sin(x)", {Builtin("sin", fnSin, 4), Delim("(", 5), Variable("x", _x, 6), Delim(")", 7), End(7)}},
      {"2%3^4", {Number("2", 2), Delim("%", 3), Number("3", 4), Delim("^", 5), Number("4", 6), End(6)}},
      // A carriage return takes the next character with it, whatever it is.
      {"\r", {LineBreak(3), End(3)}},
      {"\r\nx", {LineBreak(3), Variable("x", _x, 4), End(4)}},
      {"x\ry", {Variable("x", _x, 2), LineBreak(4), End(4)}},
      {"\n", {Delim("\n", 2), End(2)}},
      {"x\n", {Variable("x", _x, 2), Delim("\n", 3), End(3)}},
      // A NUL inside the text is a delimiter of its own, not the end.
      {"x\0y"s, {Variable("x", _x, 2), Delim("\0"s, 3), Variable("y", _y, 4), End(4)}},
      // Bytes above 127 continue a name but start none.
      {"a\x80\xFF", {Unknown("a\x80\xFF", 4), End(4)}},
      {"\xE9t\xE9", {NoToken(1)}},
      {"x \xE9", {Variable("x", _x, 2), NoToken(3)}},
  };
  for (const auto& c : cases) EXPECT_EQ(Scan(c.Formula), c.Tokens) << "formula \"" << c.Formula << "\"";
}

// IsName holds exactly for the texts that the tokenizer reads as one name and
// nothing after it.
TEST_F(Tokenizer, IsNameIsOneNameToken) {
  const std::string texts[] = {"x", "Rate", "k_1", "a.b", "e5", "x$", "sin", "\xe4x", "x\xe4", "", "1abc", "a b",
                               "x+y", "(", " a", "a ", "a\t", "a,b", "f(", "_a", "a^2", "a\r", "a\nb", "a\0b"s, "%"};
  for (const std::string& text : texts) {
    std::vector<TToken> tokens = Scan(text);
    const TTokenType type = tokens[0].Type;
    bool isName = type == ttFunction || type == ttVariable || type == ttExtFunction;
    bool oneName = tokens.size() == 2 && isName && tokens[0].Text == text &&
                   tokens[1] == End(static_cast<std::int32_t>(text.size()) + 1);
    EXPECT_EQ(TQuillEvaluator::IsName(text), oneName) << '"' << text << '"';
  }
}

// -- Name resolution ----------------------------------------------------------

TEST_F(Tokenizer, BuiltinNamesIgnoreCaseAndKeepTheirText) {
  TAbstractFunction* sin = static_cast<TAbstractFunction*>(Evaluator.IntFunctions().FindItem("SIN"));
  ASSERT_NE(sin, nullptr);
  for (const char* name : {"Sin", "SIN", "sin"}) {
    EXPECT_EQ(Scan(name), (std::vector<TToken>{Builtin(name, fnSin, 4), End(4)}));
    EXPECT_EQ(Internals.TokenItem(), sin) << name;
  }
}

// The entry of the last function name stays through tokens of other kinds.
TEST_F(Tokenizer, TokenItemIsKeptUntilTheNextFunctionName) {
  auto* pi = static_cast<TAbstractFunction*>(Evaluator.IntFunctions().FindItem("PI"));
  auto* sum = static_cast<TAbstractFunction*>(Evaluator.IntFunctions().FindItem("SUM"));
  Evaluator.SetFormula("pi x 2 foo ( sum");
  std::vector<TAbstractFunction*> items;
  for (int i = 0; i < 6; ++i) {
    Internals.GetToken();
    items.push_back(Internals.TokenItem());
  }
  EXPECT_EQ(items, (std::vector<TAbstractFunction*>{pi, pi, pi, pi, pi, sum}));
}

TEST_F(Tokenizer, HostFunctionResolvesToItsEntrysAddressField) {
  Evaluator.AddFunc("Area", [](double AW, double AH) { return AW * AH; });
  auto* area = static_cast<TExtPointer*>(Evaluator.ExtFunctions().FindItem("AREA"));
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(Scan("aReA"), (std::vector<TToken>{{ttExtFunction, "aReA", reinterpret_cast<std::intptr_t>(&area->Address), 5},
                                               End(5)}));
  EXPECT_EQ(Internals.TokenItem(), area);
}

TEST_F(Tokenizer, HostVariableResolvesToItsCell) {
  double rate = 0.0;
  Evaluator.AddVariable("Rate", &rate);
  EXPECT_EQ(Scan("RATE"), (std::vector<TToken>{Variable("RATE", rate, 5), End(5)}));
}

// Registration refuses a name that any table holds, so the collisions are made
// by renaming entries after registration (each out of its table, which files
// entries by name); switching entries off then shows each table in turn:
// built-in before host function before variable.
TEST_F(Tokenizer, BuiltinBeforeHostFunctionBeforeVariable) {
  double cell = 0.0;
  Evaluator.AddFunc("HostSin", [](double AX) { return AX; });
  Evaluator.AddVariable("VarSin", &cell);
  TLookupItem* builtin = Evaluator.IntFunctions().FindItem("SIN");
  auto* host = static_cast<TExtPointer*>(Evaluator.ExtFunctions().FindItem("HOSTSIN"));
  TLookupItem* variable = Evaluator.Variables().FindItem("VARSIN");
  auto rename = [](TLookupTableBase& ATable, TLookupItem* AItem, const char* AName) {
    const int index = ATable.Remove(AItem);
    AItem->Name = AName;
    ATable.Insert(index, AItem);
  };
  rename(Internals.ExtFunctions(), host, "SIN");
  rename(Internals.Variables(), variable, "SIN");

  EXPECT_EQ(Scan("sin"), (std::vector<TToken>{Builtin("sin", fnSin, 4), End(4)}));
  builtin->Active = false;
  EXPECT_EQ(Scan("sin"),
            (std::vector<TToken>{{ttExtFunction, "sin", reinterpret_cast<std::intptr_t>(&host->Address), 4}, End(4)}));
  host->Active = false;
  EXPECT_EQ(Scan("sin"), (std::vector<TToken>{Variable("sin", cell, 4), End(4)}));
  variable->Active = false;
  EXPECT_EQ(Scan("sin"), (std::vector<TToken>{Unknown("sin", 4), End(4)}));
  builtin->Active = true;
}

TEST_F(Tokenizer, InactiveVariableIsUnknown) {
  TLookupItem* x = Internals.Variables().FindItem("x");  // its own x: the shared one stays as it is
  x->Active = false;
  EXPECT_EQ(Scan("x"), (std::vector<TToken>{Unknown("x", 2), End(2)}));
  x->Active = true;
  EXPECT_EQ(Scan("x"), (std::vector<TToken>{Variable("x", _x, 2), End(2)}));
}

// -- Pushing back -------------------------------------------------------------

// PutBack moves back over the current token only (not the blanks before it),
// and the next GetToken reads and resolves the same token again.
TEST_F(Tokenizer, PutBackRereadsTheCurrentToken) {
  struct {
    std::string Formula;
    int TokensBefore;       // tokens read before the one pushed back
    std::int32_t PosAfter;  // after the PutBack
  } const cases[] = {
      {"  Sin", 0, 3},       // a name
      {"2 + 12.5e3", 2, 5},  // a number
      {"x\r\n", 1, 2},       // a line break: two characters
      {"x+", 1, 2},          // a delimiter
      {"x  ", 1, 4},         // the end token: nothing
      {"x #", 1, 3},         // a character that starts no token: nothing
  };
  for (const auto& c : cases) {
    Evaluator.SetFormula(c.Formula);
    for (int i = 0; i <= c.TokensBefore; ++i) Internals.GetToken();
    const TToken before = Current();
    Internals.PutBack();
    EXPECT_EQ(Internals.Pos(), c.PosAfter) << c.Formula;
    Internals.GetToken();
    EXPECT_EQ(Current(), before) << c.Formula;
  }
}

}  // namespace
}  // namespace quill
