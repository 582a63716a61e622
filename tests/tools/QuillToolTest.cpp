// The quill command as a user runs it: the built program (under the emulator
// on i386 and the other cross-built targets) with its output, its error lines and its exit status. Messages and
// error positions are taken from an evaluator in this process, so that the
// tests check how the command shows them rather than the parser again.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quill/QuillEvaluator.h"
#include "backend/Code.h"
#include "quill/quill.h"
#include "support/EvaluatorInternals.h"
#include "support/Machine.h"
#include "symbols/Builtins.h"
#include "tools/Listing.h"
#include "tools/Options.h"

namespace quill {
namespace {

using TArgs = std::vector<std::string>;

#if defined(__x86_64__) || defined(__aarch64__)
constexpr bool HasNative = true;
#else
constexpr bool HasNative = false;
#endif

struct TRun {
  int Status = -1;
  std::string Out;
  std::string Err;
};

std::string ShellQuote(const std::string& AText) {
  std::string quoted = "'";
  for (char c : AText) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string ReadFile(const std::string& AName) {
  std::ifstream file(AName, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A formula error as this process's evaluator reports it.
struct TFormulaError {
  std::string Message;
  int Position = 0;
};

TFormulaError FormulaErrorOf(const std::string& AFormula) {
  TQuillEvaluator evaluator;
  evaluator.SetFormula(AFormula);
  try {
    evaluator.Compile();
  } catch (const ESyntaxError& e) {
    return {e.what(), evaluator.ErrorPosition()};
  }
  ADD_FAILURE() << AFormula << " compiled";
  return {};
}

class QuillTool : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/quill-tool-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    FDir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(FDir); }

  // Runs the command with AArgs and AInput on standard input; AStdout and
  // AStderr, when given, replace the files that standard output and standard
  // error go to.
  TRun Run(const TArgs& AArgs, const std::string& AInput = "", const std::string& AStdout = "",
           const std::string& AStderr = "") {
    std::string in = FDir + "/in", out = AStdout.empty() ? FDir + "/out" : AStdout;
    std::string err = AStderr.empty() ? FDir + "/err" : AStderr;
    std::ofstream(in, std::ios::binary) << AInput;
    // The emulator's command: words separated by blanks (qemu-aarch64 -L /usr/aarch64-linux-gnu).
    std::string command;
    std::istringstream emulator(QUILL_EMULATOR);
    for (std::string word; emulator >> word;) command += ShellQuote(word) + " ";
    command += ShellQuote(QUILL_TOOL_PATH);
    for (const std::string& arg : AArgs) command += " " + ShellQuote(arg);
    command += " <" + ShellQuote(in) + " >" + ShellQuote(out) + " 2>" + ShellQuote(err);
    TRun run;
    int status = std::system(command.c_str());
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (AStdout.empty()) run.Out = ReadFile(out);
    if (AStderr.empty()) run.Err = ReadFile(err);
    return run;
  }

  std::string FDir;
};

// -- Values --------------------------------------------------------------------

struct TValueRow {
  TArgs Args;
  const char* Out;
};

const TValueRow ValueRows[] = {
    {{"1+2"}, "3\n"},
    {{"x*y+z", "2", "3", "4"}, "10\n"},
    {{"0.1"}, "0.1\n"},  // the shortest form that reads back exactly
    {{"1/3"}, "0.3333333333333333\n"},
    {{"1-ln(2)"}, "0.3068528194400547\n"},
    {{"10^-5"}, "1e-05\n"},
    {{"2^60"}, "1.152921504606847e+18\n"},
    {{"--precision", "3", "1/3"}, "0.333\n"},
    {{"--precision=17", "0.1"}, "0.10000000000000001\n"},
    {{"--precision", "2", "x*1e6", "1.25"}, "1.2e+06\n"},
    {{"2^0.5"}, "1.4142135623730951\n"},
    {{"1/0"}, "inf\n"},
    {{"--", "-1/0"}, "-inf\n"},
    {{"ln(-1)"}, "nan\n"},  // whatever the sign of the NaN
    {{"sqrt(-1)"}, "nan\n"},
    {{"--", "-x*2", "3"}, "-6\n"},
    {{"x^2", "-3"}, "9\n"},
    {{"x", "-inf"}, "-inf\n"},
    {{"--var", "r=2", "--var=h=0.25", "r*h + x", "1"}, "1.5\n"},
    {{"sin(x)^2 + cos(x)^2", "0.5"}, "1\n"},
};

TEST_F(QuillTool, PrintsTheValue) {
  for (const TValueRow& row : ValueRows) {
    SCOPED_TRACE(::testing::PrintToString(row.Args));
    TRun run = Run(row.Args);
    EXPECT_EQ(run.Out, row.Out);
    EXPECT_EQ(run.Err, "");
    EXPECT_EQ(run.Status, 0);
  }
}

TEST_F(QuillTool, NativeCodeModelWhereTheTargetHasIt) {
  TRun run = Run({"--native", "x*2+1", "3"});
  if (HasNative) {
    EXPECT_EQ(run.Out, "7\n");
    EXPECT_EQ(run.Status, 0);
  } else {
    EXPECT_EQ(run.Err, "quill: Exception: The native code model exists on x86-64 and AArch64 only\n");
    EXPECT_EQ(run.Status, 1);
  }
}

// The portable model everywhere; --disasm then lists its program.
TEST_F(QuillTool, PortableCodeModel) {
  TRun run = Run({"--portable", "x*2+1", "3"});
  EXPECT_EQ(run.Out, "7\n");
  EXPECT_EQ(run.Status, 0);
  run = Run({"--portable", "--disasm", "x*2+1", "3"});
  EXPECT_NE(run.Out.find("Mul RK"), std::string::npos) << run.Out;
  EXPECT_NE(run.Out.find("Return"), std::string::npos) << run.Out;
  EXPECT_EQ(run.Status, 0);
}

// -- Errors --------------------------------------------------------------------

// The caret line for AFormula: a blank per character before the position, a
// tab for a tab, nothing for the continuation bytes of UTF-8.
std::string ExpectedCaret(const std::string& AFormula, int APosition) {
  std::string caret;
  for (int i = 0; i < APosition - 1 && i < static_cast<int>(AFormula.size()); ++i) {
    auto c = static_cast<unsigned char>(AFormula[i]);
    if (c == '\t') caret += '\t';
    else if ((c & 0xC0) != 0x80) caret += ' ';
  }
  return caret + "^";
}

TEST_F(QuillTool, FormulaErrorsShowTheFormulaAndACaret) {
  const std::string formulas[] = {
      "x +* 2",
      "2*",                   // found at the end: the caret goes one past it
      "",                     // the empty formula
      "sin(x) + nosuch(1)",
      "1 +\t(2",              // a tab before the position stays a tab
      "\xC3\xA9t\xC3\xA9 + 1", // UTF-8: one column per character
  };
  for (const std::string& formula : formulas) {
    SCOPED_TRACE(::testing::PrintToString(formula));
    TFormulaError expected = FormulaErrorOf(formula);
    TRun run = Run({"--", formula});
    EXPECT_EQ(run.Err, "quill: ESyntaxError: " + expected.Message + "\n" + formula + "\n" +
                           ExpectedCaret(formula, expected.Position) + "\n");
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Status, 1);
  }
}

TEST_F(QuillTool, AFormulaWithALineBreakStaysOnItsLine) {
  std::string formula = "1 +\n* 2";
  TFormulaError expected = FormulaErrorOf(formula);
  TRun run = Run({formula});
  EXPECT_EQ(run.Err, "quill: ESyntaxError: " + expected.Message + "\n1 + * 2\n" +
                         ExpectedCaret("1 + * 2", expected.Position) + "\n");
}

TEST_F(QuillTool, OtherExceptionsAreOneLine) {
  std::string message;
  try {
    TQuillEvaluator evaluator;
    evaluator.SetFormula("5%3");
    evaluator.Compile();
  } catch (const Exception& e) {
    message = std::string(e.ClassName()) + ": " + e.what();
  }
  TRun run = Run({"5%3"});
  EXPECT_EQ(run.Err, "quill: " + message + "\n");
  EXPECT_EQ(run.Status, 1);
}

TEST_F(QuillTool, AFailedWriteIsAnError) {
  TRun run = Run({"1+2"}, "", "/dev/full");
  EXPECT_EQ(run.Err, "quill: EInOutError: Cannot write to standard output: No space left on device\n");
  EXPECT_EQ(run.Status, 1);
}

TEST_F(QuillTool, UsageErrorsExitWithTwo) {
  const TArgs rows[] = {{},
                        {"-x^2"},
                        {"x", "abc"},
                        {"--x", "1:2", "x"},
                        {"--bogus", "x"},
                        {"--var", "x=2", "x"},     // a name the evaluator has already
                        {"--var", "sin=2", "x"},
                        {"--var", "a b=2", "a"}};  // a name no formula can use
  for (const TArgs& args : rows) {
    SCOPED_TRACE(::testing::PrintToString(args));
    TRun run = Run(args);
    EXPECT_EQ(run.Err.rfind("quill: ", 0), 0u) << run.Err;
    EXPECT_NE(run.Err.find("\nusage: quill"), std::string::npos) << run.Err;
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Status, 2);
  }
}

TEST_F(QuillTool, HelpAndVersion) {
  TRun help = Run({"--help"});
  EXPECT_NE(help.Out.find("usage: quill"), std::string::npos);
  EXPECT_EQ(help.Status, 0);
  // Every built-in of the library's table, as a formula calls it.
  for (const TBuiltin& builtin : Builtins) {
    std::string name = builtin.Name;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_NE(help.Out.find(" " + name + (builtin.ParamCount == 0 ? "()" : "(x")), std::string::npos) << name;
  }
  TRun version = Run({"--version"});
  EXPECT_EQ(version.Out, std::string("quill ") + quill_version() + " (" + QUILL_TARGET_NAME + ")\n");
  EXPECT_EQ(version.Status, 0);
}

// -- Standard input ------------------------------------------------------------

TEST_F(QuillTool, FormulasFromStandardInputGiveOneLineEach) {
  TFormulaError syntax = FormulaErrorOf("2*");
  TFormulaError empty = FormulaErrorOf("");
  TFormulaError unknown = FormulaErrorOf("nosuch");
  TRun run = Run({"-", "5"}, "1+1\n2*\n\nx+1\r\nnosuch\n");
  EXPECT_EQ(run.Out, "2\n"
                     "error: ESyntaxError: " + syntax.Message + " at position 3\n" +
                     "error: ESyntaxError: " + empty.Message + " at position 1\n" +
                     "6\n"  // CR LF is a line break too
                     "error: ESyntaxError: " + unknown.Message + " at position " + std::to_string(unknown.Position) + "\n");
  EXPECT_NE(run.Err.find("quill: ESyntaxError: " + syntax.Message + "\n2*\n  ^\n"), std::string::npos) << run.Err;
  EXPECT_EQ(run.Status, 1);

  TRun precise = Run({"--precision", "4", "-"}, "1/3\n0.1\n");
  EXPECT_EQ(precise.Out, "0.3333\n0.1\n");

  TRun good = Run({"-"}, "1\n2+x");  // the last line needs no line break
  EXPECT_EQ(good.Out, "1\n2\n");
  EXPECT_EQ(good.Err, "");
  EXPECT_EQ(good.Status, 0);
  EXPECT_EQ(Run({"-"}, "").Status, 0);
}

// -- Grids, plots, dumps, listings, benchmarks ----------------------------------

TEST_F(QuillTool, GridsPrintCsvWithTheAxesUsed) {
  TRun xy = Run({"--x", "0:1:3", "--y", "-1:1:2", "x+y"});
  EXPECT_EQ(xy.Out, "x,y,value\n0,-1,-1\n0,1,1\n0.5,-1,-0.5\n0.5,1,1.5\n1,-1,0\n1,1,2\n");
  EXPECT_EQ(xy.Status, 0);
  TRun z = Run({"--z", "0:2:3", "z*10 + x", "0.5"});  // the coordinate goes to x, the first free axis
  EXPECT_EQ(z.Out, "z,value\n0,0.5\n1,10.5\n2,20.5\n");
  TRun precise = Run({"--precision", "2", "--x", "0:1:4", "x/3"});  // the coordinates too
  EXPECT_EQ(precise.Out, "x,value\n0,0\n0.33,0.11\n0.67,0.22\n1,0.33\n");
  TRun special = Run({"--x", "-1:1:3", "1/x"});
  EXPECT_EQ(special.Out, "x,value\n-1,-1\n0,inf\n1,1\n");
  TRun all = Run({"--x", "0:1:2", "--y", "0:1:3", "--z", "0:1:4", "x+y+z"});
  EXPECT_EQ(all.Out.rfind("x,y,z,value\n0,0,0,0\n", 0), 0u);
  EXPECT_EQ(std::count(all.Out.begin(), all.Out.end(), '\n'), 1 + 2 * 3 * 4);
}

// A grid on several threads prints what it prints on one, byte for byte: in
// one block of points, and over several blocks with an inner axis too long
// to keep the texts of all its points.
TEST_F(QuillTool, GridsOnThreads) {
  const TArgs grids[] = {{"--x", "-2:2:300", "--y", "0:1:200", "sin(x)*exp(y)+x^2.5"},
                         {"--x", "0:1:2", "--y", "-1:1:70001", "x*y+1"}};
  for (const TArgs& grid : grids) {
    SCOPED_TRACE(::testing::PrintToString(grid));
    TRun one = Run(grid);
    for (const char* threads : {"2", "3", "0"}) {
      std::vector<std::string> args = {"--threads", threads};
      args.insert(args.end(), grid.begin(), grid.end());
      TRun many = Run(args);
      EXPECT_EQ(many.Status, 0);
      EXPECT_TRUE(many.Out == one.Out) << "--threads " << threads;
    }
  }
}

// -- Tables --------------------------------------------------------------------

// Columns that name variables bind them (any case; x, y, z too), the others
// pass through as they were read, quotes and all; --var binds the rest; rows
// print with a value column, in the shortest exact form.
TEST_F(QuillTool, TablesAddAValueColumn) {
  const std::string table = "id,Price,qty,note,X\n"
                            "1,2.5,4,\"a, b\",0.1\n"
                            "2,3,1,\"x \"\"q\"\"\nsecond line\",-2\r\n"
                            "\n"
                            "3,1e3,2,plain,inf\n";
  const std::string expected = "id,Price,qty,note,X,value\n"
                               "1,2.5,4,\"a, b\",0.1,5.5\n"
                               "2,3,1,\"x \"\"q\"\"\nsecond line\",-2,-8.5\n"
                               "3,1e3,2,plain,inf,inf\n";
  std::ofstream(FDir + "/t.csv", std::ios::binary) << table;
  for (const TArgs& args : {TArgs{"--var", "d=0.5", "--table", FDir + "/t.csv", "price*qty*(1-d)+x*10*d"},
                            TArgs{"--var=d=0.5", "--threads", "0", "--table", "-", "price*qty*(1-d)+x*10*d"}}) {
    TRun run = Run(args, table);
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, expected);
  }
  TRun run = Run({"--table", FDir + "/t.csv", "--", "price*qty*(1-d)+x*10*d"});
  EXPECT_EQ(run.Status, 1);  // d: neither a column nor a --var
  run = Run({"--table", "-", "a*2"}, "\xEF\xBB\xBF" "a,b\n1.5,x\n");  // a byte order mark before the header
  EXPECT_EQ(run.Out, "\xEF\xBB\xBF" "a,b,value\n1.5,x,3\n");
}

// Many rows, over several chunks and threads: every row reads back as the
// value this process computes, and the rows keep their order.
TEST_F(QuillTool, LongTablesStreamInOrder) {
  const std::size_t rows = testing::UnderEmulator ? 30000 : 100000;
  std::string table = "a,b,label\n";
  for (std::size_t i = 0; i < rows; ++i)
    table += std::to_string(i) + "," + std::to_string(0.25 * static_cast<double>(i % 97)) + ",r" + std::to_string(i) + "\n";
  TRun run = Run({"--threads", "0", "--table", "-", "(a-b)/(a+b+1)"}, table);
  ASSERT_EQ(run.Status, 0) << run.Err;
  std::istringstream out(run.Out);
  std::string line;
  std::getline(out, line);
  EXPECT_EQ(line, "a,b,label,value");
  for (std::size_t i = 0; i < rows; ++i) {
    ASSERT_TRUE(std::getline(out, line)) << i;
    const double a = static_cast<double>(i), b = 0.25 * static_cast<double>(i % 97);
    const std::string prefix = std::to_string(i) + "," + std::to_string(b) + ",r" + std::to_string(i) + ",";
    ASSERT_EQ(line.substr(0, prefix.size()), prefix) << i;
    ASSERT_EQ(std::strtod(line.c_str() + prefix.size(), nullptr), (a - b) / (a + b + 1)) << i;
  }
  EXPECT_FALSE(std::getline(out, line));
}

// A bad row stops the table: the rows before it are printed, none after, and
// the message names its line (the header is line 1) and column.
TEST_F(QuillTool, TableErrorsNameTheLineAndColumn) {
  struct TRow {
    const char* Input;
    const char* Formula;
    const char* Out;
    const char* Message;
  } rows[] = {
      {"a,b\n1,2\n3,zz\n5,6\n", "a+b", "a,b,value\n1,2,3\n", "line 3, column 2 (\"b\"): \"zz\" is not a number"},
      {"a,b\n1,2\n3,\n", "a+b", "a,b,value\n1,2,3\n", "line 3, column 2 (\"b\"): \"\" is not a number"},
      {"a,b\n1,2\n3\n5,6\n", "a+b", "a,b,value\n1,2,3\n", "line 3: 1 fields where the header has 2"},
      {"a,b\n1,2,3\n", "a", "a,b,value\n", "line 2: 3 fields where the header has 2"},
      {"a,b\n1,2\n", "a+x", "", "line 1: the formula reads x, which no column binds"},
      {"A,a\n1,2\n", "a", "", "line 1, column 2 (\"a\"): a second column for that variable"},
      {"", "1", "", "line 1: the table has no header"},
      {"a\n\"1\n", "a", "a,value\n", "line 2: a quoted field is not closed"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Input);
    TRun run = Run({"--table", "-", row.Formula}, row.Input);
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Out, row.Out);
    EXPECT_EQ(run.Err, std::string("quill: Exception: ") + row.Message + "\n");
  }
  TRun missing = Run({"--table", FDir + "/none.csv", "a"});
  EXPECT_EQ(missing.Status, 1);
  EXPECT_NE(missing.Err.find("Cannot open"), std::string::npos);
  EXPECT_EQ(Run({"--table", "-", "a", "1"}).Status, 2);  // the point comes from the table
  EXPECT_EQ(Run({"--table", "-", "--x", "0:1:3", "a"}).Status, 2);
}

// Every row of a grid reads back as its point and the value this process
// computes there, exactly: across blocks, on threads, with a long axis.
TEST_F(QuillTool, GridRowsReadBackExactly) {
  const TAxis x{true, -1, 1, 3}, y{true, -3.7, 1e5, 3}, z{true, 0.1, 0.7, 40000};
  TRun run = Run({"--threads", "3", "--x", "-1:1:3", "--y", "-3.7:1e5:3", "--z", "0.1:0.7:40000", "x*y - z/7"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  TQuillEvaluator evaluator;
  evaluator.SetFormula("x*y - z/7");
  evaluator.Compile();
  std::istringstream lines(run.Out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "x,y,z,value");
  std::uint64_t rows = 0, wrong = 0;
  for (std::uint64_t i = 0; i < 3; ++i)
    for (std::uint64_t j = 0; j < 3; ++j)
      for (std::uint64_t k = 0; k < 40000; ++k, ++rows) {
        ASSERT_TRUE(std::getline(lines, line)) << "row " << rows;
        double read[4];
        const char* text = line.c_str();
        for (double& value : read) {
          char* end = nullptr;
          value = std::strtod(text, &end);
          text = *end == ',' ? end + 1 : end;
        }
        const double expected[4] = {x.At(i), y.At(j), z.At(k), evaluator.Evaluate3D(x.At(i), y.At(j), z.At(k))};
        if (std::memcmp(read, expected, sizeof read) != 0 && ++wrong <= 5) ADD_FAILURE() << "row " << rows << ": " << line;
      }
  EXPECT_EQ(wrong, 0u);
  EXPECT_FALSE(std::getline(lines, line));
}

// The progress line goes to standard error when it is a terminal, a
// pseudo-terminal here, and is erased at the end; not when standard output
// goes to the same terminal, where it would break the rows.
TEST_F(QuillTool, LongGridsShowTheirProgressOnATerminal) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  // What the command wrote to the terminal: read while it runs, since the
  // terminal holds only a few kilobytes, and until nothing more comes.
  auto runOnTerminal = [&](const std::string& AStdout) {
    std::string text;
    std::atomic<bool> done{false};
    std::thread reader([&] {
      char buffer[4096];
      for (;;) {
        pollfd poll{master, POLLIN, 0};
        if (::poll(&poll, 1, 200) <= 0) {
          if (done) break;
          continue;
        }
        ssize_t length = ::read(master, buffer, sizeof buffer);
        if (length <= 0) break;
        text.append(buffer, static_cast<std::size_t>(length));
      }
    });
    // Short rows, as the terminal takes them slowly.
    TRun run = Run({"--precision", "1", "--x", "0:1:1000001", "0"}, "", AStdout, terminal);
    done = true;
    reader.join();
    EXPECT_EQ(run.Status, 0);
    return text;
  };
  // The slave end stays open between the runs, so that the master never
  // reads the end of a session.
  int slave = ::open(terminal.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  const std::string shown = runOnTerminal("");
  EXPECT_TRUE(std::regex_match(shown, std::regex("(\rquill: [0-9]+% of 1000001 points *)+\r +\r"))) << shown;
  const std::string rows = runOnTerminal(terminal);
  EXPECT_EQ(rows.find("% of"), std::string::npos);
  EXPECT_NE(rows.find("1,0"), std::string::npos);
  ::close(slave);
  ::close(master);
}

// Whether AFile is well-formed XML, by xmllint; skipped where it is missing.
void ExpectWellFormed(const std::string& AFile) {
  if (std::string(QUILL_XMLLINT).empty()) {
    std::printf("xmllint (libxml2-utils) is not installed: %s not checked\n", AFile.c_str());
    return;
  }
  std::string command = ShellQuote(QUILL_XMLLINT) + " --noout " + ShellQuote(AFile);
  EXPECT_EQ(std::system(command.c_str()), 0) << ReadFile(AFile);
}

TEST_F(QuillTool, PlotsAreWellFormedSvg) {
  const std::string file = FDir + "/plot.svg";
  const TArgs rows[] = {
      {"--plot", file, "--x", "-3:3:61", "1/x"},    // a pole: the curve breaks
      {"--plot", file, "--x", "-2:-1:5", "ln(x)"},  // no finite value at all
      {"--plot", file, "--x", "0:6.3:200", "sin(x)*y", "1e300"},
  };
  for (const TArgs& args : rows) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::filesystem::remove(file);
    TRun run = Run(args);
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, "");
    std::string svg = ReadFile(file);
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    EXPECT_NE(svg.find("<title>" + args[4] + "</title>"), std::string::npos);
    ExpectWellFormed(file);
  }
  EXPECT_NE(ReadFile(file).find("<path"), std::string::npos);

  // --ylim: the ticks of that range and no others.
  TRun limited = Run({"--plot", file, "--x", "-6:6:400", "--ylim", "-2:2", "tg(x)"});
  EXPECT_EQ(limited.Status, 0) << limited.Err;
  const std::string svg = ReadFile(file);
  for (const char* tick : {">-2</text>", ">-1</text>", ">0</text>", ">1</text>", ">2</text>"})
    EXPECT_NE(svg.find(tick), std::string::npos) << tick;
  EXPECT_EQ(svg.find(">3</text>"), std::string::npos);
}

// SVG in a file named .png would fool whatever opens it.
TEST_F(QuillTool, APlotGoesIntoAnSvgFileOnly) {
  const std::string file = FDir + "/plot.png";
  TRun run = Run({"--plot", file, "--x", "0:1:5", "x"});
  EXPECT_EQ(run.Err.rfind("quill: --plot writes SVG only: the file name must end in \".svg\"", 0), 0u) << run.Err;
  EXPECT_EQ(run.Status, 2);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(QuillTool, APlotThatCannotBeWrittenIsAnError) {
  TRun run = Run({"--plot", FDir + "/no/such/folder/plot.svg", "--x", "0:1:5", "x"});
  EXPECT_EQ(run.Err.rfind("quill: EInOutError: Cannot create \"" + FDir + "/no/such/folder/plot.svg\"", 0), 0u) << run.Err;
  EXPECT_EQ(std::count(run.Err.begin(), run.Err.end(), '\n'), 1);
  EXPECT_EQ(run.Status, 1);
}

// The same listing in every run: names instead of addresses, LF line ends.
TEST_F(QuillTool, DumpListsTheCommandsByName) {
  TRun run = Run({"--dump", "--var", "rate=2", "--", "-x*rate + 0.1 - sin(2)^2 * sum(1, 2.5) / pi()"});
  EXPECT_EQ(run.Out,
            "variable X\nfunction NEG 1\nvariable RATE\noperation *\nconstant 0.1\noperation +\n"
            "constant 2\nfunction SIN 1\nconstant 2\noperation ^\nconstant 1\nconstant 2.5\nfunction SUM 2\n"
            "operation *\nfunction PI 0\noperation /\noperation -\n");
  EXPECT_EQ(run.Status, 0);
}

// Host functions by name, and "?" for a cell that no name is bound to any
// more; the library's own dump file keeps its format.
TEST(CommandListing, NamesEveryKindOfCommand) {
  TQuillEvaluator evaluator;
  double rate = 0, gone = 0;
  evaluator.AddVariable("Rate", &rate);
  evaluator.AddVariable("gone", &gone);
  evaluator.AddFunc("Hyp", [](double AA, double AB) { return AA + AB; });
  evaluator.SetFormula("hyp(rate, -0.1) % gone + 1e300");
  TEvaluatorInternals(evaluator).Translate();  // "%" translates, and the code generator refuses it
  evaluator.DeleteVariable("gone");
  EXPECT_EQ(CommandListing(evaluator),
            "variable RATE\nconstant 0.1\nfunction NEG 1\nhost function HYP 2\nvariable ?\n"
            "operation %\nconstant 1e+300\noperation +\n");
}

// The listing is the one the code generator wrote: its lines run on without
// gaps over the whole routine, as long as the routine this process compiles
// (whose addresses differ), in each model with machine code (the x87
// templates on i386). CodeGenTest compares the bytes.
TEST_F(QuillTool, DisasmListsTheRoutine) {
  if (!testing::HasX87Model && !HasNative)
    GTEST_SKIP() << "the target has no machine-code model: --disasm lists the program";
  struct TModelRow {
    const char* Option;
    TCodeModel Model;
    const char* Expected;  // an instruction the routine must hold
  };
  std::vector<TModelRow> rows;
  if (testing::HasX87Model) rows.push_back({"--x87", cmX87, "fsin"});
#if defined(__aarch64__)
  rows.push_back({"--native", cmNative, "fadd"});
#else
  if (HasNative) rows.push_back({"--native", cmNative, "addsd"});
#endif
  const std::string formula = "sin(x) + 1";
  for (const TModelRow& row : rows) {
    SCOPED_TRACE(row.Option);
    TQuillEvaluator evaluator;
    evaluator.SetCodeModel(row.Model);
    evaluator.SetFormula(formula);
    evaluator.Compile();
    TRun run = Run({row.Option, "--disasm", formula});
    ASSERT_EQ(run.Status, 0) << run.Err;
    const std::regex line("([0-9A-F]{4})  ([0-9A-F]+) +(\\S.*)");
    std::istringstream lines(run.Out);
    std::string text, lastText, bytes;
    bool sawExpected = false;
    while (std::getline(lines, text)) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(text, match, line)) << text;
      EXPECT_EQ(std::stoul(match[1].str(), nullptr, 16), bytes.size() / 2) << text;  // no gaps
      bytes += match[2].str();
      lastText = match[3].str();
      sawExpected = sawExpected || lastText.rfind(row.Expected, 0) == 0;
    }
    EXPECT_EQ(bytes.size() / 2, static_cast<std::size_t>(evaluator.Code().Size()));
    EXPECT_TRUE(sawExpected) << run.Out;
    if (row.Model == cmX87) {
      EXPECT_EQ(lastText, "ret");
    }
  }
}

TEST_F(QuillTool, BenchReportsRates) {
  TRun run = Run({"--bench", "x*x + 1", "2"});
  EXPECT_TRUE(std::regex_match(run.Out, std::regex("evaluations per second: [1-9][0-9]*\n"
                                                   "nanoseconds per evaluation: [0-9]+\\.[0-9]{2}\n")))
      << run.Out;
  EXPECT_EQ(run.Status, 0);
}

}  // namespace
}  // namespace quill

namespace quill {
namespace {

// --extended chooses the extended language; a hint stands under the caret;
// --help lists both levels.
TEST_F(QuillTool, ExtendedLanguage) {
  TRun run = Run({"--extended", "x < 0 ? -x : max(x, y, 1)", "-2"});
  EXPECT_EQ(run.Out, "2\n");
  EXPECT_EQ(run.Status, 0);
  run = Run({"--extended", "--dump", "x > 1 ? 1 : 2"});
  EXPECT_EQ(run.Out, "variable X\nconstant 1\noperation >\nif\nconstant 1\nelse\nconstant 2\nend if\n");
  run = Run({"tan(x)"});
  EXPECT_EQ(run.Err, "quill: ESyntaxError: Unknown function or variable \"tan\"\ntan(x)\n^\n"
                     "did you mean tg? (or use the extended language)\n");
  EXPECT_EQ(run.Status, 1);
  TRun help = Run({"--help"});
  for (const char* text : {"--extended", "clip(v, lo, hi)", "min(x, y, ...)", "if(c, a, b)", "tan = tg", "atan2(y, x)"})
    EXPECT_NE(help.Out.find(text), std::string::npos) << text;
}

}  // namespace
}  // namespace quill
