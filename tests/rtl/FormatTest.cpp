// Format, AnsiUpperCase and AnsiSameText: placeholders, the "%" sequences that
// are copied as written, and the ASCII-only upper-casing of names.
#include "rtl/Format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <string>

namespace quill {
namespace {

using namespace std::string_literals;

// One row of a table test: a label for the failure, the result computed when the table is built,
// and the expected text.
struct TFormatCase {
  const char* What;
  std::string Actual;
  std::string Expected;
};

TEST(FormatTest, FillsPlaceholdersAndCopiesEverythingElse) {
  // Placeholders take arguments in order, %d and %s alike. %% gives one percent sign and uses no
  // argument. Any other sequence, and a placeholder left without an argument, is copied as
  // written; surplus arguments are ignored. Text inserted from an argument is not scanned again.
  const TFormatCase cases[] = {
      {"text argument", Format("Unknown function \"%s\"", {"FOO"}), "Unknown function \"FOO\""},
      {"integer argument", Format("List index out of bounds (%d)", {-1}), "List index out of bounds (-1)"},
      {"arguments in order", Format("%s=%d;%s", {"a", 1, "b"}), "a=1;b"},
      {"%d takes a text", Format("<%d>", {"text"}), "<text>"},
      {"%s takes a number", Format("<%s>", {7}), "<7>"},
      {"%% gives %", Format("100%% of %s", {"x"}), "100% of x"},
      {"%% does not take an argument", Format("%%s", {"a"}), "%s"},
      {"% before placeholder", Format("%%%s", {"a"}), "%a"},
      {"% inside an argument", Format("%s|%s", {"50%s %d %%", "b"}), "50%s %d %%|b"},
      {"surplus arguments", Format("%s and %s", {"a", "b", "c"}), "a and b"},
      {"missing argument", Format("%s and %s", {"a"}), "a and %s"},
      {"no argument at all", Format("%d%s"), "%d%s"},
      {"unknown sequences", Format("%x %n %p %S", {"a"}), "%x %n %p %S"},
      {"unknown takes no argument", Format("%x%s", {"a"}), "%xa"},
      {"trailing %", Format("100%", {"a"}), "100%"},
      {"lone %", Format("%"), "%"},
      {"empty template", Format("", {"a"}), ""},
      {"NUL in template and argument", Format("a\0%s"s, {"b\0c"s}), "a\0b\0c"s},
      {"NUL after %", Format("%\0"s), "%\0"s},
      {"long long", Format("%d", {LLONG_MIN}), "-9223372036854775808"},
      {"size_t", Format("%d", {std::size_t{4096}}), "4096"},
      {"null text", Format("[%s]", {static_cast<const char*>(nullptr)}), "[]"},
  };
  for (const TFormatCase& c : cases) EXPECT_EQ(c.Actual, c.Expected) << c.What;
}

// A template that a host could assign: many placeholders, one argument. The
// placeholders without an argument are copied, each once.
TEST(FormatTest, LongTemplateWithOneArgumentIsCopiedInOnePass) {
  // With 100000 placeholders and one argument, the first becomes "A" and the other 99999 stay
  // "%s". That makes 1 + 2 * 99999 = 199999 bytes.
  std::string templ;
  for (int i = 0; i < 100000; ++i) templ += "%s";
  std::string result = Format(templ, {"A"});
  ASSERT_EQ(result.size(), 1 + 2 * 99999u);
  EXPECT_EQ(result.substr(0, 5), "A%s%s");
  EXPECT_EQ(result.substr(result.size() - 2), "%s");
}

TEST(FormatTest, UpperCasesAsciiLettersOnly) {
  // Only a to z change; the neighbouring bytes, bytes above 127 and NUL are kept.
  const TFormatCase cases[] = {
      {"letters", AnsiUpperCase("sin Cos TAN"), "SIN COS TAN"},
      {"neighbours of a-z", AnsiUpperCase("`az{@AZ["), "`AZ{@AZ["},
      {"digits and signs", AnsiUpperCase("x_1+y2"), "X_1+Y2"},
      {"bytes above 127", AnsiUpperCase("\xe4\xf6\xfc\xe0\xff"), "\xe4\xf6\xfc\xe0\xff"},
      {"NUL kept", AnsiUpperCase("a\0b"s), "A\0B"s},
      {"empty", AnsiUpperCase(""), ""},
  };
  for (const TFormatCase& c : cases) EXPECT_EQ(c.Actual, c.Expected) << c.What;
}

TEST(FormatTest, SameTextComparesUpperCasedBytes) {
  struct {
    std::string A, B;
    bool Same;
  } const cases[] = {
      {"sin", "SIN", true},       {"Pi", "pI", true},          {"", "", true},
      {"x_1", "X_1", true},       {"a\0b"s, "A\0B"s, true},    {"sin", "sinh", false},
      {"a", "a\0"s, false},       {"\xe4", "\xc4", false},     {"@", "`", false},
      {"[", "{", false},          {"\xe4x", "\xe4X", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AnsiSameText(c.A, c.B), c.Same) << '"' << c.A << "\" vs \"" << c.B << '"';
    // This ties AnsiSameText to AnsiUpperCase for every row.
    EXPECT_EQ(AnsiSameText(c.A, c.B), AnsiUpperCase(c.A) == AnsiUpperCase(c.B)) << c.A;
  }
}

}  // namespace
}  // namespace quill
