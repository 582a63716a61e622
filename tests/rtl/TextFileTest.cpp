// TTextFile: CR LF lines, truncation, and an EInOutError at the very step that
// fails, with what was written before left in the file.
#include "rtl/TextFile.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "quill/Exceptions.h"

namespace quill {
namespace {

using namespace std::string_literals;

// Open descriptors of this process, to show that no path leaks one.
int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}

// Each test works in a fresh directory of its own.
class TextFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/quill-textfile-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    FDir = pattern;
    FDescriptors = OpenDescriptors();
  }
  void TearDown() override {
    std::filesystem::remove_all(FDir);
    EXPECT_EQ(OpenDescriptors(), FDescriptors) << "a file descriptor leaked";
  }

  std::string PathOf(const std::string& AName) const { return FDir + "/" + AName; }

  static std::string Contents(const std::string& APath) {
    std::ifstream in(APath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string FDir;
  int FDescriptors = 0;
};

TEST_F(TextFileTest, WritesTextAndCrLfLineEnds) {
  std::string path = PathOf("dump.txt");
  TTextFile file;
  file.Rewrite(path);
  file.WriteLine("2");
  file.Write("x");
  file.WriteLine(" VARIABLE");
  file.WriteLine("");
  file.Write("a\0b"s);
  file.Close();
  EXPECT_EQ(Contents(path), "2\r\nx VARIABLE\r\n\r\na\0b"s);
}

TEST_F(TextFileTest, RewriteTruncatesAndCreatesEmptyFiles) {
  std::string path = PathOf("dump.txt");
  std::ofstream(path) << "an older and much longer content\n";
  TTextFile file;
  file.Rewrite(path);
  file.WriteLine("1");
  file.Close();
  EXPECT_EQ(Contents(path), "1\r\n");

  file.Rewrite(path);  // nothing written: the file is emptied, still there
  file.Close();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(Contents(path), "");
}

// Rewrite on an open file closes it first; the destructor closes quietly.
TEST_F(TextFileTest, ReopeningAndDestructionCloseTheFile) {
  {
    TTextFile file;
    file.Rewrite(PathOf("first.txt"));
    file.WriteLine("one");
    file.Rewrite(PathOf("second.txt"));
    file.WriteLine("two");
  }
  EXPECT_EQ(Contents(PathOf("first.txt")), "one\r\n");
  EXPECT_EQ(Contents(PathOf("second.txt")), "two\r\n");
}

TEST_F(TextFileTest, EachFailingStepRaisesInOutError) {
  struct {
    const char* What;
    void (*Steps)(TTextFile&, const std::string&);
    std::string Message;  // "DIR" stands for the test's directory
    int ErrorCode;
  } const cases[] = {
      {"create in a missing directory",
       [](TTextFile& AFile, const std::string& ADir) { AFile.Rewrite(ADir + "/missing/dump.txt"); },
       "Cannot create \"DIR/missing/dump.txt\": No such file or directory", ENOENT},
      {"create where a directory is",
       [](TTextFile& AFile, const std::string& ADir) { AFile.Rewrite(ADir); },
       "Cannot create \"DIR\": Is a directory", EISDIR},
      {"write to a full device",
       [](TTextFile& AFile, const std::string&) {
         AFile.Rewrite("/dev/full");
         AFile.Write("2");
       },
       "Cannot write \"/dev/full\": No space left on device", ENOSPC},
      {"line to a full device",
       [](TTextFile& AFile, const std::string&) {
         AFile.Rewrite("/dev/full");
         AFile.WriteLine("");
       },
       "Cannot write \"/dev/full\": No space left on device", ENOSPC},
      {"write after close",
       [](TTextFile& AFile, const std::string& ADir) {
         AFile.Rewrite(ADir + "/dump.txt");
         AFile.Close();
         AFile.WriteLine("late");
       },
       "Cannot write: the file is not open", EBADF},
      {"write before any rewrite", [](TTextFile& AFile, const std::string&) { AFile.Write("early"); },
       "Cannot write: the file is not open", EBADF},
  };
  for (const auto& c : cases) {
    std::string expected = c.Message;
    if (auto at = expected.find("DIR"); at != std::string::npos) expected.replace(at, 3, FDir);
    TTextFile file;
    try {
      c.Steps(file, FDir);
      ADD_FAILURE() << c.What << ": no error";
    } catch (const EInOutError& e) {
      EXPECT_EQ(e.Message(), expected) << c.What;
      EXPECT_EQ(e.ErrorCode(), c.ErrorCode) << c.What;
      EXPECT_STREQ(e.ClassName(), "EInOutError");
    }
  }
}

// With the file size limit 12 bytes, the third line is cut by the system after
// "gh" (a partial write); the write of the rest fails, and the raise says so.
// The lines before it stay in the file.
TEST_F(TextFileTest, LinesBeforeAFailureStay) {
  std::string path = PathOf("dump.txt");
  std::optional<EInOutError> failure;
  int linesWritten = 0;
  {
    struct sigaction ignore = {}, previousAction = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previousAction), 0);
    rlimit previousLimit = {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previousLimit), 0);
    rlimit small = previousLimit;
    small.rlim_cur = 12;

    TTextFile file;
    file.Rewrite(path);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    try {
      for (const char* line : {"abc", "def", "ghi", "jkl"}) {
        file.WriteLine(line);
        ++linesWritten;
      }
    } catch (const EInOutError& e) {
      failure = e;
    }
    setrlimit(RLIMIT_FSIZE, &previousLimit);
    sigaction(SIGXFSZ, &previousAction, nullptr);
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(linesWritten, 2);
  EXPECT_EQ(failure->ErrorCode(), EFBIG);
  EXPECT_EQ(failure->Message(), "Cannot write \"" + path + "\": File too large");
  EXPECT_EQ(Contents(path), "abc\r\ndef\r\ngh");
}

}  // namespace
}  // namespace quill
