// The quill command's command line: where the formula, the coordinates and the
// options end up, and every malformed line refused with a usage error.
#include "tools/Options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace quill {
namespace {

using TArgs = std::vector<std::string>;

// A command line that reads: the formula and the point it gives.
struct TPointRow {
  TArgs Args;
  std::string Formula;
  double X, Y, Z;
};

const TPointRow PointRows[] = {
    {{"x"}, "x", 0, 0, 0},
    {{"x+y+z", "1", "2", "3"}, "x+y+z", 1, 2, 3},
    {{"x^2", "-3"}, "x^2", -3, 0, 0},                       // a number after the formula is no option
    {{"--", "-x^2", "3"}, "-x^2", 3, 0, 0},                 // "--" lets a formula begin with "-"
    {{"x", "-inf", "1e-3"}, "x", -INFINITY, 1e-3, 0},
    {{"--x", "0:1:5", "x+y", "7"}, "x+y", 0, 7, 0},         // coordinates skip the axes of a grid
    {{"--y", "0:1:5", "x+y+z", "7", "8"}, "x+y+z", 7, 0, 8},
    {{"x", "--dump"}, "x", 0, 0, 0},                        // options may follow the formula
};

TEST(Options, FormulaAndPoint) {
  for (const TPointRow& row : PointRows) {
    SCOPED_TRACE(::testing::PrintToString(row.Args));
    TToolOptions options = ParseOptions(row.Args);
    EXPECT_EQ(options.Formula, row.Formula);
    EXPECT_EQ(options.Point[0], row.X);
    EXPECT_EQ(options.Point[1], row.Y);
    EXPECT_EQ(options.Point[2], row.Z);
  }
}

TEST(Options, ValuesOfTheOptions) {
  TToolOptions options = ParseOptions({"--var", "rate=0.5", "--var=h=-2", "--x=-1:1:3", "--z", "0:10:11", "--dump",
                                       "--disasm", "--bench", "--native", "--threads", "3", "rate*h"});
  ASSERT_EQ(options.Variables.size(), 2u);
  EXPECT_EQ(options.Variables[0].Name, "rate");
  EXPECT_EQ(options.Variables[0].Value, 0.5);
  EXPECT_EQ(options.Variables[1].Name, "h");
  EXPECT_EQ(options.Variables[1].Value, -2);
  EXPECT_TRUE(options.Axes[0].Used && !options.Axes[1].Used && options.Axes[2].Used);
  EXPECT_EQ(options.Axes[0].From, -1);
  EXPECT_EQ(options.Axes[0].To, 1);
  EXPECT_EQ(options.Axes[2].Count, 11u);
  EXPECT_TRUE(options.Dump && options.Disasm && options.Bench && options.ModelGiven);
  EXPECT_EQ(options.Model, cmNative);
  EXPECT_EQ(options.Threads, 3u);
  EXPECT_EQ(ParseOptions({"x"}).Threads, 1u);
  EXPECT_EQ(ParseOptions({"--threads=0", "x"}).Threads, 0u);
  EXPECT_FALSE(ParseOptions({"x"}).ModelGiven);  // the library's default
  EXPECT_EQ(ParseOptions({"--portable", "x"}).Model, cmPortable);
  EXPECT_EQ(ParseOptions({"--x87", "x", "--x87"}).Model, cmX87);
  EXPECT_FALSE(options.FromStdin);
  EXPECT_TRUE(ParseOptions({"-", "1"}).FromStdin);
  EXPECT_TRUE(ParseOptions({"--", "-"}).FromStdin);
  EXPECT_EQ(ParseOptions({"x"}).Precision, 0);  // the shortest exact form
  EXPECT_EQ(ParseOptions({"--precision", "5", "x"}).Precision, 5);
  EXPECT_EQ(ParseOptions({"--precision=17", "x"}).Precision, 17);
  TToolOptions plot = ParseOptions({"--plot", "Chart.SVG", "--x", "0:1:5", "--ylim", "-2.5:1e3", "x"});
  EXPECT_EQ(plot.PlotFile, "Chart.SVG");
  EXPECT_TRUE(plot.YLimitGiven);
  EXPECT_EQ(plot.YLimit[0], -2.5);
  EXPECT_EQ(plot.YLimit[1], 1000);
  EXPECT_FALSE(ParseOptions({"--plot", "f.svg", "--x", "0:1:5", "x"}).YLimitGiven);
  EXPECT_TRUE(ParseOptions({"--help"}).Help);  // no formula needed
  EXPECT_TRUE(ParseOptions({"--version"}).Version);
}

// A malformed command line and a piece of the message it gets.
struct TUsageRow {
  TArgs Args;
  const char* Message;
};

const TUsageRow UsageRows[] = {
    {{}, "no formula"},
    {{"-x^2"}, "goes after \"--\""},
    {{"--frobnicate", "x"}, "unknown option \"--frobnicate\""},
    {{"x", "1", "2", "3", "4"}, "too many coordinates"},
    {{"--x", "0:1:3", "x", "1", "2", "3"}, "too many coordinates"},
    {{"x", "two"}, "X must be a number"},
    {{"x", "1", "1,5"}, "Y must be a number"},
    {{"x", "--var"}, "--var needs a value"},
    {{"--dump=yes", "x"}, "--dump takes no value"},
    {{"--var", "=1", "x"}, "NAME=VALUE"},
    {{"--var", "a=b", "x"}, "NAME=VALUE"},
    {{"--var", "x=2", "x"}, "--var x: Variable \"x\" already exists"},
    {{"--var", "Sin=2", "x"}, "--var Sin: Internal function \"Sin\" already exists"},
    {{"--var", "r=1", "--var", "R=2", "x"}, "--var R: Variable \"R\" already exists"},
    {{"--var", "a b=2", "a"}, "--var a b=2: \"a b\" is not a name"},
    {{"--var", "1a=2", "x"}, "\"1a\" is not a name"},
    {{"--var", "x+y=2", "x"}, "\"x+y\" is not a name"},
    {{"--x", "0:1", "x"}, "FROM:TO:COUNT"},
    {{"--x", "0:1:0", "x"}, "FROM:TO:COUNT"},
    {{"--x", "0:1:-2", "x"}, "FROM:TO:COUNT"},
    {{"--x", "0:inf:3", "x"}, "FROM:TO:COUNT"},
    {{"--x", "0:1:3:4", "x"}, "FROM:TO:COUNT"},
    {{"--x", "0:1:99999999999999999999", "x"}, "FROM:TO:COUNT"},
    {{"--x", "0:1:100000", "--y", "0:1:100000", "x"}, "more than"},
    {{"--plot", "f.svg", "x"}, "--x, which is missing"},
    {{"--plot", "f.svg", "--x", "0:1:5", "--y", "0:1:5", "x"}, "do not go with it"},
    {{"--plot", "f.svg", "--x", "0:1:1", "x"}, "--plot needs 2 to"},
    {{"-", "--dump"}, "standard input"},
    {{"--x", "0:1:3", "-"}, "standard input"},
    {{"--threads", "-1", "x"}, "--threads expects"},
    {{"--threads", "two", "x"}, "--threads expects"},
    {{"--threads", "1025", "x"}, "--threads expects"},
    {{"--x87", "--native", "x"}, "--native: --x87, --native and --portable each choose the code model"},
    {{"--precision", "0", "x"}, "--precision expects 1 to 17"},
    {{"--precision", "18", "x"}, "--precision expects 1 to 17"},
    {{"--precision", "-3", "x"}, "--precision expects"},
    {{"--precision", "5.5", "x"}, "--precision expects"},
    {{"--plot", "f.png", "--x", "0:1:5", "x"}, "must end in \".svg\", not \"f.png\""},
    {{"--plot", ".svg", "--x", "0:1:5", "x"}, "must end in \".svg\""},
    {{"--plot", "f.svg.gz", "--x", "0:1:5", "x"}, "must end in \".svg\""},
    {{"--ylim", "0:1", "x"}, "--ylim sets the y range of --plot, which is missing"},
    {{"--plot", "f.svg", "--x", "0:1:5", "--ylim", "1:1", "x"}, "--ylim expects LO:HI"},
    {{"--plot", "f.svg", "--x", "0:1:5", "--ylim", "2:1", "x"}, "--ylim expects LO:HI"},
    {{"--plot", "f.svg", "--x", "0:1:5", "--ylim", "0:inf", "x"}, "--ylim expects LO:HI"},
    {{"--plot", "f.svg", "--x", "0:1:5", "--ylim", "1", "x"}, "--ylim expects LO:HI"},
    {{"--plot", "f.svg", "--x", "0:1:5", "--ylim", "0:1:2", "x"}, "--ylim expects LO:HI"},
};

TEST(Options, UsageErrors) {
  for (const TUsageRow& row : UsageRows) {
    SCOPED_TRACE(::testing::PrintToString(row.Args));
    try {
      ParseOptions(row.Args);
      ADD_FAILURE() << "accepted";
    } catch (const EUsageError& e) {
      EXPECT_NE(std::string(e.what()).find(row.Message), std::string::npos) << e.what();
    }
  }
}

// The points of a grid: both ends exact, evenly spaced, finite even between
// the largest doubles.
TEST(Options, GridPoints) {
  TAxis axis{true, 0, 1, 5};
  const double expected[] = {0, 0.25, 0.5, 0.75, 1};
  for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(axis.At(i), expected[i]);
  TAxis wide{true, -1.7e308, 1.7e308, 3};
  EXPECT_EQ(wide.At(0), -1.7e308);
  EXPECT_EQ(wide.At(1), 0);
  EXPECT_EQ(wide.At(2), 1.7e308);
  TAxis single{true, 2, 9, 1};
  EXPECT_EQ(single.At(0), 2);
}

// Values as the command prints them: the fewest digits that read back as the
// same double, or --precision digits as %g gives them.
struct TFormatRow {
  double Value;
  int Precision;
  const char* Text;
};

const TFormatRow FormatRows[] = {
    {0.1, 0, "0.1"},
    {1 - 0.69314718055994529, 0, "0.3068528194400547"},  // "%.17g" added a noise digit: ...5471
    {1.0 / 3, 0, "0.3333333333333333"},
    {2, 0, "2"},
    {-0.0, 0, "-0"},
    {1e15, 0, "1000000000000000"},
    {1e16, 0, "1e+16"},                                  // no digits beyond the double's
    {123456789012345678.0, 0, "1.2345678901234568e+17"},
    {0.0001, 0, "0.0001"},                               // not "1e-04"
    {0.00001, 0, "1e-05"},
    {-2.2250738585072014e-308, 0, "-2.2250738585072014e-308"},
    {5e-324, 0, "5e-324"},
    {1.7976931348623157e308, 0, "1.7976931348623157e+308"},
    {INFINITY, 0, "inf"},
    {-INFINITY, 0, "-inf"},
    {NAN, 0, "nan"},
    {-NAN, 0, "nan"},                                    // printf and to_chars both write "-nan"
    {1.0 / 3, 3, "0.333"},
    {0.1, 17, "0.10000000000000001"},
    {123456, 3, "1.23e+05"},
    {-NAN, 5, "nan"},
    {-INFINITY, 1, "-inf"},
};

TEST(Options, FormatValue) {
  for (const TFormatRow& row : FormatRows) {
    SCOPED_TRACE(::testing::PrintToString(row.Text));
    EXPECT_EQ(FormatValue(row.Value, row.Precision), row.Text);
  }
}

// The shortest form reads back as the same double and no form with a digit
// fewer does, over doubles of every magnitude.
TEST(Options, FormatValueIsTheShortestExactForm) {
  std::uint64_t bits = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 20000; ++i) {
    bits = bits * 6364136223846793005u + 1442695040888963407u;  // a fixed sequence of bit patterns
    double value;
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value)) continue;
    const std::string text = FormatValue(value);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
    // The significant digits: without the leading zeros, nor the trailing
    // zeros of a whole number, which only hold places ("1115285344460980").
    std::string digitText;
    for (char c : text.substr(0, text.find('e')))
      if (c >= '0' && c <= '9') digitText += c;
    digitText.erase(0, digitText.find_first_not_of('0'));
    if (text.find_first_of(".e") == std::string::npos) digitText.erase(digitText.find_last_not_of('0') + 1);
    const std::size_t digits = digitText.size();
    if (digits < 2) continue;
    char shorter[64];
    std::snprintf(shorter, sizeof shorter, "%.*g", static_cast<int>(digits - 1), value);
    EXPECT_NE(std::strtod(shorter, nullptr), value) << text << " and " << shorter;
  }
}

}  // namespace
}  // namespace quill
