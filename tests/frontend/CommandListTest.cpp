// The command list: its text dump line by line, emptying and refilling it,
// and a failing file that raises EInOutError and leaves the list alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quill/Exceptions.h"
#include "support/Commands.h"
#include "support/EvaluatorInternals.h"

namespace quill {
namespace {

using namespace quill::testing;

// The mark that starts a variable's line: the low byte of its cell address + 87.
std::string VariableLine(const double& ACell) {
  return std::string(1, static_cast<char>((reinterpret_cast<std::intptr_t>(&ACell) & 0xFF) + 87)) + " VARIABLE";
}

// The lines joined with CR LF after each, as the dump writes them.
std::string Lines(const std::vector<std::string>& ALines) {
  std::string text;
  for (const std::string& line : ALines) text += line + "\r\n";
  return text;
}

// Each test works in a fresh directory of its own.
class CommandList : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "quill-commandlist-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    FDir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(FDir); }

  std::string PathOf(const std::string& AName) const { return FDir + "/" + AName; }

  static std::string Contents(const std::string& APath) {
    std::ifstream in(APath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The dump of the list, read back.
  std::string Dump(const TCommandList& AList) {
    AList.WriteToFile(PathOf("dump.txt"));
    return Contents(PathOf("dump.txt"));
  }

  TQuillEvaluator Evaluator;
  TEvaluatorInternals Internals{Evaluator};
  std::string FDir;
};

TEST_F(CommandList, EmptyListDumpsToAnEmptyFile) {
  TCommandList list;
  list.WriteToFile(PathOf("new.txt"));
  EXPECT_TRUE(std::filesystem::exists(PathOf("new.txt")));
  EXPECT_EQ(Contents(PathOf("new.txt")), "");

  std::ofstream(PathOf("old.txt")) << "2\r\n1\r\n+\r\n";
  list.WriteToFile(PathOf("old.txt"));
  EXPECT_EQ(Contents(PathOf("old.txt")), "");
}

// Dumps of translated formulas; the list is the same after the dump.
TEST_F(CommandList, DumpsOfFormulas) {
  Evaluator.AddFunc("Area", [](double AW, double AH) { return AW * AH; });
  struct {
    const char* Formula;
    std::vector<std::string> Lines;
  } const cases[] = {
      {"2*x+1", {"2", VariableLine(_x), "*", "1", "+"}},
      {"sin(x)", {VariableLine(_x), "FUNCTION 200"}},
      {"-x", {VariableLine(_x), "FUNCTION 199"}},
      {"y/2.5-PI()", {VariableLine(_y), "2.5", "/", "FUNCTION 222", "-"}},
      {"2^z%3", {"2", VariableLine(_z), "^", "3", "%"}},
      {"Area(1, 2)", {"1", "2", "EXTERNAL 2"}},
  };
  for (const auto& c : cases) {
    Evaluator.SetFormula(c.Formula);
    Internals.Translate();
    const std::vector<TCommand> before = Entries(Evaluator.Commands());
    EXPECT_EQ(Dump(Evaluator.Commands()), Lines(c.Lines)) << c.Formula;
    EXPECT_EQ(Entries(Evaluator.Commands()), before) << c.Formula;
  }
}

// Constants in general format with 15 significant digits; each operation as
// its character.
TEST_F(CommandList, DumpOfConstantsAndOperations) {
  TCommandList list;
  Fill(list, {Const(2), Const(2.5), Const(-0.75), Const(100), Const(0.1 + 0.2), Const(1.0 / 3), Const(0.0001),
              Const(1e-5), Const(-1.5e-300), Const(999999999999999), Const(1e15), Const(1e20),
              Const(123456789012345678.0), Op(otNone), Op(otAdd), Op(otSub), Op(otMul), Op(otDiv), Op(otMod),
              Op(otPow)});
  EXPECT_EQ(Dump(list), Lines({"2", "2.5", "-0.75", "100", "0.3", "0.333333333333333", "0.0001", "1E-5", "-1.5E-300",
                               "999999999999999", "1E15", "1E20", "1.23456789012346E17", "_", "+", "-", "*", "/", "%",
                               "^"}));
}

TEST_F(CommandList, FreeAllEmptiesTheListForRefilling) {
  TCommandList list;
  list.FreeAll();  // nothing to free
  EXPECT_EQ(list.Count(), 0);
  Fill(list, {Const(1), Var(&_x), Op(otAdd)});
  list.FreeAll();
  EXPECT_EQ(list.Count(), 0);
  list.Add(new TStackItem(siConst, 7, otNone, 0, 0));
  EXPECT_EQ(Entries(list), std::vector<TCommand>{Const(7)});
  EXPECT_EQ(Dump(list), "7\r\n");
}

// A file that cannot be created or written raises EInOutError; the list stays.
TEST_F(CommandList, FileFailuresRaiseInOutError) {
  TCommandList list;
  Fill(list, {Const(2), Var(&_x), Op(otMul)});
  for (const std::string& path : {std::string("/dev/full"), PathOf("missing/dump.txt"), FDir}) {
    EXPECT_THROW(list.WriteToFile(path), EInOutError) << path;
    EXPECT_EQ(Entries(list), (std::vector<TCommand>{Const(2), Var(&_x), Op(otMul)})) << path;
  }
}

}  // namespace
}  // namespace quill
