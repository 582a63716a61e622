// The A64 assembler: every AArch64 instruction the back end writes (the native
// writer's scalar and two-lane policies, the host-function thunks) is encoded
// here, by mnemonic, and each encoding exists once. Small by design: only the
// forms the writers use. Every instruction is one 32-bit word; the listing
// prints GNU assembler syntax.
//
//   TAssembler a(code);
//   a.Stp(x29, x30, PreIndex(sp, -16));         stp x29, x30, [sp, #-16]!
//   a.Fp(fmul, v0, v0, v1, false);              fmul d0, d0, d1
//   a.Ldr(v31, a.Constant(2.0));                ldr d31, L5 (the pool)
//   a.B(ne, again);                             b.ne L3 (bound by Bind)
//   a.WritePool(); a.Finish();                  constants, then every displacement
//
// Register 31 is SP or XZR by the form: SP as the base of every memory
// operand, as either operand of Mov(TReg, TReg) (mov to or from sp), and as
// the destination and first source of Add, Sub and the source of Subs; XZR as
// the data register of loads and stores (str xzr, [sp]), the destination of
// Subs (cmp), and in Mov(TReg, immediate) and MrsThreadPointer.
#pragma once

#include <cstdint>
#include <string>

#include "backend/Assembler.h"
#include "quill/Exceptions.h"

namespace quill::a64 {

// General registers by number; 31 is SP or XZR by the form (see above).
enum TReg : std::uint8_t {
  x0, x1, x2, x3, x4, x5, x6, x7, x8, x9, x10, x11, x12, x13, x14, x15,
  x16, x17, x18, x19, x20, x21, x22, x23, x24, x25, x26, x27, x28, x29, x30, sp = 31
};
constexpr TReg xzr = sp;
// SIMD&FP registers by number: Dn as a scalar double, Vn.2D as two lanes, Qn
// as 16 bytes of memory.
enum TVReg : std::uint8_t {
  v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15,
  v16, v17, v18, v19, v20, v21, v22, v23, v24, v25, v26, v27, v28, v29, v30, v31
};

// Floating-point operations on doubles: four with two sources, four with one;
// the comparisons into masks (all ones where true, false with a NaN), with
// two; the roundings (toward -inf, +inf, zero; to nearest, ties away from
// zero), with one.
enum TFpOp : std::uint8_t {
  fadd, fsub, fmul, fdiv, fsqrt, fneg, fabs, fmov, fcmeq, fcmge, fcmgt, frintm, frintp, frintz, frinta
};
// Bitwise operations on 16 bytes: and, bic (n & ~m), orn (n | ~m), and the
// selections bsl (d ? n : m, bit by bit) and bit (m ? n : d).
enum TLogicOp : std::uint8_t { lgAnd, lgBic, lgOrn, lgBsl, lgBit };

// Condition codes of b.cond, by encoding.
enum TCondition : std::uint8_t {
  eq = 0, ne = 1, hs = 2, cs = 2, lo = 3, cc = 3, mi = 4, pl = 5, vs = 6, vc = 7,
  hi = 8, ls = 9, ge = 10, lt = 11, gt = 12, le = 13, al = 14
};

// A memory operand: [base, #disp], [base, #disp]!, [base], #disp or
// [base, index] (loads and stores of one register only).
struct TMem {
  TReg Base;
  std::int32_t Disp;
  enum TMode : std::uint8_t { amOffset, amPreIndex, amPostIndex, amIndexed } Mode;
  TReg Index = xzr;
};
inline TMem Ptr(TReg ABase, std::int32_t ADisp = 0) { return {ABase, ADisp, TMem::amOffset}; }
inline TMem Ptr(TReg ABase, TReg AIndex) { return {ABase, 0, TMem::amIndexed, AIndex}; }
inline TMem PreIndex(TReg ABase, std::int32_t ADisp) { return {ABase, ADisp, TMem::amPreIndex}; }
inline TMem PostIndex(TReg ABase, std::int32_t ADisp) { return {ABase, ADisp, TMem::amPostIndex}; }

class TAssembler : public TAssemblerBase {
public:
  using TAssemblerBase::TAssemblerBase;

  // -- SIMD&FP ------------------------------------------------------------------
  // Scalar double (AVector false: Dd) or two lanes (true: Vd.2D).
  void Fp(TFpOp AOp, TVReg ADest, TVReg ASource1, TVReg ASource2, bool AVector);  // fadd fsub fmul fdiv
  void Fp(TFpOp AOp, TVReg ADest, TVReg ASource, bool AVector);  // fsqrt fneg fabs fmov (vector fmov: mov vd.16b, vn.16b)
  void MoviZero(TVReg ADest);                               // movi vd.2d, #0: +0.0 in every lane
  void DupLane(TVReg ADest, TVReg ASource, int ALane);      // dup vd.2d, vn.d[lane]: every lane := that lane
  void Logic(TLogicOp AOp, TVReg ADest, TVReg ASource1, TVReg ASource2);  // and vd.16b, vn.16b, vm.16b...
  void Mvn(TVReg ADest, TVReg ASource);                     // mvn vd.16b, vn.16b
  void FcmeqZero(TVReg ADest, TVReg ASource);               // fcmeq vd.2d, vn.2d, #0.0
  void Fcmp(TVReg ASource1, TVReg ASource2);                // fcmp dn, dm: the flags
  void FcmpZero(TVReg ASource);                             // fcmp dn, #0.0
  void Fcsel(TVReg ADest, TVReg ASource1, TVReg ASource2, TCondition ACondition);  // dd := cond ? dn : dm
  void Scvtf(TVReg ADest, TReg ASource);                    // scvtf dd, xn: the integer as a double
  // Doubles from and to memory: AQ false: 8 bytes (dT), true: 16 bytes (qT).
  // An offset the scaled unsigned form cannot hold takes ldur/stur when it
  // lies in -256..255; pre- and post-index take -256..255; [base, index]
  // adds the index unscaled. Any other offset raises Exception: a fault of
  // the writer.
  void Ldr(TVReg ADest, const TMem& ASource, bool AQ = false);
  void Str(TVReg ASource, const TMem& ADest, bool AQ = false);
  void Ldr(TVReg ADest, TLabel ALiteral);                   // ldr dT, label: PC-relative, +-1 MiB
  void Ld1r(TVReg ADest, TReg ABase);                       // ld1r {vT.2d}, [xN]: every lane := the double at xN

  // -- General registers (64 bits) ----------------------------------------------
  void Mov(TReg ADest, std::uint64_t AImmediate);  // movz, then movk for each other non-zero half
  void Mov(TReg ADest, TReg ASource);              // mov xd, xn (orr); to or from sp: add #0
  // add xd|sp, xn|sp, #imm12 (or #imm12, lsl #12 for larger multiples of
  // 4096); raises Exception when neither holds the immediate.
  void Add(TReg ADest, TReg ASource, std::uint32_t AImmediate);
  void Sub(TReg ADest, TReg ASource, std::uint32_t AImmediate);
  void Subs(TReg ADest, TReg ASource, std::uint32_t AImmediate);  // sets the flags (loop counters)
  void Add(TReg ADest, TReg ASource1, TReg ASource2);  // add xd, xn, xm (not sp)
  void Cmp(TReg ASource1, TReg ASource2);              // cmp xn, xm (subs xzr; not sp)
  void TstBit(TReg ASource, int ABit);                 // tst xn, #(1 << bit) (ands xzr)
  void Lsr(TReg ADest, TReg ASource, int AShift);      // lsr xd, xn, #shift (ubfm)
  void Ldr(TReg ADest, const TMem& ASource);       // ldr xT: offsets as for doubles
  void Str(TReg ASource, const TMem& ADest);       // str xT (str xzr, [sp] touches a stack page)
  void Ldr(TReg ADest, TLabel ALiteral);           // ldr xT, label: PC-relative, +-1 MiB
  void Ldp(TReg A1, TReg A2, const TMem& ASource); // ldp x29, x30, [sp], #16: offsets -512..504, multiples of 8
  void Stp(TReg A1, TReg A2, const TMem& ADest);   // stp x29, x30, [sp, #-16]!
  void MrsThreadPointer(TReg ADest);               // mrs xd, tpidr_el0
  void Cset(TReg ADest, TCondition ACondition);    // xd := 1 where the condition holds, else 0

  // -- Control --------------------------------------------------------------------
  // A branch back to a bound label is complete at once; one forward is
  // patched by Finish. Either raises Exception when the label lies out of
  // reach (b: +-128 MiB; b.cond: +-1 MiB).
  void B(TLabel ATarget);
  void B(TCondition ACondition, TLabel ATarget);  // b.cond
  void Blr(TReg ATarget);
  void Br(TReg ATarget);
  void Ret();  // ret (x30)

  // -- Data -----------------------------------------------------------------------
  // A double (or 64-bit pattern) in the routine's constant pool, read with
  // Ldr(reg, label); each value once.
  TLabel Constant(double AValue);
  TLabel Constant(std::uint64_t ABits);
  // The pool, 8-byte aligned with udf #0 filling the gap; after the last
  // instruction.
  void WritePool();

private:
  // Appends the instruction word; its listing text is ATextOf().
  template <class TText>
  void Word(std::uint32_t AWord, TText&& ATextOf);
  // A word that names a label in a displacement field (FixupImm26 or 19).
  void Branch(std::uint32_t AWord, std::uint8_t AField, TLabel ATarget, const std::string& AName);
  // ldr, str, ldur, stur and the indexed forms of one register kind:
  // AOpcode is the unscaled form, AScale the bytes of the register.
  void LoadStore(std::uint32_t AOpcode, int AScale, int AReg, const TMem& AMem, const char* AName, const std::string& AReg1);
  // ldp and stp: AOpcode without the addressing mode's bits.
  void Pair(std::uint32_t AOpcode, int A1, int A2, const TMem& AMem, const char* AName, const std::string& AText);
  void AddSub(std::uint32_t AOpcode, const char* AName, TReg ADest, TReg ASource, std::uint32_t AImmediate, bool ADestIsSp);
};

// Text of operands, as the listing prints them. ASp: 31 is sp, else xzr.
std::string RegName(TReg AReg, bool ASp);
std::string MemText(const TMem& AMem);
std::string Hex(std::uint64_t AValue);

// -- Definitions -------------------------------------------------------------------
// The instruction forms are defined here, inline, so that a writer's constant
// operands fold into constant words where it calls them, and compiling a
// formula pays little for the encoder.

namespace detail {

// One floating-point operation: its scalar and vector words without
// registers, its number of sources and its mnemonic.
struct TFpRow {
  std::uint32_t Scalar;
  std::uint32_t Vector;
  std::uint8_t Sources;
  const char* Name;
};
//                                scalar       vector       sources mnemonic
inline constexpr TFpRow FpRows[] = {{0x1E602800, 0x4E60D400, 2, "fadd"},
                                    {0x1E603800, 0x4EE0D400, 2, "fsub"},
                                    {0x1E600800, 0x6E60DC00, 2, "fmul"},
                                    {0x1E601800, 0x6E60FC00, 2, "fdiv"},
                                    {0x1E61C000, 0x6EE1F800, 1, "fsqrt"},
                                    {0x1E614000, 0x6EE0F800, 1, "fneg"},
                                    {0x1E60C000, 0x4EE0F800, 1, "fabs"},
                                    {0x1E604000, 0x4EA01C00, 1, "fmov"},  // vector: orr vd.16b, vn.16b, vn.16b
                                    {0x5E60E400, 0x4E60E400, 2, "fcmeq"},
                                    {0x7E60E400, 0x6E60E400, 2, "fcmge"},
                                    {0x7EE0E400, 0x6EE0E400, 2, "fcmgt"},
                                    {0x1E654000, 0x4E619800, 1, "frintm"},
                                    {0x1E64C000, 0x4EE18800, 1, "frintp"},
                                    {0x1E65C000, 0x4EE19800, 1, "frintz"},
                                    {0x1E664000, 0x6E618800, 1, "frinta"}};
static_assert(sizeof FpRows / sizeof FpRows[0] == frinta + 1, "one row per TFpOp, in its order");

// The bitwise operations' words without registers, and their mnemonics.
struct TLogicRow {
  std::uint32_t Word;
  const char* Name;
};
inline constexpr TLogicRow LogicRows[] = {
    {0x4E201C00, "and"}, {0x4E601C00, "bic"}, {0x4EE01C00, "orn"}, {0x6E601C00, "bsl"}, {0x6EA01C00, "bit"}};
static_assert(sizeof LogicRows / sizeof LogicRows[0] == lgBit + 1, "one row per TLogicOp, in its order");

// The conditions' names, by encoding.
inline const char* ConditionName(TCondition ACondition) {
  static const char* const names[15] = {"eq", "ne", "hs", "lo", "mi", "pl", "vs", "vc",
                                        "hi", "ls", "ge", "lt", "gt", "le", "al"};
  return names[ACondition];
}

// The unscaled load and store words (ldur, stur); the scaled unsigned-offset
// form adds UnsignedOffset, pre- and post-index set bits 10 and 11.
//                                             size V  opc
inline constexpr std::uint32_t LdurD = 0xFC400000;  // 11 1 01
inline constexpr std::uint32_t SturD = 0xFC000000;  // 11 1 00
inline constexpr std::uint32_t LdurQ = 0x3CC00000;  // 00 1 11
inline constexpr std::uint32_t SturQ = 0x3C800000;  // 00 1 10
inline constexpr std::uint32_t LdurX = 0xF8400000;  // 11 0 01
inline constexpr std::uint32_t SturX = 0xF8000000;  // 11 0 00
inline constexpr std::uint32_t UnsignedOffset = 0x01000000;
inline constexpr std::uint32_t RegisterOffset = 0x00206800;  // the index Rm at bit 16, option LSL #0
// Pairs without the addressing mode (bits 23, 24).
inline constexpr std::uint32_t LdpX = 0xA8400000;
inline constexpr std::uint32_t StpX = 0xA8000000;

inline std::string DName(TVReg AReg) { return "d" + std::to_string(AReg); }
inline std::string QName(TVReg AReg) { return "q" + std::to_string(AReg); }
inline std::string VName(TVReg AReg, const char* AArrangement) { return "v" + std::to_string(AReg) + "." + AArrangement; }
inline std::string LaneName(TVReg AReg, int ALane) { return "v" + std::to_string(AReg) + ".d[" + std::to_string(ALane) + "]"; }
inline std::string LabelName(TLabel ALabel) { return "L" + std::to_string(ALabel.Id); }

// imm5 of dup and ins for a 64-bit lane: the lane above the size bit 0b1000.
inline std::uint32_t LaneField(int ALane) { return static_cast<std::uint32_t>((ALane & 1) << 4 | 0x8) << 16; }

}  // namespace detail
using namespace detail;

// -- Encoding ----------------------------------------------------------------------

template <class TText>
QUILL_ALWAYS_INLINE inline void TAssembler::Word(std::uint32_t AWord, TText&& ATextOf) {
  const std::int32_t start = Offset();
  TBytes bytes = InstructionBytes();
  bytes.DWord(static_cast<std::int32_t>(AWord));
  EndInstruction(bytes, start, ATextOf);
}

// Back to a bound label the displacement is known; forward, Finish fills it
// in, counted from this instruction.
QUILL_ALWAYS_INLINE inline void TAssembler::Branch(std::uint32_t AWord, std::uint8_t AField, TLabel ATarget,
                                                   const std::string& AName) {
  const std::int32_t start = Offset();
  if (IsBound(ATarget))
    AWord = WithWordDisplacement(AWord, AField, LabelOffset(ATarget) - start);
  else
    AddFixup(start, ATarget, AField, start);
  Word(AWord, [&] { return AName + LabelName(ATarget); });
}

// The scaled unsigned offset where it holds the displacement, else the
// unscaled one; pre- and post-index take the unscaled range.
QUILL_ALWAYS_INLINE inline void TAssembler::LoadStore(std::uint32_t AOpcode, int AScale, int AReg, const TMem& AMem,
                                                      const char* AName, const std::string& AReg1) {
  const std::int32_t disp = AMem.Disp;
  const bool unscaled = disp >= -256 && disp <= 255;
  std::uint32_t word = AOpcode | static_cast<std::uint32_t>(AMem.Base) << 5 | static_cast<std::uint32_t>(AReg);
  bool scaled = false;
  if (AMem.Mode == TMem::amIndexed) {
    word |= RegisterOffset | static_cast<std::uint32_t>(AMem.Index) << 16;
    scaled = true;
  } else if (AMem.Mode == TMem::amOffset && disp >= 0 && disp % AScale == 0 && disp / AScale <= 4095) {
    word |= UnsignedOffset | static_cast<std::uint32_t>(disp / AScale) << 10;
    scaled = true;
  } else if (!unscaled) {
    throw Exception("OFFSET OUT OF RANGE");
  } else {
    word |= (static_cast<std::uint32_t>(disp) & 0x1FF) << 12;
    if (AMem.Mode == TMem::amPreIndex) word |= 0xC00;
    if (AMem.Mode == TMem::amPostIndex) word |= 0x400;
  }
  Word(word, [&] {
    // ldur and stur are spelled out, so the listing assembles to these words
    std::string name = AName;
    if (!scaled && AMem.Mode == TMem::amOffset) name.insert(name.begin() + 2, 'u');
    return name + " " + AReg1 + ", " + MemText(AMem);
  });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Pair(std::uint32_t AOpcode, int A1, int A2, const TMem& AMem, const char* AName,
                                                 const std::string& AText) {
  if (AMem.Mode == TMem::amIndexed || AMem.Disp % 8 != 0 || AMem.Disp < -512 || AMem.Disp > 504) throw Exception("OFFSET OUT OF RANGE");
  static constexpr std::uint32_t modes[] = {0x01000000, 0x01800000, 0x00800000};  // offset, pre-index, post-index
  const std::uint32_t word = AOpcode | modes[AMem.Mode] | (static_cast<std::uint32_t>(AMem.Disp / 8) & 0x7F) << 15 |
                             static_cast<std::uint32_t>(A2) << 10 | static_cast<std::uint32_t>(AMem.Base) << 5 |
                             static_cast<std::uint32_t>(A1);
  Word(word, [&] { return std::string(AName) + " " + AText + ", " + MemText(AMem); });
}

// -- SIMD&FP -----------------------------------------------------------------------

QUILL_ALWAYS_INLINE inline void TAssembler::Fp(TFpOp AOp, TVReg ADest, TVReg ASource1, TVReg ASource2, bool AVector) {
  const TFpRow& row = FpRows[AOp];
  if (row.Sources != 2) throw Exception("WRONG OPERANDS");
  Word((AVector ? row.Vector : row.Scalar) | static_cast<std::uint32_t>(ASource2) << 16 |
           static_cast<std::uint32_t>(ASource1) << 5 | ADest,
       [&] {
         if (!AVector) return std::string(row.Name) + " " + DName(ADest) + ", " + DName(ASource1) + ", " + DName(ASource2);
         return std::string(row.Name) + " " + VName(ADest, "2d") + ", " + VName(ASource1, "2d") + ", " + VName(ASource2, "2d");
       });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Fp(TFpOp AOp, TVReg ADest, TVReg ASource, bool AVector) {
  const TFpRow& row = FpRows[AOp];
  if (row.Sources != 1) throw Exception("WRONG OPERANDS");
  // The vector move is orr with the source twice.
  const std::uint32_t second = AVector && AOp == fmov ? static_cast<std::uint32_t>(ASource) << 16 : 0;
  Word((AVector ? row.Vector : row.Scalar) | second | static_cast<std::uint32_t>(ASource) << 5 | ADest, [&] {
    if (!AVector) return std::string(row.Name) + " " + DName(ADest) + ", " + DName(ASource);
    if (AOp == fmov) return "mov " + VName(ADest, "16b") + ", " + VName(ASource, "16b");
    return std::string(row.Name) + " " + VName(ADest, "2d") + ", " + VName(ASource, "2d");
  });
}

QUILL_ALWAYS_INLINE inline void TAssembler::MoviZero(TVReg ADest) {
  Word(0x6F00E400u | ADest, [&] { return "movi " + VName(ADest, "2d") + ", #0"; });
}

QUILL_ALWAYS_INLINE inline void TAssembler::DupLane(TVReg ADest, TVReg ASource, int ALane) {
  Word(0x4E000400u | LaneField(ALane) | static_cast<std::uint32_t>(ASource) << 5 | ADest,
       [&] { return "dup " + VName(ADest, "2d") + ", " + LaneName(ASource, ALane); });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Logic(TLogicOp AOp, TVReg ADest, TVReg ASource1, TVReg ASource2) {
  Word(LogicRows[AOp].Word | static_cast<std::uint32_t>(ASource2) << 16 | static_cast<std::uint32_t>(ASource1) << 5 | ADest, [&] {
    return std::string(LogicRows[AOp].Name) + " " + VName(ADest, "16b") + ", " + VName(ASource1, "16b") + ", " +
           VName(ASource2, "16b");
  });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Mvn(TVReg ADest, TVReg ASource) {
  Word(0x6E205800u | static_cast<std::uint32_t>(ASource) << 5 | ADest,
       [&] { return "mvn " + VName(ADest, "16b") + ", " + VName(ASource, "16b"); });
}

QUILL_ALWAYS_INLINE inline void TAssembler::FcmeqZero(TVReg ADest, TVReg ASource) {
  Word(0x4EE0D800u | static_cast<std::uint32_t>(ASource) << 5 | ADest,
       [&] { return "fcmeq " + VName(ADest, "2d") + ", " + VName(ASource, "2d") + ", #0.0"; });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Fcmp(TVReg ASource1, TVReg ASource2) {
  Word(0x1E602000u | static_cast<std::uint32_t>(ASource2) << 16 | static_cast<std::uint32_t>(ASource1) << 5,
       [&] { return "fcmp " + DName(ASource1) + ", " + DName(ASource2); });
}

QUILL_ALWAYS_INLINE inline void TAssembler::FcmpZero(TVReg ASource) {
  Word(0x1E602008u | static_cast<std::uint32_t>(ASource) << 5, [&] { return "fcmp " + DName(ASource) + ", #0.0"; });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Fcsel(TVReg ADest, TVReg ASource1, TVReg ASource2, TCondition ACondition) {
  Word(0x1E600C00u | static_cast<std::uint32_t>(ASource2) << 16 | static_cast<std::uint32_t>(ACondition) << 12 |
           static_cast<std::uint32_t>(ASource1) << 5 | ADest,
       [&] {
         return "fcsel " + DName(ADest) + ", " + DName(ASource1) + ", " + DName(ASource2) + ", " + ConditionName(ACondition);
       });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Scvtf(TVReg ADest, TReg ASource) {
  Word(0x9E620000u | static_cast<std::uint32_t>(ASource) << 5 | ADest,
       [&] { return "scvtf " + DName(ADest) + ", " + RegName(ASource, false); });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Ldr(TVReg ADest, const TMem& ASource, bool AQ) {
  LoadStore(AQ ? LdurQ : LdurD, AQ ? 16 : 8, ADest, ASource, "ldr", AQ ? QName(ADest) : DName(ADest));
}

QUILL_ALWAYS_INLINE inline void TAssembler::Str(TVReg ASource, const TMem& ADest, bool AQ) {
  LoadStore(AQ ? SturQ : SturD, AQ ? 16 : 8, ASource, ADest, "str", AQ ? QName(ASource) : DName(ASource));
}

QUILL_ALWAYS_INLINE inline void TAssembler::Ldr(TVReg ADest, TLabel ALiteral) {
  Branch(0x5C000000u | ADest, FixupImm19, ALiteral, "ldr " + DName(ADest) + ", ");
}

QUILL_ALWAYS_INLINE inline void TAssembler::Ld1r(TVReg ADest, TReg ABase) {
  Word(0x4D40CC00u | static_cast<std::uint32_t>(ABase) << 5 | ADest,
       [&] { return "ld1r {" + VName(ADest, "2d") + "}, [" + RegName(ABase, true) + "]"; });
}

// -- General registers -----------------------------------------------------------

// movz sets the lowest non-zero half (the low half of 0) and clears the
// others; movk puts each higher non-zero half in place.
QUILL_ALWAYS_INLINE inline void TAssembler::Mov(TReg ADest, std::uint64_t AImmediate) {
  const std::uint32_t lowest = AImmediate ? static_cast<std::uint32_t>(__builtin_ctzll(AImmediate)) / 16 : 0;
  for (std::uint32_t half = lowest; half < 4; ++half) {
    const auto bits = static_cast<std::uint32_t>(AImmediate >> (16 * half)) & 0xFFFF;
    const bool first = half == lowest;
    if (bits == 0 && !first) continue;
    Word((first ? 0xD2800000u : 0xF2800000u) | half << 21 | bits << 5 | ADest, [&] {
      std::string text = (first ? "movz " : "movk ") + RegName(ADest, false) + ", #" + Hex(bits);
      return half ? text + ", lsl #" + std::to_string(16 * half) : text;
    });
  }
}

QUILL_ALWAYS_INLINE inline void TAssembler::Mov(TReg ADest, TReg ASource) {
  if (ADest == sp || ASource == sp)  // orr would read and write xzr: add #0 reaches sp
    return Word(0x91000000u | static_cast<std::uint32_t>(ASource) << 5 | ADest,
                [&] { return "mov " + RegName(ADest, true) + ", " + RegName(ASource, true); });
  Word(0xAA0003E0u | static_cast<std::uint32_t>(ASource) << 16 | ADest,
       [&] { return "mov " + RegName(ADest, false) + ", " + RegName(ASource, false); });
}

QUILL_ALWAYS_INLINE inline void TAssembler::AddSub(std::uint32_t AOpcode, const char* AName, TReg ADest, TReg ASource,
                                                   std::uint32_t AImmediate, bool ADestIsSp) {
  std::uint32_t field;
  if (AImmediate <= 0xFFF) {
    field = AImmediate << 10;
  } else if (AImmediate % 4096 == 0 && AImmediate / 4096 <= 0xFFF) {
    field = 1u << 22 | (AImmediate / 4096) << 10;
  } else {
    throw Exception("IMMEDIATE OUT OF RANGE");
  }
  Word(AOpcode | field | static_cast<std::uint32_t>(ASource) << 5 | ADest, [&] {
    std::string text = std::string(AName) + " " + RegName(ADest, ADestIsSp) + ", " + RegName(ASource, true) + ", #";
    return AImmediate <= 0xFFF ? text + std::to_string(AImmediate) : text + std::to_string(AImmediate / 4096) + ", lsl #12";
  });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Add(TReg ADest, TReg ASource, std::uint32_t AImmediate) {
  AddSub(0x91000000u, "add", ADest, ASource, AImmediate, true);
}
QUILL_ALWAYS_INLINE inline void TAssembler::Sub(TReg ADest, TReg ASource, std::uint32_t AImmediate) {
  AddSub(0xD1000000u, "sub", ADest, ASource, AImmediate, true);
}
QUILL_ALWAYS_INLINE inline void TAssembler::Subs(TReg ADest, TReg ASource, std::uint32_t AImmediate) {
  AddSub(0xF1000000u, "subs", ADest, ASource, AImmediate, false);
}

QUILL_ALWAYS_INLINE inline void TAssembler::Add(TReg ADest, TReg ASource1, TReg ASource2) {
  Word(0x8B000000u | static_cast<std::uint32_t>(ASource2) << 16 | static_cast<std::uint32_t>(ASource1) << 5 | ADest, [&] {
    return "add " + RegName(ADest, false) + ", " + RegName(ASource1, false) + ", " + RegName(ASource2, false);
  });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Cmp(TReg ASource1, TReg ASource2) {
  Word(0xEB00001Fu | static_cast<std::uint32_t>(ASource2) << 16 | static_cast<std::uint32_t>(ASource1) << 5,
       [&] { return "cmp " + RegName(ASource1, false) + ", " + RegName(ASource2, false); });
}

// A one-bit mask is the logical immediate of one set bit (imms 0), rotated
// right by immr.
QUILL_ALWAYS_INLINE inline void TAssembler::TstBit(TReg ASource, int ABit) {
  Word(0xF240001Fu | static_cast<std::uint32_t>((64 - ABit) % 64) << 16 | static_cast<std::uint32_t>(ASource) << 5,
       [&] { return "tst " + RegName(ASource, false) + ", #" + Hex(std::uint64_t{1} << ABit); });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Lsr(TReg ADest, TReg ASource, int AShift) {
  Word(0xD340FC00u | static_cast<std::uint32_t>(AShift) << 16 | static_cast<std::uint32_t>(ASource) << 5 | ADest,
       [&] { return "lsr " + RegName(ADest, false) + ", " + RegName(ASource, false) + ", #" + std::to_string(AShift); });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Ldr(TReg ADest, const TMem& ASource) {
  LoadStore(LdurX, 8, ADest, ASource, "ldr", RegName(ADest, false));
}

QUILL_ALWAYS_INLINE inline void TAssembler::Str(TReg ASource, const TMem& ADest) {
  LoadStore(SturX, 8, ASource, ADest, "str", RegName(ASource, false));
}

QUILL_ALWAYS_INLINE inline void TAssembler::Ldr(TReg ADest, TLabel ALiteral) {
  Branch(0x58000000u | ADest, FixupImm19, ALiteral, "ldr " + RegName(ADest, false) + ", ");
}

QUILL_ALWAYS_INLINE inline void TAssembler::Ldp(TReg A1, TReg A2, const TMem& ASource) {
  Pair(LdpX, A1, A2, ASource, "ldp", RegName(A1, false) + ", " + RegName(A2, false));
}

QUILL_ALWAYS_INLINE inline void TAssembler::Stp(TReg A1, TReg A2, const TMem& ADest) {
  Pair(StpX, A1, A2, ADest, "stp", RegName(A1, false) + ", " + RegName(A2, false));
}

// cset is csinc xd, xzr, xzr with the inverse condition.
QUILL_ALWAYS_INLINE inline void TAssembler::Cset(TReg ADest, TCondition ACondition) {
  Word(0x9A9F07E0u | static_cast<std::uint32_t>(ACondition ^ 1) << 12 | ADest,
       [&] { return "cset " + RegName(ADest, false) + ", " + ConditionName(ACondition); });
}

QUILL_ALWAYS_INLINE inline void TAssembler::MrsThreadPointer(TReg ADest) {
  Word(0xD53BD040u | ADest, [&] { return "mrs " + RegName(ADest, false) + ", tpidr_el0"; });
}

// -- Control ---------------------------------------------------------------------

QUILL_ALWAYS_INLINE inline void TAssembler::B(TLabel ATarget) { Branch(0x14000000u, FixupImm26, ATarget, "b "); }

QUILL_ALWAYS_INLINE inline void TAssembler::B(TCondition ACondition, TLabel ATarget) {
  Branch(0x54000000u | ACondition, FixupImm19, ATarget, std::string("b.") + ConditionName(ACondition) + " ");
}

QUILL_ALWAYS_INLINE inline void TAssembler::Blr(TReg ATarget) {
  Word(0xD63F0000u | static_cast<std::uint32_t>(ATarget) << 5, [&] { return "blr " + RegName(ATarget, false); });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Br(TReg ATarget) {
  Word(0xD61F0000u | static_cast<std::uint32_t>(ATarget) << 5, [&] { return "br " + RegName(ATarget, false); });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Ret() {
  Word(0xD65F03C0u, [] { return std::string("ret"); });
}

}  // namespace quill::a64
