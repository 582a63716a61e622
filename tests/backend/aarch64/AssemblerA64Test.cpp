// The A64 assembler: each instruction form beside the words it must make and
// the listing it prints; labels bound before and after their branches and
// literal loads, and displacements out of reach; the constant pool; the
// offsets no form can hold.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "backend/aarch64/Assembler_a64.h"
#include "quill/Exceptions.h"

namespace quill::a64 {
namespace {

// The code as instruction words in hex, separated by blanks ("D65F03C0").
std::string Words(const TCode& ACode) {
  std::string words;
  // The loop steps four bytes at a time and stops before a trailing partial word, so code whose
  // size is not a multiple of four loses its last bytes here; empty code gives an empty string,
  // which no row expects.
  for (std::int32_t at = 0; at + 4 <= ACode.Size(); at += 4) {
    std::uint32_t word;
    // Copying the bytes into a word, rather than casting the buffer pointer, avoids an unaligned
    // read. The word comes out in the host's byte order, so on a little-endian host it matches the
    // instruction word as A64 defines it.
    std::memcpy(&word, ACode.Buffer() + at, 4);
    // A blank, eight hex digits and the terminator need ten characters, so twelve is enough.
    char text[12];
    // Only a word after the first gets a leading blank, so two returns print as "D65F03C0
    // D65F03C0", with no blank at either end.
    std::snprintf(text, sizeof text, "%s%08X", at ? " " : "", word);
    words += text;
  }
  return words;
}

// The listing's texts without offsets and bytes, one per line.
std::string Texts(const std::string& AListing) {
  // The text starts 30 characters into each line: six for the offset column and its two blanks,
  // then 24 for the bytes.
  constexpr std::size_t TextColumn = 6 + 24;  // "0000  " and the bytes' column
  std::istringstream lines(AListing);
  std::string texts;
  // Lines are joined with a newline between them and none after the last, which is the form of the
  // rows' Text, for example "movz x3, #0x5678\nmovk x3, #0x1234, lsl #16". A line shorter than the
  // column makes substr throw std::out_of_range.
  for (std::string line; std::getline(lines, line);) texts += (texts.empty() ? "" : "\n") + line.substr(TextColumn);
  return texts;
}

// One instruction form: Write emits it into a fresh assembler, and after Finish the code must
// equal Words and the listing must equal Text.
struct TEncodingRow {
  std::function<void(TAssembler&)> Write;
  const char* Words;  // instruction words in hex
  const char* Text;   // the listing's lines
};

// Every expected word is what GNU as makes of the listing's text.
const std::vector<TEncodingRow> Encodings = {
    // floating point, scalar and two lanes
    {[](TAssembler& a) { a.Fp(fadd, v0, v1, v2, false); },                "1E622820", "fadd d0, d1, d2"},
    {[](TAssembler& a) { a.Fp(fsub, v31, v30, v29, false); },             "1E7D3BDF", "fsub d31, d30, d29"},
    {[](TAssembler& a) { a.Fp(fmul, v7, v8, v9, false); },                "1E690907", "fmul d7, d8, d9"},
    {[](TAssembler& a) { a.Fp(fdiv, v16, v17, v18, false); },             "1E721A30", "fdiv d16, d17, d18"},
    {[](TAssembler& a) { a.Fp(fadd, v0, v1, v2, true); },                 "4E62D420", "fadd v0.2d, v1.2d, v2.2d"},
    {[](TAssembler& a) { a.Fp(fsub, v3, v4, v5, true); },                 "4EE5D483", "fsub v3.2d, v4.2d, v5.2d"},
    {[](TAssembler& a) { a.Fp(fmul, v31, v0, v15, true); },               "6E6FDC1F", "fmul v31.2d, v0.2d, v15.2d"},
    {[](TAssembler& a) { a.Fp(fdiv, v8, v9, v10, true); },                "6E6AFD28", "fdiv v8.2d, v9.2d, v10.2d"},
    {[](TAssembler& a) { a.Fp(fsqrt, v0, v1, false); },                   "1E61C020", "fsqrt d0, d1"},
    {[](TAssembler& a) { a.Fp(fneg, v2, v3, false); },                    "1E614062", "fneg d2, d3"},
    {[](TAssembler& a) { a.Fp(fabs, v4, v5, false); },                    "1E60C0A4", "fabs d4, d5"},
    {[](TAssembler& a) { a.Fp(fmov, v6, v7, false); },                    "1E6040E6", "fmov d6, d7"},
    {[](TAssembler& a) { a.Fp(fsqrt, v0, v1, true); },                    "6EE1F820", "fsqrt v0.2d, v1.2d"},
    {[](TAssembler& a) { a.Fp(fneg, v2, v3, true); },                     "6EE0F862", "fneg v2.2d, v3.2d"},
    {[](TAssembler& a) { a.Fp(fabs, v4, v5, true); },                     "4EE0F8A4", "fabs v4.2d, v5.2d"},
    {[](TAssembler& a) { a.Fp(fmov, v6, v7, true); },                     "4EA71CE6", "mov v6.16b, v7.16b"},
    {[](TAssembler& a) { a.MoviZero(v9); },                               "6F00E409", "movi v9.2d, #0"},
    {[](TAssembler& a) { a.DupLane(v0, v1, 0); },                         "4E080420", "dup v0.2d, v1.d[0]"},
    {[](TAssembler& a) { a.DupLane(v2, v3, 1); },                         "4E180462", "dup v2.2d, v3.d[1]"},
    // comparisons, selections and rounding (the extended language)
    {[](TAssembler& a) { a.Fp(fcmeq, v0, v1, v2, true); },                "4E62E420", "fcmeq v0.2d, v1.2d, v2.2d"},
    {[](TAssembler& a) { a.Fp(fcmge, v30, v31, v3, true); },              "6E63E7FE", "fcmge v30.2d, v31.2d, v3.2d"},
    {[](TAssembler& a) { a.Fp(fcmgt, v31, v26, v4, true); },              "6EE4E75F", "fcmgt v31.2d, v26.2d, v4.2d"},
    {[](TAssembler& a) { a.Fp(fcmgt, v0, v1, v2, false); },               "7EE2E420", "fcmgt d0, d1, d2"},
    {[](TAssembler& a) { a.Fp(frintm, v0, v1, false); },                  "1E654020", "frintm d0, d1"},
    {[](TAssembler& a) { a.Fp(frintp, v2, v3, true); },                   "4EE18862", "frintp v2.2d, v3.2d"},
    {[](TAssembler& a) { a.Fp(frintz, v4, v5, false); },                  "1E65C0A4", "frintz d4, d5"},
    {[](TAssembler& a) { a.Fp(frinta, v6, v7, true); },                   "6E6188E6", "frinta v6.2d, v7.2d"},
    {[](TAssembler& a) { a.Logic(lgAnd, v0, v31, v0); },                  "4E201FE0", "and v0.16b, v31.16b, v0.16b"},
    {[](TAssembler& a) { a.Logic(lgBic, v1, v31, v1); },                  "4E611FE1", "bic v1.16b, v31.16b, v1.16b"},
    {[](TAssembler& a) { a.Logic(lgOrn, v31, v31, v25); },                "4EF91FFF", "orn v31.16b, v31.16b, v25.16b"},
    {[](TAssembler& a) { a.Logic(lgBsl, v31, v0, v26); },                 "6E7A1C1F", "bsl v31.16b, v0.16b, v26.16b"},
    {[](TAssembler& a) { a.Logic(lgBit, v3, v26, v31); },                 "6EBF1F43", "bit v3.16b, v26.16b, v31.16b"},
    {[](TAssembler& a) { a.Mvn(v4, v4); },                                "6E205884", "mvn v4.16b, v4.16b"},
    {[](TAssembler& a) { a.FcmeqZero(v5, v5); },                          "4EE0D8A5", "fcmeq v5.2d, v5.2d, #0.0"},
    {[](TAssembler& a) { a.Fcmp(v0, v26); },                              "1E7A2000", "fcmp d0, d26"},
    {[](TAssembler& a) { a.FcmpZero(v7); },                               "1E6020E8", "fcmp d7, #0.0"},
    {[](TAssembler& a) { a.Fcsel(v0, v0, v1, hi); },                      "1E618C00", "fcsel d0, d0, d1, hi"},
    {[](TAssembler& a) { a.Fcsel(v2, v3, v2, vs); },                      "1E626C62", "fcsel d2, d3, d2, vs"},
    {[](TAssembler& a) { a.Cset(x16, ls); },                              "9A9F87F0", "cset x16, ls"},
    {[](TAssembler& a) { a.Scvtf(v0, x16); },                             "9E620200", "scvtf d0, x16"},
    // loads and stores of doubles: scaled, unscaled (ldur/stur) where the scaled form cannot hold the offset,
    // pre- and post-index, 16 bytes, pairs
    {[](TAssembler& a) { a.Ldr(v0, Ptr(x1)); },                           "FD400020", "ldr d0, [x1]"},
    {[](TAssembler& a) { a.Ldr(v1, Ptr(sp, 8)); },                        "FD4007E1", "ldr d1, [sp, #8]"},
    {[](TAssembler& a) { a.Ldr(v2, Ptr(x3, 32760)); },                    "FD7FFC62", "ldr d2, [x3, #32760]"},
    {[](TAssembler& a) { a.Ldr(v3, Ptr(x4, -8)); },                       "FC5F8083", "ldur d3, [x4, #-8]"},
    {[](TAssembler& a) { a.Ldr(v4, Ptr(x5, 3)); },                        "FC4030A4", "ldur d4, [x5, #3]"},
    {[](TAssembler& a) { a.Ldr(v5, Ptr(x6, 255)); },                      "FC4FF0C5", "ldur d5, [x6, #255]"},
    {[](TAssembler& a) { a.Ldr(v6, PostIndex(x19, 8)); },                 "FC408666", "ldr d6, [x19], #8"},
    {[](TAssembler& a) { a.Ldr(v7, PreIndex(x20, -256)); },               "FC500E87", "ldr d7, [x20, #-256]!"},
    {[](TAssembler& a) { a.Str(v0, Ptr(sp, 16)); },                       "FD000BE0", "str d0, [sp, #16]"},
    {[](TAssembler& a) { a.Str(v1, Ptr(x29, -16)); },                     "FC1F03A1", "stur d1, [x29, #-16]"},
    {[](TAssembler& a) { a.Str(v2, PostIndex(x1, -8)); },                 "FC1F8422", "str d2, [x1], #-8"},
    {[](TAssembler& a) { a.Str(v3, PreIndex(sp, -16)); },                 "FC1F0FE3", "str d3, [sp, #-16]!"},
    {[](TAssembler& a) { a.Ldr(v0, PostIndex(x19, 16), true); },          "3CC10660", "ldr q0, [x19], #16"},
    {[](TAssembler& a) { a.Ldr(v1, Ptr(x2, 65520), true); },              "3DFFFC41", "ldr q1, [x2, #65520]"},
    {[](TAssembler& a) { a.Ldr(v2, Ptr(x2, 8), true); },                  "3CC08042", "ldur q2, [x2, #8]"},
    {[](TAssembler& a) { a.Ldr(v1, Ptr(x9, x20), true); },                "3CF46921", "ldr q1, [x9, x20]"},
    {[](TAssembler& a) { a.Ldr(v17, Ptr(x22, x20), true); },              "3CF46AD1", "ldr q17, [x22, x20]"},
    {[](TAssembler& a) { a.Ldr(v1, Ptr(x9, x20)); },                      "FC746921", "ldr d1, [x9, x20]"},
    {[](TAssembler& a) { a.Str(v3, Ptr(x4, 32), true); },                 "3D800883", "str q3, [x4, #32]"},
    {[](TAssembler& a) { a.Str(v4, Ptr(x4, -32), true); },                "3C9E0084", "stur q4, [x4, #-32]"},
    {[](TAssembler& a) { a.Str(v5, PostIndex(x21, 32), true); },          "3C8206A5", "str q5, [x21], #32"},
    {[](TAssembler& a) { a.Ld1r(v0, x1); },                               "4D40CC20", "ld1r {v0.2d}, [x1]"},
    {[](TAssembler& a) { a.Ld1r(v31, sp); },                              "4D40CFFF", "ld1r {v31.2d}, [sp]"},
    // general registers: movz/movk skipping zero halves; sp against xzr; add/sub with lsl #12
    {[](TAssembler& a) { a.Mov(x0, std::uint64_t{0}); },                  "D2800000", "movz x0, #0x0"},
    {[](TAssembler& a) { a.Mov(x1, std::uint64_t{0x1234}); },             "D2824681", "movz x1, #0x1234"},
    {[](TAssembler& a) { a.Mov(x2, std::uint64_t{0x10000}); },            "D2A00022", "movz x2, #0x1, lsl #16"},
    {[](TAssembler& a) { a.Mov(x3, std::uint64_t{0x12345678}); },         "D28ACF03 F2A24683", "movz x3, #0x5678\nmovk x3, #0x1234, lsl #16"},
    {[](TAssembler& a) { a.Mov(x4, std::uint64_t{0xDEAD0000BEEF0000}); }, "D2B7DDE4 F2FBD5A4", "movz x4, #0xbeef, lsl #16\nmovk x4, #0xdead, lsl #48"},
    {[](TAssembler& a) { a.Mov(x5, std::uint64_t{0x4000000000000000}); }, "D2E80005", "movz x5, #0x4000, lsl #48"},
    {[](TAssembler& a) { a.Mov(x6, ~std::uint64_t{0}); },                 "D29FFFE6 F2BFFFE6 F2DFFFE6 F2FFFFE6", "movz x6, #0xffff\nmovk x6, #0xffff, lsl #16\nmovk x6, #0xffff, lsl #32\nmovk x6, #0xffff, lsl #48"},
    {[](TAssembler& a) { a.Mov(x0, x1); },                                "AA0103E0", "mov x0, x1"},
    {[](TAssembler& a) { a.Mov(x30, x19); },                              "AA1303FE", "mov x30, x19"},
    {[](TAssembler& a) { a.Mov(sp, x29); },                               "910003BF", "mov sp, x29"},
    {[](TAssembler& a) { a.Mov(x29, sp); },                               "910003FD", "mov x29, sp"},
    {[](TAssembler& a) { a.Add(x0, x1, 16); },                            "91004020", "add x0, x1, #16"},
    {[](TAssembler& a) { a.Add(sp, sp, 4095); },                          "913FFFFF", "add sp, sp, #4095"},
    {[](TAssembler& a) { a.Add(x2, sp, 4096); },                          "914007E2", "add x2, sp, #1, lsl #12"},
    {[](TAssembler& a) { a.Add(x16, x16, x20); },                         "8B140210", "add x16, x16, x20"},
    {[](TAssembler& a) { a.Sub(sp, sp, 4095 * 4096); },                   "D17FFFFF", "sub sp, sp, #4095, lsl #12"},
    {[](TAssembler& a) { a.Sub(x19, x19, 1); },                           "D1000673", "sub x19, x19, #1"},
    {[](TAssembler& a) { a.Subs(x20, x20, 2); },                          "F1000A94", "subs x20, x20, #2"},
    {[](TAssembler& a) { a.Cmp(x17, x15); },                              "EB0F023F", "cmp x17, x15"},
    {[](TAssembler& a) { a.TstBit(x23, 0); },                             "F24002FF", "tst x23, #0x1"},
    {[](TAssembler& a) { a.TstBit(x2, 5); },                              "F27B005F", "tst x2, #0x20"},
    {[](TAssembler& a) { a.Lsr(x23, x23, 1); },                           "D341FEF7", "lsr x23, x23, #1"},
    {[](TAssembler& a) { a.Lsr(x0, x9, 63); },                            "D37FFD20", "lsr x0, x9, #63"},
    {[](TAssembler& a) { a.Subs(xzr, sp, 0); },                           "F10003FF", "subs xzr, sp, #0"},
    {[](TAssembler& a) { a.Ldr(x0, Ptr(x1)); },                           "F9400020", "ldr x0, [x1]"},
    {[](TAssembler& a) { a.Ldr(x16, Ptr(x19, 32760)); },                  "F97FFE70", "ldr x16, [x19, #32760]"},
    {[](TAssembler& a) { a.Ldr(x2, Ptr(sp, -8)); },                       "F85F83E2", "ldur x2, [sp, #-8]"},
    {[](TAssembler& a) { a.Ldr(x3, PostIndex(x4, 8)); },                  "F8408483", "ldr x3, [x4], #8"},
    {[](TAssembler& a) { a.Str(x0, Ptr(sp, 8)); },                        "F90007E0", "str x0, [sp, #8]"},
    {[](TAssembler& a) { a.Str(xzr, Ptr(sp)); },                          "F90003FF", "str xzr, [sp]"},
    {[](TAssembler& a) { a.Str(x5, Ptr(x6, 4)); },                        "F80040C5", "stur x5, [x6, #4]"},
    {[](TAssembler& a) { a.Str(x7, PreIndex(sp, -16)); },                 "F81F0FE7", "str x7, [sp, #-16]!"},
    {[](TAssembler& a) { a.Ldp(x29, x30, PostIndex(sp, 16)); },           "A8C17BFD", "ldp x29, x30, [sp], #16"},
    {[](TAssembler& a) { a.Stp(x29, x30, PreIndex(sp, -16)); },           "A9BF7BFD", "stp x29, x30, [sp, #-16]!"},
    {[](TAssembler& a) { a.Stp(x19, x20, Ptr(sp, 16)); },                 "A90153F3", "stp x19, x20, [sp, #16]"},
    {[](TAssembler& a) { a.Ldp(x21, xzr, Ptr(x0, -512)); },               "A9607C15", "ldp x21, xzr, [x0, #-512]"},
    {[](TAssembler& a) { a.MrsThreadPointer(x0); },                       "D53BD040", "mrs x0, tpidr_el0"},
    {[](TAssembler& a) { a.MrsThreadPointer(x18); },                      "D53BD052", "mrs x18, tpidr_el0"},
    // control
    {[](TAssembler& a) { a.Blr(x16); },                                   "D63F0200", "blr x16"},
    {[](TAssembler& a) { a.Br(x17); },                                    "D61F0220", "br x17"},
    {[](TAssembler& a) { a.Ret(); },                                      "D65F03C0", "ret"},
};

TEST(AssemblerA64, EncodesEachFormAsListed) {
  for (const TEncodingRow& row : Encodings) {
    // Each row gets its own code and assembler, so every row's words and listing start at offset 0
    // and no label or pool entry carries over from another row.
    TCode code;
    // The second argument is true, as in every test here that reads Listing(); the tests that only
    // look at the words or at what raises leave it out.
    TAssembler a(code, true);
    row.Write(a);
    // Finish is called even for rows without labels, so the words are compared in the state the
    // assembler hands them out.
    a.Finish();
    // A lambda cannot be printed, so a failed row is named by its expected listing text.
    EXPECT_EQ(Words(code), row.Words) << row.Text;
    EXPECT_EQ(Texts(a.Listing()), row.Text);
  }
}

// Forward branches and literal loads are patched by Finish, backward ones
// are complete at once, each counted in words from the branch itself; the
// pool follows the code, 8-byte aligned, each value once, and a load after
// it reaches back.
TEST(AssemblerA64, LabelsAndThePool) {
  TCode code;
  // Offsets in the comments below are bytes from the start of the code. Each branch or literal
  // load holds its distance in words, counted from its own address.
  TAssembler a(code, true);
  // Labels print in the order they are made: top is L0 and next is L1. The pool's slots follow as
  // L2 and L3.
  const TLabel top = a.NewLabel(), next = a.NewLabel();
  a.Bind(top);
  // This is forward to next at 12, patched by Finish: 3 words, so imm19 is 3 in 54000061, with
  // condition ne.
  a.B(ne, next);                                  // 0
  // This is backward to top, complete at once: -1 word, stored as imm19 0x7FFFF in 54FFFFE2.
  a.B(hs, top);                                   // 4
  a.B(next);                                      // 8
  a.Bind(next);
  a.B(top);                                       // 12
  // Constant returns a label for the pool slot. The slot's address is only known once WritePool
  // places it.
  const TLabel two = a.Constant(2.0);
  // This is from 16 to the slot at 40: 6 words, so 5C0000DF.
  a.Ldr(v31, two);                                // 16
  // A 64-bit pattern goes into its own 8-byte slot at 48. It is loaded into x0, so the literal
  // form for general registers (58...) is chosen: 7 words ahead gives 580000E0.
  a.Ldr(x0, a.Constant(std::uint64_t{0x123456789ABCDEF0}));  // 20
  // The same value 2.0 gets the existing slot, not a new one: 16 bytes ahead is 4 words, so
  // 5C000081.
  a.Ldr(v1, a.Constant(2.0));                     // 24: the first slot again
  // Seven words back from 28 to 0 gives imm19 0x7FFF9, so 54FFFF20.
  a.B(eq, top);                                   // 28
  a.Ret();                                        // 32
  // The code ends at 36 and the pool must be 8-byte aligned. The word at 36 fills up to 40 and is
  // listed as udf #0, then 2.0 and the pattern follow, each in low-then-high word order.
  a.WritePool();                                  // 36: udf, 40: 2.0, 48: the pattern
  // A load written after the pool reaches back to its slot: -16 bytes is -4 words, so 5CFFFF82.
  a.Ldr(v2, two);                                 // 56: back to 40
  // This is fifteen words back from 60 to 0, with condition lo: 54FFFE23.
  a.B(lo, top);                                   // 60
  a.Finish();
  EXPECT_EQ(Words(code), "54000061 54FFFFE2 14000001 17FFFFFD 5C0000DF 580000E0 5C000081 54FFFF20 D65F03C0 00000000 "
                         "00000000 40000000 9ABCDEF0 12345678 5CFFFF82 54FFFE23");
  EXPECT_EQ(Texts(a.Listing()),
            "b.ne L1\nb.hs L0\nb L1\nb L0\nldr d31, L2\nldr x0, L3\nldr d1, L2\nb.eq L0\nret\nudf #0\n"
            "dq 0x4000000000000000\ndq 0x123456789abcdef0\nldr d2, L2\nb.lo L0");

  TCode unbound;
  // No listing is asked for here; only the raise matters.
  TAssembler b(unbound);
  // The label is made inline and never bound, so the branch can never be patched. Finish raises
  // instead of leaving a zero displacement.
  b.B(b.NewLabel());
  EXPECT_THROW(b.Finish(), Exception);
}

// b.cond and literal loads reach 1 MiB back and 1 MiB - 4 forward;
// one word further raises, whether the label was bound before (at once) or
// after (in Finish).
TEST(AssemblerA64, BranchesOutOfRangeRaise) {
  // The 19-bit signed word displacement of b.cond and literal loads spans -2^18 to 2^18 - 1 words.
  // In bytes that is 1 MiB back and 1 MiB - 4 forward.
  constexpr int Reach = 1 << 18;  // words
  // This returns true only for a quill Exception with exactly this message. A run that does not
  // throw returns false, and any other exception type escapes and fails the test.
  auto raises = [](const std::function<void()>& AWrite) {
    try {
      AWrite();
    } catch (const Exception& e) {
      return std::string(e.what()) == "JUMP OUT OF RANGE";
    }
    return false;
  };
  // Raises when AWrite names a label ADistance words back (bound before) or
  // ahead (bound after).
  auto raisesAt = [&](int ADistance, const std::function<void(TAssembler&, TLabel)>& AWrite) {
    TCode code;
    TAssembler a(code);
    const TLabel label = a.NewLabel();
    // Zero counts as backward. No call here uses it.
    if (ADistance <= 0) a.Bind(label);
    // The backward padding is written outside raises, so only the instruction under test, or
    // Finish, can be what raises.
    for (int i = 0; i < -ADistance; ++i) a.Ret();
    return raises([&] {
      AWrite(a, label);
      // The loop starts at 1 because the branch itself is the first of the ADistance words before
      // the label.
      for (int i = 1; i < ADistance; ++i) a.Ret();
      if (ADistance > 0) a.Bind(label);
      // For a forward label the raise can only come from Finish's patching. For a backward one it
      // comes from AWrite itself.
      a.Finish();
    });
  };
  // b.cond and ldr of a literal share the same 19-bit field, so both must meet the same limits.
  const std::vector<std::function<void(TAssembler&, TLabel)>> writers = {
      [](TAssembler& a, TLabel ALabel) { a.B(ne, ALabel); },
      [](TAssembler& a, TLabel ALabel) { a.Ldr(v0, ALabel); },
  };
  for (const auto& write : writers) {
    // Each limit is checked on both sides: the last word in reach passes and the next word raises,
    // backward and forward.
    EXPECT_FALSE(raisesAt(-Reach, write));
    EXPECT_TRUE(raisesAt(-Reach - 1, write));
    EXPECT_FALSE(raisesAt(Reach - 1, write));
    EXPECT_TRUE(raisesAt(Reach, write));
  }
}

// Offsets and immediates no form holds, and operations given the wrong
// number of operands, are faults of the writer: they raise rather than
// ship a wrong instruction.
TEST(AssemblerA64, RaisesForWhatNoFormHolds) {
  // Limits traced. Scaled d offsets stop at 4095*8 = 32760 and unscaled ones cover -256 to 255, so
  // 32768, 32761 and -257 fit neither. q offsets stop at 4095*16 = 65520. Pre- and post-index
  // cover -256 to 255. Pair offsets are multiples of 8 from -512 to 504. Add and sub take 0 to
  // 4095, optionally shifted left by 12, so 4097 and 4096*4096 fit no form.
  const std::vector<std::function<void(TAssembler&)>> writers = {
      [](TAssembler& a) { a.Ldr(v0, Ptr(x1, 32768)); },          // past the scaled form, not unscaled
      [](TAssembler& a) { a.Ldr(v0, Ptr(x1, 32761)); },          // not a multiple of 8
      [](TAssembler& a) { a.Str(v0, Ptr(x1, -257)); },
      [](TAssembler& a) { a.Ldr(v0, Ptr(x1, 65536), true); },
      [](TAssembler& a) { a.Ldr(x0, PreIndex(sp, 256)); },
      [](TAssembler& a) { a.Str(x0, PostIndex(sp, -257)); },
      [](TAssembler& a) { a.Stp(x29, x30, PreIndex(sp, -520)); },
      [](TAssembler& a) { a.Ldp(x19, x20, Ptr(sp, 12)); },
      [](TAssembler& a) { a.Ldp(x19, x20, Ptr(sp, x1)); },      // pairs take no index
      [](TAssembler& a) { a.Add(sp, sp, 4097); },
      [](TAssembler& a) { a.Sub(x0, x0, 4096 * 4096); },
      [](TAssembler& a) { a.Fp(fsqrt, v0, v1, v2, false); },
      [](TAssembler& a) { a.Fp(fadd, v0, v1, true); },
  };
  for (std::size_t i = 0; i < writers.size(); ++i) {
    // A fresh code per writer lets the size check below show that a raising form leaves no partial
    // instruction behind.
    TCode code;
    TAssembler a(code);
    // Lambdas have no names, so a failure is reported by the writer's index in the list.
    EXPECT_THROW(writers[i](a), Exception) << "writer " << i;
    EXPECT_EQ(code.Size(), 0) << "writer " << i;
  }
}

}  // namespace
}  // namespace quill::a64
