// The code buffer: appends, growth in 1024-byte steps, pattern search and the
// peephole pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "backend/Code.h"
#if defined(__x86_64__) || defined(__i386__)
#include "backend/x87/CodeGen.h"
#endif
#include "support/Machine.h"

namespace quill {
namespace {

using testing::Hex;

std::string CodeHex(const TCode& ACode) { return Hex(ACode.Buffer(), static_cast<std::size_t>(ACode.Size())); }

TEST(Code, AppendsInTheirByteOrder) {
  TCode code;
  EXPECT_EQ(code.Capacity(), 1024);
  EXPECT_EQ(code.Size(), 0);
  code.AddCodeWord(0xD9EE);            // words: most significant byte first
  code.AddCodeDWord(1);                // dwords: least significant first
  code.AddCodeByte(0xC3);
  code.AddCodeDouble(2.0);             // memory order
  code.AddCodeQWord(0x0102030405060708);
  EXPECT_EQ(CodeHex(code), "D9EE" "01000000" "C3" "0000000000000040" "0807060504030201");
}

TEST(Code, GrowsInSteps) {
  TCode code;
  for (int i = 0; i < 1023; ++i) code.AddCodeByte(static_cast<std::uint8_t>(i));
  code.AddCodeByte(0xAA);              // fills the block exactly: no growth
  EXPECT_EQ(code.Capacity(), 1024);
  EXPECT_EQ(code.Size(), 1024);
  code.AddCodeByte(0xBB);              // full: grows first
  EXPECT_EQ(code.Capacity(), 2048);
  EXPECT_EQ(code.Size(), 1025);
  for (int i = 0; i < 1023; ++i) ASSERT_EQ(code.Buffer()[i], static_cast<std::uint8_t>(i));
  EXPECT_EQ(code.Buffer()[1023], 0xAA);
  EXPECT_EQ(code.Buffer()[1024], 0xBB);

  TCode exact;                         // exactly four bytes free: no growth
  for (int i = 0; i < 1020; ++i) exact.AddCodeByte(0);
  exact.AddCodeDWord(-1);
  EXPECT_EQ(exact.Capacity(), 1024);
  TCode short3;                        // three bytes free: grows first
  for (int i = 0; i < 1021; ++i) short3.AddCodeByte(0);
  short3.AddCodeDWord(-1);
  EXPECT_EQ(short3.Capacity(), 2048);
  EXPECT_EQ(short3.Size(), 1025);
  EXPECT_EQ(Hex(short3.Buffer() + 1021, 4), "FFFFFFFF");

  code.Rewind();                       // capacity never shrinks
  EXPECT_EQ(code.Size(), 0);
  EXPECT_EQ(code.Capacity(), 2048);
}

TEST(Code, CodePosFindsTheFirstOccurrenceWithinTheCode) {
  TCode code;
  for (std::uint8_t b : {0x01, 0x02, 0x02, 0x02, 0x03}) code.AddCodeByte(b);
  code.AddCodeByte(0x04);
  code.Rewind();                       // the bytes stay in the block but are no longer code
  for (std::uint8_t b : {0x01, 0x02, 0x02, 0x02, 0x03}) code.AddCodeByte(b);
  EXPECT_EQ(code.CodePos(""), 0);
  EXPECT_EQ(code.CodePos("\x02\x02"), 1);       // overlapping occurrences: the first
  EXPECT_EQ(code.CodePos("\x02\x03"), 3);       // ends at the last byte
  EXPECT_EQ(code.CodePos("\x03\x04"), -1);      // would need a byte beyond Size
  EXPECT_EQ(code.CodePos("\x01\x02\x02\x02\x03\x04"), -1);
  EXPECT_EQ(code.CodePos(std::string_view("\x05", 1)), -1);
}

#if defined(__x86_64__) || defined(__i386__)
// The peephole pass of the x87 model, with the templates' own pattern.
TEST(Code, OptimizeDeletesEveryPair) {
  const std::string pattern(TEmitter::PeepholePattern());
  const auto patternSize = static_cast<std::int32_t>(pattern.size());
  auto append = [](TCode& ACode, std::string_view ABytes) {
    for (char c : ABytes) ACode.AddCodeByte(static_cast<std::uint8_t>(c));
  };

  TCode none;
  append(none, "\xD9\xEE\xC3");
  none.Optimize(pattern);
  EXPECT_EQ(CodeHex(none), "D9EEC3");

  TCode two;
  append(two, "\xD9\xEB");
  append(two, pattern);
  append(two, "\xDE\xC1");
  append(two, pattern);
  append(two, "\xC3");
  std::int32_t before = two.Size();
  two.Optimize(pattern);
  EXPECT_EQ(two.Size(), before - 2 * patternSize);
  EXPECT_EQ(CodeHex(two), "D9EBDEC1C3");
  EXPECT_EQ(two.Buffer()[two.Size() - 1], 0xC3);  // the return stays last
}

// The pass against the plain byte-by-byte form of it, on code made of whole
// patterns, their beginnings and ends, and other bytes, so that occurrences
// lie back to back, at both ends and beside near misses.
TEST(Code, OptimizeMatchesAPlainForwardPass) {
  const std::string pattern(TEmitter::PeepholePattern());
  std::vector<std::int32_t> found;  // where the plain pass found each occurrence
  auto plainPass = [&](const std::string& ACode) {
    std::string result;
    found.clear();
    for (std::size_t read = 0; read < ACode.size();) {
      if (ACode.compare(read, pattern.size(), pattern) == 0) {
        found.push_back(static_cast<std::int32_t>(read));
        read += pattern.size();
      } else {
        result += ACode[read++];
      }
    }
    return result;
  };
  const std::string pieces[] = {pattern, pattern.substr(0, 4), pattern.substr(0, pattern.size() - 1),
                                pattern.substr(1), pattern.substr(7), "\xC3", "\xD9\xEE", std::string(1, pattern[0])};
  unsigned seed = 12345;
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int count = round % 40;
    for (int i = 0; i < count; ++i) {
      seed = seed * 1103515245 + 12345;
      text += pieces[(seed >> 16) % std::size(pieces)];
    }
    TCode code;
    for (char c : text) code.AddCodeByte(static_cast<std::uint8_t>(c));
    code.Optimize(pattern);
    const std::string expected = plainPass(text);
    ASSERT_EQ(CodeHex(code), Hex(reinterpret_cast<const std::uint8_t*>(expected.data()), expected.size()))
        << "round " << round;
    // Deleting where the writer noted the occurrences gives the same code.
    TCode noted;
    for (char c : text) noted.AddCodeByte(static_cast<std::uint8_t>(c));
    noted.Delete(found, static_cast<std::int32_t>(pattern.size()));
    ASSERT_EQ(CodeHex(noted), CodeHex(code)) << "round " << round;
  }
}
#endif

// An instruction appended within a few bytes of the end of the capacity is
// whole, and the next one grows the buffer first.
TEST(Code, InstructionsFitUpToTheLastByte) {
  constexpr TInsn FaddP = {{0xDE, 0xC1}, 2, "faddp st(1), st"};
  TCode code;
  while (code.Capacity() < 4096) code.AddCodeByte(0x90);
  while (code.Size() < code.Capacity() - 2) code.AddCodeByte(0x90);
  code.AddInsn(FaddP);  // the last two bytes of the capacity
  EXPECT_EQ(code.Size(), code.Capacity());
  code.AddInsn(FaddP);  // grows first
  EXPECT_EQ(Hex(code.Buffer() + code.Size() - 4, 4), "DEC1DEC1");
}

// A long routine keeps every byte through the growth of the buffer, its
// sealing (which hands the written memory back piece by piece as it copies)
// and its reopening.
TEST(Code, ALongRoutineKeepsEveryByte) {
  std::vector<std::uint8_t> bytes(5 * 1024 * 1024 + 12345);
  std::uint32_t state = 12345;
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>((state = state * 1103515245u + 12345u) >> 24);
  TCode code;
  for (std::size_t at = 0; at < bytes.size(); at += 7)
    code.AddBytes(bytes.data() + at, static_cast<std::int32_t>(std::min<std::size_t>(7, bytes.size() - at)));
  ASSERT_EQ(code.Size(), static_cast<std::int32_t>(bytes.size()));
  code.Seal();
  ASSERT_TRUE(code.IsSealed());
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), code.Entry()));
  code.PatchByte(3, 0x90);
  bytes[3] = 0x90;
  EXPECT_FALSE(code.IsSealed());
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), code.Buffer()));
  code.Seal();
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), code.Entry()));
}

// A routine runs only when sealed, from a block of the code arena, where the
// buffer then shows it; an append reopens it for writing with the code kept,
// and Rewind releases the block.
TEST(Code, SealedCodeRunsAndReopensForWriting) {
  TCode code;
  EXPECT_EQ(code.Entry(), nullptr);
  for (std::uint8_t b : testing::ReturnIntCode(42)) code.AddCodeByte(b);
  const long blocks = TCodeArena::LiveBlocks();
  code.Seal();
  EXPECT_TRUE(code.IsSealed());
  EXPECT_EQ(TCodeArena::LiveBlocks(), blocks + 1);
  EXPECT_EQ(code.Buffer(), code.Entry());
  auto routine = reinterpret_cast<int (*)()>(const_cast<std::uint8_t*>(code.Entry()));
  EXPECT_EQ(routine(), 42);
  const std::vector<std::uint8_t> other = testing::ReturnIntCode(43);
  for (std::size_t i = 0; i < other.size(); ++i) code.PatchByte(static_cast<std::int32_t>(i), other[i]);
  EXPECT_FALSE(code.IsSealed());
  EXPECT_EQ(TCodeArena::LiveBlocks(), blocks);
  code.Seal();
  EXPECT_EQ(CodeHex(code), Hex(other.data(), other.size()));
  // The new block is where the old one ran: under a translator that caches
  // code per address (qemu-user) the arena maps those bytes anew first.
  EXPECT_EQ(reinterpret_cast<int (*)()>(const_cast<std::uint8_t*>(code.Entry()))(), 43);
  code.Rewind();
  EXPECT_FALSE(code.IsSealed());
  EXPECT_EQ(code.Entry(), nullptr);
  EXPECT_EQ(TCodeArena::LiveBlocks(), blocks);
}

}  // namespace
}  // namespace quill
