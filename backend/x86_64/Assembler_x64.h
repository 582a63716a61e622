// The x86-64 assembler: every x86-64 instruction the back end writes (the x87
// templates' stack and call instructions, the native writer in both lane
// policies, the host-function thunks) is encoded here, by mnemonic, and each
// encoding exists once. Small by design: only the forms the writers use.
//
//   TAssembler a(code);
//   a.Sub(rsp, 8);                        sub  rsp, 8
//   a.Fstp(Ptr(rsp));                     fstp qword [rsp]
//   a.Sse(mulsd, xmm0, a.Constant(2.0));  mulsd xmm0, [rip+pool]
//   a.Jcc(ccNotZero, again);              jnz  again (bound by Bind)
//   a.WritePool(); a.Finish();            constants, then every displacement
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backend/Assembler.h"

namespace quill::x64 {

// General registers by encoding.
enum TReg : std::uint8_t { rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8, r9, r10, r11, r12, r13, r14, r15 };
// Vector registers by encoding; the operation decides between XMM (128 bits),
// YMM (256 bits) and ZMM (512 bits).
enum TXmm : std::uint8_t {
  xmm0, xmm1, xmm2, xmm3, xmm4, xmm5, xmm6, xmm7, xmm8, xmm9, xmm10, xmm11, xmm12, xmm13, xmm14, xmm15
};
// AVX-512's mask registers; k0 as a mask means "every lane".
enum TOpmask : std::uint8_t { k0, k1, k2, k3, k4, k5, k6, k7 };

// A memory operand: [base + disp], [base + index + disp], [rip + label] or
// fs:[disp].
struct TMem {
  enum TKind : std::uint8_t { mkBase, mkRip, mkFs };
  TKind Kind = mkBase;
  TReg Base = rax;
  std::int32_t Disp = 0;
  TLabel Label;       // mkRip: the address is the label's
  TReg Index = rsp;   // mkBase: added to the base unscaled; rsp (no register can be an index): none
};
inline TMem Ptr(TReg ABase, std::int32_t ADisp = 0) { return {TMem::mkBase, ABase, ADisp, {}}; }
inline TMem Ptr(TReg ABase, TReg AIndex, std::int32_t ADisp = 0) { return {TMem::mkBase, ABase, ADisp, {}, AIndex}; }
inline TMem RipPtr(TLabel ALabel) { return {TMem::mkRip, rax, 0, ALabel}; }
inline TMem FsPtr(std::int32_t ADisp) { return {TMem::mkFs, rax, ADisp, {}}; }

// A register or memory operand (the r/m field of the instruction).
struct TRm {
  TRm(TXmm AXmm) : IsMemory(false), Number(AXmm) {}     // an operand is either kind
  TRm(TReg AReg) : IsMemory(false), Number(AReg) {}
  TRm(const TMem& AMem) : IsMemory(true), Mem(AMem) {}
  bool IsMemory;
  std::uint8_t Number = 0;  // register, when not in memory
  TMem Mem;
};

// SSE2 operations on doubles. Scalar ones (sd) work on the low lane, packed
// ones (pd) on every lane; the VEX forms of the packed ones work on YMM.
enum TSseOp : std::uint8_t {
  movsd, movupd, movapd,                 // moves: load with Sse, store with SseStore
  addsd, subsd, mulsd, divsd, sqrtsd,    // scalar arithmetic
  addpd, subpd, mulpd, divpd, sqrtpd,    // packed arithmetic
  andpd, xorpd, unpcklpd,                // lane logic
  minsd, maxsd, minpd, maxpd,            // the lesser or greater; the source where either is a NaN
  orpd, andnpd,                          // more lane logic (andnpd: dest := ~dest & source)
  ucomisd,                               // flags from comparing the low doubles (dest is not written)
  cmpsd, cmppd,                          // masks of a predicate: with Cmp or AvxCmp
};

// The predicates of cmpsd/cmppd (SSE has 0-7; VEX adds the others).
// Ordered ones are false where either is a NaN, unordered ones true.
enum TPredicate : std::uint8_t {
  prEqual = 0, prLess = 1, prLessEqual = 2, prUnordered = 3, prNotEqual = 4,
  prGreaterEqual = 0x0D, prGreater = 0x0E,  // VEX only
};

// The rounding modes of roundsd/roundpd, the inexact exception suppressed.
enum TRounding : std::uint8_t { rnFloor = 0x9, rnCeil = 0xA, rnTrunc = 0xB };
// SSE4.1's rounding, by its opcode byte after 66 0F 3A.
enum TRoundOp : std::uint8_t { roundsd = 0x0B, roundpd = 0x09 };

// Condition codes of Jcc.
enum TCondition : std::uint8_t {
  ccBelow = 0x2, ccNotBelow = 0x3, ccEqual = 0x4, ccNotEqual = 0x5, ccZero = 0x4, ccNotZero = 0x5, ccBelowOrEqual = 0x6, ccParity = 0xA
};

class TAssembler : public TAssemblerBase {
public:
  using TAssemblerBase::TAssemblerBase;

  // -- General registers --------------------------------------------------------
  void Mov(TReg ADest, std::uint64_t AImmediate);  // mov r64, imm64 (addresses, bit patterns)
  void Mov(TReg ADest, TReg ASource);              // mov r64, r64
  void Mov(TReg ADest, const TMem& ASource);       // mov r64, [m]
  void Mov(const TMem& ADest, TReg ASource);       // mov [m], r64
  void Lea(TReg ADest, const TMem& ASource);
  void Push(TReg AReg);
  void Pop(TReg AReg);
  void Add(TReg AReg, std::int32_t AImmediate);  // the short form when the immediate fits a byte
  void Sub(TReg AReg, std::int32_t AImmediate);
  void And(TReg AReg, std::int32_t AImmediate);  // and rsp, -64: aligns the stack pointer down
  void Or(const TMem& ADest, std::int8_t AImmediate);  // or qword [m], imm8: touches a stack page
  void Cmp(const TMem& ALeft, std::int8_t AImmediate);  // cmp qword [m], imm8
  void Cmp(TReg ALeft, const TMem& ARight);             // cmp r64, [m]
  void Dec(TReg AReg);
  void Shr(TReg AReg);  // shr r64, 1: the bit shifted out to CF

  // -- Control ------------------------------------------------------------------
  void Jmp(TLabel ATarget);
  void Jcc(TCondition ACondition, TLabel ATarget);
  void Jmp(TReg ATarget);
  void Call(TReg ATarget);
  void Call(const TMem& ATarget);  // call qword [m]
  void Leave();  // rsp := rbp, pop rbp: the frame pointer's epilogue
  void Ret();
  void Int3();

  // -- x87 ----------------------------------------------------------------------
  void Fld(const TMem& ASource);  // fld qword [m]
  void Fstp(const TMem& ADest);   // fstp qword [m]

  // -- SSE2 ---------------------------------------------------------------------
  void Sse(TSseOp AOp, TXmm ADest, const TRm& ASource);       // dest := dest op source
  void SseStore(TSseOp AMove, const TMem& ADest, TXmm ASource);  // movsd or movupd to memory
  void Movq(TXmm ADest, TReg ASource);                          // low lane := the bits of a r64
  void Cmp(TSseOp ACompare, TPredicate APredicate, TXmm ADest, const TRm& ASource);  // cmpltsd...: dest := mask
  void Round(TRoundOp ARound, TXmm ADest, const TRm& ASource, TRounding AMode);    // SSE4.1 roundsd, roundpd

  // -- AVX (VEX encoded, 256 bits unless A256 is false) ---------------------------
  void Avx(TSseOp AOp, TXmm ADest, TXmm ASource1, const TRm& ASource2, bool A256 = true);
  void AvxStore(TSseOp AMove, const TMem& ADest, TXmm ASource);
  void Vmovq(TXmm ADest, TReg ASource);
  void Vbroadcastsd(TXmm ADest, const TRm& ASource);  // every lane := the low double of an XMM or m64
  void Vzeroupper();
  void AvxCmp(TPredicate APredicate, TXmm ADest, TXmm ASource1, const TRm& ASource2);  // vcmpltpd...
  void AvxRound(TXmm ADest, const TRm& ASource, TRounding AMode);                      // vroundpd
  // dest := the lanes of ASource2 where AMask's lane has its sign bit, else ASource1's.
  void Vblendvpd(TXmm ADest, TXmm ASource1, const TRm& ASource2, TXmm AMask);

  // -- AVX-512 (EVEX encoded, 512 bits: AVX512F, and DQ for the lane logic) ------
  // A mask other than k0 writes only its lanes: the others keep the
  // destination's value, or are 0 with AZeroing ({k1}{z}).
  void Avx512(TSseOp AOp, TXmm ADest, TXmm ASource1, const TRm& ASource2, TOpmask AMask = k0, bool AZeroing = false);
  void Avx512Store(TSseOp AMove, const TMem& ADest, TXmm ASource);
  void Avx512Broadcast(TXmm ADest, const TRm& ASource, TOpmask AMask = k0, bool AZeroing = false);  // vbroadcastsd zmm
  void Avx512Cmp(TPredicate APredicate, TOpmask ADest, TXmm ASource1, const TRm& ASource2);  // vcmpltpd k1, zmm...
  void Vrndscalepd(TXmm ADest, const TRm& ASource, TRounding AMode);  // AVX-512's vroundpd
  // dest := the lanes of ASource2 where AMask's bit is set, else ASource1's.
  void Vblendmpd(TXmm ADest, TOpmask AMask, TXmm ASource1, const TRm& ASource2);
  void Vpmovm2q(TXmm ADest, TOpmask ASource);  // every lane := all ones where the mask's bit is set, else 0
  void Vpmovq2m(TOpmask ADest, TXmm ASource);  // the mask := the sign bit of every lane

  // -- Data -----------------------------------------------------------------------
  // A double in the routine's constant pool, RIP-relative; each value once.
  TMem Constant(double AValue);
  // The pool, 8-byte aligned with int3 filling the gap; after the last
  // instruction.
  void WritePool();

private:
  // [segment] [mandatory prefix] [REX] opcode ModRM [SIB] [disp]
  void Encode(TBytes& ABytes, std::uint8_t APrefix, bool AWide, std::uint32_t AOpcode, int AOpcodeLength, int AReg, const TRm& ARm);
  void Vex(TBytes& ABytes, std::uint8_t AMap, std::uint8_t APrefix, bool AWide, bool A256, int AReg, int AVvvv, std::uint8_t AOpcode,
           const TRm& ARm);
  void Evex(TBytes& ABytes, std::uint8_t AMap, std::uint8_t APrefix, int AReg, int AVvvv, TOpmask AMask, bool AZeroing,
            std::uint8_t AOpcode, const TRm& ARm, int AScale);
  void Arithmetic(int AGroup, const char* AName, TReg AReg, std::int32_t AImmediate);
  void Arithmetic(int AGroup, const char* AName, const TMem& AMem, std::int8_t AImmediate);
  void Branch(std::uint8_t AShort, std::uint32_t ANear, int ANearLength, TLabel ATarget, const std::string& AName);
  void OneByte(std::uint8_t AOpcode, const char* AName);  // an instruction without operands
  void ModRM(TBytes& ABytes, int AReg, const TRm& ARm, int AScale = 1);
};

// Text of operands, as the listing prints them.
std::string RegName(TReg AReg);
std::string XmmName(TXmm AXmm, bool A256 = false);
std::string MemText(const TMem& AMem);
std::string Hex(std::uint64_t AValue);
std::string RmText(const TRm& ARm, bool AXmmRegister, bool A256 = false);
std::string ZmmName(TXmm AXmm);
std::string ZmmText(const TRm& ARm);  // a ZMM register or memory
std::string MaskText(TOpmask AMask, bool AZeroing);  // "{k1}{z}"; "" for k0

// -- Definitions -------------------------------------------------------------------
// The instruction forms are defined here, inline, so that a writer's constant
// operands (rsp, a displacement of 0) fold into constant bytes where it calls
// them, and compiling a formula pays little for the encoder.

namespace detail {

// One SSE2 operation: its mandatory prefix, its opcode after 0F, the opcode
// of its store form (0: none) and its mnemonic.
struct TSseRow {
  std::uint8_t Prefix;
  std::uint8_t Opcode;
  std::uint8_t Store;
  const char* Name;
};
//                             prefix opcode store  mnemonic
inline constexpr TSseRow SseRows[] = {{0xF2, 0x10, 0x11, "movsd"},
                               {0x66, 0x10, 0x11, "movupd"},
                               {0x66, 0x28, 0x29, "movapd"},
                               {0xF2, 0x58, 0, "addsd"},
                               {0xF2, 0x5C, 0, "subsd"},
                               {0xF2, 0x59, 0, "mulsd"},
                               {0xF2, 0x5E, 0, "divsd"},
                               {0xF2, 0x51, 0, "sqrtsd"},
                               {0x66, 0x58, 0, "addpd"},
                               {0x66, 0x5C, 0, "subpd"},
                               {0x66, 0x59, 0, "mulpd"},
                               {0x66, 0x5E, 0, "divpd"},
                               {0x66, 0x51, 0, "sqrtpd"},
                               {0x66, 0x54, 0, "andpd"},
                               {0x66, 0x57, 0, "xorpd"},
                               {0x66, 0x14, 0, "unpcklpd"},
                               {0xF2, 0x5D, 0, "minsd"},
                               {0xF2, 0x5F, 0, "maxsd"},
                               {0x66, 0x5D, 0, "minpd"},
                               {0x66, 0x5F, 0, "maxpd"},
                               {0x66, 0x56, 0, "orpd"},
                               {0x66, 0x55, 0, "andnpd"},
                               {0x66, 0x2E, 0, "ucomisd"},
                               {0xF2, 0xC2, 0, "cmp"},
                               {0x66, 0xC2, 0, "cmp"}};
static_assert(sizeof SseRows / sizeof SseRows[0] == cmppd + 1, "one row per TSseOp, in its order");

// The predicates' names, as assemblers spell cmpltsd, vcmpgtpd.
inline const char* PredicateName(TPredicate APredicate) {
  static const char* const names[16] = {"eq", "lt", "le", "unord", "neq", "nlt", "nle", "ord",
                                        "eq_uq", "nge", "ngt", "false", "neq_oq", "ge", "gt", "true"};
  return names[APredicate & 15];
}

inline const TSseRow& Row(TSseOp AOp) { return SseRows[AOp]; }

// VEX's pp field from the legacy mandatory prefix.
inline std::uint8_t VexPrefix(std::uint8_t APrefix) { return APrefix == 0x66 ? 1 : APrefix == 0xF3 ? 2 : APrefix == 0xF2 ? 3 : 0; }

inline bool IsExtended(const TRm& ARm) {
  return ARm.IsMemory ? ARm.Mem.Kind == TMem::mkBase && (ARm.Mem.Base & 8) : (ARm.Number & 8);
}
// Whether the operand's index register is R8-R15 (REX.X, VEX.X).
inline bool IsIndexExtended(const TRm& ARm) { return ARm.IsMemory && ARm.Mem.Kind == TMem::mkBase && (ARm.Mem.Index & 8); }

inline bool FitsByte(std::int32_t AValue) { return AValue >= -128 && AValue <= 127; }

}  // namespace detail
using namespace detail;

// -- Encoding ----------------------------------------------------------------------

// ModRM, then SIB and displacement for memory. [rsp] and [r12] need a SIB
// byte; [rbp] and [r13] cannot go without a displacement; a RIP-relative
// displacement is left for Finish. EVEX counts a byte displacement in units
// of the operand's size (AScale: 64 for a ZMM, 8 for a double): a
// displacement that is no such multiple takes four bytes.
QUILL_ALWAYS_INLINE inline void TAssembler::ModRM(TBytes& ABytes, int AReg, const TRm& ARm, int AScale) {
  const auto reg = static_cast<std::uint8_t>((AReg & 7) << 3);
  if (!ARm.IsMemory) return ABytes.Byte(static_cast<std::uint8_t>(0xC0 | reg | (ARm.Number & 7)));
  const TMem& mem = ARm.Mem;
  if (mem.Kind == TMem::mkRip) {
    ABytes.Byte(static_cast<std::uint8_t>(0x05 | reg));
    AddFixup(Offset() + ABytes.Length, mem.Label, 4);
    ABytes.DWord(0);
    return;
  }
  if (mem.Kind == TMem::mkFs) {  // no base, no index: the displacement alone
    ABytes.Byte(static_cast<std::uint8_t>(0x04 | reg));
    ABytes.Byte(0x25);
    ABytes.DWord(mem.Disp);
    return;
  }
  const int base = mem.Base & 7;
  const std::uint8_t mod = mem.Disp == 0 && base != 5                       ? 0x00
                           : mem.Disp % AScale == 0 && FitsByte(mem.Disp / AScale) ? 0x40
                                                                                 : 0x80;
  if (mem.Index != rsp) {  // SIB: base + index, scale 1
    ABytes.Byte(static_cast<std::uint8_t>(mod | reg | 4));
    ABytes.Byte(static_cast<std::uint8_t>((mem.Index & 7) << 3 | base));
  } else {
    ABytes.Byte(static_cast<std::uint8_t>(mod | reg | base));
    if (base == 4) ABytes.Byte(0x24);  // SIB: base only
  }
  if (mod == 0x40) ABytes.Byte(static_cast<std::uint8_t>(mem.Disp / AScale));
  if (mod == 0x80) ABytes.DWord(mem.Disp);
}

QUILL_ALWAYS_INLINE inline void TAssembler::Encode(TBytes& ABytes, std::uint8_t APrefix, bool AWide, std::uint32_t AOpcode, int AOpcodeLength, int AReg,
                        const TRm& ARm) {
  if (ARm.IsMemory && ARm.Mem.Kind == TMem::mkFs) ABytes.Byte(0x64);
  if (APrefix) ABytes.Byte(APrefix);
  const auto rex = static_cast<std::uint8_t>(0x40 | (AWide ? 8 : 0) | ((AReg & 8) ? 4 : 0) | (IsIndexExtended(ARm) ? 2 : 0) |
                                             (IsExtended(ARm) ? 1 : 0));
  if (rex != 0x40) ABytes.Byte(rex);
  for (int i = AOpcodeLength - 1; i >= 0; --i) ABytes.Byte(static_cast<std::uint8_t>(AOpcode >> (8 * i)));
  ModRM(ABytes, AReg, ARm);
}

// The two-byte form C5 where it suffices (map 0F, W0, no extended r/m), else
// the three-byte form C4. Register fields are stored inverted.
QUILL_ALWAYS_INLINE inline void TAssembler::Vex(TBytes& ABytes, std::uint8_t AMap, std::uint8_t APrefix, bool AWide, bool A256, int AReg, int AVvvv,
                     std::uint8_t AOpcode, const TRm& ARm) {
  if (ARm.IsMemory && ARm.Mem.Kind == TMem::mkFs) ABytes.Byte(0x64);
  const auto tail = static_cast<std::uint8_t>(((~AVvvv & 15) << 3) | (A256 ? 4 : 0) | VexPrefix(APrefix));
  const std::uint8_t r = (AReg & 8) ? 0 : 0x80;
  if (AMap == 1 && !AWide && !IsExtended(ARm) && !IsIndexExtended(ARm)) {
    ABytes.Byte(0xC5);
    ABytes.Byte(static_cast<std::uint8_t>(r | tail));
  } else {
    ABytes.Byte(0xC4);
    ABytes.Byte(static_cast<std::uint8_t>(r | (IsIndexExtended(ARm) ? 0 : 0x40) | (IsExtended(ARm) ? 0 : 0x20) | AMap));
    ABytes.Byte(static_cast<std::uint8_t>((AWide ? 0x80 : 0) | tail));
  }
  ABytes.Byte(AOpcode);
  ModRM(ABytes, AReg, ARm);
}

// EVEX: 62, then R X B R' 0 0 m m, W vvvv 1 pp, z L'L b V' aaa, register
// fields inverted. Every form here is 512 bits (L'L = 10) on doubles (W1),
// without broadcast or embedded rounding (b = 0), on registers 0-15 (R', V'
// and, for a register operand, X stay 1).
QUILL_ALWAYS_INLINE inline void TAssembler::Evex(TBytes& ABytes, std::uint8_t AMap, std::uint8_t APrefix, int AReg, int AVvvv,
                                                 TOpmask AMask, bool AZeroing, std::uint8_t AOpcode, const TRm& ARm,
                                                 int AScale) {
  if (ARm.IsMemory && ARm.Mem.Kind == TMem::mkFs) ABytes.Byte(0x64);
  ABytes.Byte(0x62);
  ABytes.Byte(static_cast<std::uint8_t>(((AReg & 8) ? 0 : 0x80) | (IsIndexExtended(ARm) ? 0 : 0x40) | (IsExtended(ARm) ? 0 : 0x20) |
                                        0x10 | AMap));
  ABytes.Byte(static_cast<std::uint8_t>(0x80 | ((~AVvvv & 15) << 3) | 0x04 | VexPrefix(APrefix)));
  ABytes.Byte(static_cast<std::uint8_t>((AZeroing ? 0x80 : 0) | 0x40 | 0x08 | AMask));
  ABytes.Byte(AOpcode);
  ModRM(ABytes, AReg, ARm, AScale);
}

// -- General registers -----------------------------------------------------------

QUILL_ALWAYS_INLINE inline void TAssembler::Mov(TReg ADest, std::uint64_t AImmediate) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  ABytes.Byte(static_cast<std::uint8_t>(0x48 | (ADest >> 3)));
  ABytes.Byte(static_cast<std::uint8_t>(0xB8 | (ADest & 7)));
  ABytes.QWord(AImmediate);
  EndInstruction(ABytes, start, [&] { return "mov  " + RegName(ADest) + ", " + Hex(AImmediate); });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Mov(TReg ADest, TReg ASource) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  Encode(ABytes, 0, true, 0x89, 1, ASource, ADest);
  EndInstruction(ABytes, start, [&] { return "mov  " + RegName(ADest) + ", " + RegName(ASource); });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Mov(TReg ADest, const TMem& ASource) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  Encode(ABytes, 0, true, 0x8B, 1, ADest, ASource);
  EndInstruction(ABytes, start, [&] { return "mov  " + RegName(ADest) + ", " + MemText(ASource); });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Mov(const TMem& ADest, TReg ASource) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  Encode(ABytes, 0, true, 0x89, 1, ASource, ADest);
  EndInstruction(ABytes, start, [&] { return "mov  " + MemText(ADest) + ", " + RegName(ASource); });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Lea(TReg ADest, const TMem& ASource) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  Encode(ABytes, 0, true, 0x8D, 1, ADest, ASource);
  EndInstruction(ABytes, start, [&] { return "lea  " + RegName(ADest) + ", " + MemText(ASource); });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Push(TReg AReg) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  if (AReg & 8) ABytes.Byte(0x41);
  ABytes.Byte(static_cast<std::uint8_t>(0x50 | (AReg & 7)));
  EndInstruction(ABytes, start, [&] { return "push " + RegName(AReg); });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Pop(TReg AReg) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  if (AReg & 8) ABytes.Byte(0x41);
  ABytes.Byte(static_cast<std::uint8_t>(0x58 | (AReg & 7)));
  EndInstruction(ABytes, start, [&] { return "pop  " + RegName(AReg); });
}

// add, and, sub: group 1 (83 /n ib or 81 /n id) with n = 0, 4 and 5.
QUILL_ALWAYS_INLINE inline void TAssembler::Add(TReg AReg, std::int32_t AImmediate) { Arithmetic(0, "add  ", AReg, AImmediate); }
QUILL_ALWAYS_INLINE inline void TAssembler::And(TReg AReg, std::int32_t AImmediate) { Arithmetic(4, "and  ", AReg, AImmediate); }
QUILL_ALWAYS_INLINE inline void TAssembler::Sub(TReg AReg, std::int32_t AImmediate) { Arithmetic(5, "sub  ", AReg, AImmediate); }

QUILL_ALWAYS_INLINE inline void TAssembler::Arithmetic(int AGroup, const char* AName, TReg AReg, std::int32_t AImmediate) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  if (FitsByte(AImmediate)) {
    Encode(ABytes, 0, true, 0x83, 1, AGroup, AReg);
    ABytes.Byte(static_cast<std::uint8_t>(AImmediate));
  } else {
    Encode(ABytes, 0, true, 0x81, 1, AGroup, AReg);
    ABytes.DWord(AImmediate);
  }
  EndInstruction(ABytes, start, [&] { return AName + RegName(AReg) + ", " + std::to_string(AImmediate); });
}

// or and cmp of a qword in memory with a byte: group 1 (83 /n ib), n = 1 and 7.
QUILL_ALWAYS_INLINE inline void TAssembler::Or(const TMem& ADest, std::int8_t AImmediate) { Arithmetic(1, "or   ", ADest, AImmediate); }
QUILL_ALWAYS_INLINE inline void TAssembler::Cmp(const TMem& ALeft, std::int8_t AImmediate) { Arithmetic(7, "cmp  ", ALeft, AImmediate); }

QUILL_ALWAYS_INLINE inline void TAssembler::Arithmetic(int AGroup, const char* AName, const TMem& AMem, std::int8_t AImmediate) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  Encode(ABytes, 0, true, 0x83, 1, AGroup, AMem);
  ABytes.Byte(static_cast<std::uint8_t>(AImmediate));
  EndInstruction(ABytes, start, [&] { return AName + std::string("qword ") + MemText(AMem) + ", " + std::to_string(AImmediate); });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Cmp(TReg ALeft, const TMem& ARight) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  Encode(ABytes, 0, true, 0x3B, 1, ALeft, ARight);
  EndInstruction(ABytes, start, [&] { return "cmp  " + RegName(ALeft) + ", " + MemText(ARight); });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Dec(TReg AReg) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  Encode(ABytes, 0, true, 0xFF, 1, 1, AReg);
  EndInstruction(ABytes, start, [&] { return "dec  " + RegName(AReg); });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Shr(TReg AReg) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  Encode(ABytes, 0, true, 0xD1, 1, 5, AReg);
  EndInstruction(ABytes, start, [&] { return "shr  " + RegName(AReg) + ", 1"; });
}

// -- Control ---------------------------------------------------------------------

// A jump back to a bound label takes the short form when it reaches; a jump
// forward takes rel32, patched by Finish.
QUILL_ALWAYS_INLINE inline void TAssembler::Branch(std::uint8_t AShort, std::uint32_t ANear, int ANearLength, TLabel ATarget,
                        const std::string& AName) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  if (IsBound(ATarget) && FitsByte(LabelOffset(ATarget) - (start + 2))) {
    ABytes.Byte(AShort);
    ABytes.Byte(static_cast<std::uint8_t>(LabelOffset(ATarget) - (start + 2)));
  } else {
    for (int i = ANearLength - 1; i >= 0; --i) ABytes.Byte(static_cast<std::uint8_t>(ANear >> (8 * i)));
    AddFixup(Offset() + ABytes.Length, ATarget, 4);
    ABytes.DWord(0);
  }
  EndInstruction(ABytes, start, [&] { return AName + "L" + std::to_string(ATarget.Id); });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Jmp(TLabel ATarget) { Branch(0xEB, 0xE9, 1, ATarget, "jmp  "); }

QUILL_ALWAYS_INLINE inline void TAssembler::Jcc(TCondition ACondition, TLabel ATarget) {
  static const char* const names[16] = {"jo   ", "jno  ", "jb   ", "jae  ", "je   ", "jne  ", "jbe  ", "ja   ",
                                        "js   ", "jns  ", "jp   ", "jnp  ", "jl   ", "jge  ", "jle  ", "jg   "};
  Branch(static_cast<std::uint8_t>(0x70 | ACondition), 0x0F80u | ACondition, 2, ATarget, names[ACondition]);
}

QUILL_ALWAYS_INLINE inline void TAssembler::Jmp(TReg ATarget) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  Encode(ABytes, 0, false, 0xFF, 1, 4, ATarget);
  EndInstruction(ABytes, start, [&] { return "jmp  " + RegName(ATarget); });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Call(TReg ATarget) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  Encode(ABytes, 0, false, 0xFF, 1, 2, ATarget);
  EndInstruction(ABytes, start, [&] { return "call " + RegName(ATarget); });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Call(const TMem& ATarget) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  Encode(ABytes, 0, false, 0xFF, 1, 2, ATarget);
  EndInstruction(ABytes, start, [&] { return "call qword " + MemText(ATarget); });
}

QUILL_ALWAYS_INLINE inline void TAssembler::OneByte(std::uint8_t AOpcode, const char* AName) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  ABytes.Byte(AOpcode);
  EndInstruction(ABytes, start, [&] { return std::string(AName); });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Leave() { OneByte(0xC9, "leave"); }
QUILL_ALWAYS_INLINE inline void TAssembler::Ret() { OneByte(0xC3, "ret"); }
QUILL_ALWAYS_INLINE inline void TAssembler::Int3() { OneByte(0xCC, "int3"); }

// -- x87 -------------------------------------------------------------------------

QUILL_ALWAYS_INLINE inline void TAssembler::Fld(const TMem& ASource) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  Encode(ABytes, 0, false, 0xDD, 1, 0, ASource);
  EndInstruction(ABytes, start, [&] { return "fld  qword " + MemText(ASource); });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Fstp(const TMem& ADest) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  Encode(ABytes, 0, false, 0xDD, 1, 3, ADest);
  EndInstruction(ABytes, start, [&] { return "fstp qword " + MemText(ADest); });
}

// -- SSE2 ------------------------------------------------------------------------

QUILL_ALWAYS_INLINE inline void TAssembler::Sse(TSseOp AOp, TXmm ADest, const TRm& ASource) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  Encode(ABytes, Row(AOp).Prefix, false, 0x0F00u | Row(AOp).Opcode, 2, ADest, ASource);
  EndInstruction(ABytes, start, [&] { return std::string(Row(AOp).Name) + " " + XmmName(ADest) + ", " + RmText(ASource, true); });
}

QUILL_ALWAYS_INLINE inline void TAssembler::SseStore(TSseOp AMove, const TMem& ADest, TXmm ASource) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  Encode(ABytes, Row(AMove).Prefix, false, 0x0F00u | Row(AMove).Store, 2, ASource, ADest);
  EndInstruction(ABytes, start, [&] { return std::string(Row(AMove).Name) + " " + MemText(ADest) + ", " + XmmName(ASource); });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Movq(TXmm ADest, TReg ASource) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  Encode(ABytes, 0x66, true, 0x0F6E, 2, ADest, ASource);
  EndInstruction(ABytes, start, [&] { return "movq " + XmmName(ADest) + ", " + RegName(ASource); });
}

// cmpsd/cmppd: the predicate is the immediate byte after the operands.
QUILL_ALWAYS_INLINE inline void TAssembler::Cmp(TSseOp ACompare, TPredicate APredicate, TXmm ADest, const TRm& ASource) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  Encode(ABytes, Row(ACompare).Prefix, false, 0x0F00u | Row(ACompare).Opcode, 2, ADest, ASource);
  ABytes.Byte(APredicate);
  EndInstruction(ABytes, start, [&] {
    return std::string("cmp") + PredicateName(APredicate) + (ACompare == cmpsd ? "sd " : "pd ") + XmmName(ADest) + ", " +
           RmText(ASource, true);
  });
}

// roundsd, roundpd: the mode is the immediate byte.
QUILL_ALWAYS_INLINE inline void TAssembler::Round(TRoundOp ARound, TXmm ADest, const TRm& ASource, TRounding AMode) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  Encode(ABytes, 0x66, false, 0x0F3A00u | ARound, 3, ADest, ASource);
  ABytes.Byte(AMode);
  EndInstruction(ABytes, start, [&] {
    return std::string(ARound == roundsd ? "roundsd " : "roundpd ") + XmmName(ADest) + ", " + RmText(ASource, true) + ", " +
           std::to_string(AMode);
  });
}

// -- AVX -------------------------------------------------------------------------

QUILL_ALWAYS_INLINE inline void TAssembler::Avx(TSseOp AOp, TXmm ADest, TXmm ASource1, const TRm& ASource2, bool A256) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  // Moves and square roots have one source: VEX.vvvv stays unused (1111).
  const bool move = AOp == movsd || AOp == movupd || AOp == movapd || AOp == sqrtsd || AOp == sqrtpd;
  Vex(ABytes, 1, Row(AOp).Prefix, false, A256, ADest, move ? 0 : ASource1, Row(AOp).Opcode, ASource2);
  EndInstruction(ABytes, start, [&] {
    std::string text = std::string("v") + Row(AOp).Name + " " + XmmName(ADest, A256) + ", ";
    if (!move) text += XmmName(ASource1, A256) + ", ";
    return text + RmText(ASource2, true, A256);
  });
}

QUILL_ALWAYS_INLINE inline void TAssembler::AvxStore(TSseOp AMove, const TMem& ADest, TXmm ASource) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  Vex(ABytes, 1, Row(AMove).Prefix, false, true, ASource, 0, Row(AMove).Store, ADest);
  EndInstruction(ABytes, start, [&] { return std::string("v") + Row(AMove).Name + " " + MemText(ADest) + ", " + XmmName(ASource, true); });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Vmovq(TXmm ADest, TReg ASource) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  Vex(ABytes, 1, 0x66, true, false, ADest, 0, 0x6E, ASource);
  EndInstruction(ABytes, start, [&] { return "vmovq " + XmmName(ADest) + ", " + RegName(ASource); });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Vbroadcastsd(TXmm ADest, const TRm& ASource) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  Vex(ABytes, 2, 0x66, false, true, ADest, 0, 0x19, ASource);
  EndInstruction(ABytes, start, [&] { return "vbroadcastsd " + XmmName(ADest, true) + ", " + RmText(ASource, true); });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Vzeroupper() {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  ABytes.Byte(0xC5);
  ABytes.Byte(0xF8);
  ABytes.Byte(0x77);
  EndInstruction(ABytes, start, [] { return std::string("vzeroupper"); });
}

QUILL_ALWAYS_INLINE inline void TAssembler::AvxCmp(TPredicate APredicate, TXmm ADest, TXmm ASource1, const TRm& ASource2) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  Vex(ABytes, 1, 0x66, false, true, ADest, ASource1, 0xC2, ASource2);
  ABytes.Byte(APredicate);
  EndInstruction(ABytes, start, [&] {
    return std::string("vcmp") + PredicateName(APredicate) + "pd " + XmmName(ADest, true) + ", " + XmmName(ASource1, true) +
           ", " + RmText(ASource2, true, true);
  });
}

QUILL_ALWAYS_INLINE inline void TAssembler::AvxRound(TXmm ADest, const TRm& ASource, TRounding AMode) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  Vex(ABytes, 3, 0x66, false, true, ADest, 0, 0x09, ASource);
  ABytes.Byte(AMode);
  EndInstruction(ABytes, start, [&] {
    return "vroundpd " + XmmName(ADest, true) + ", " + RmText(ASource, true, true) + ", " + std::to_string(AMode);
  });
}

// The mask register is the immediate's high nibble.
QUILL_ALWAYS_INLINE inline void TAssembler::Vblendvpd(TXmm ADest, TXmm ASource1, const TRm& ASource2, TXmm AMask) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  Vex(ABytes, 3, 0x66, false, true, ADest, ASource1, 0x4B, ASource2);
  ABytes.Byte(static_cast<std::uint8_t>(AMask << 4));
  EndInstruction(ABytes, start, [&] {
    return "vblendvpd " + XmmName(ADest, true) + ", " + XmmName(ASource1, true) + ", " + RmText(ASource2, true, true) +
           ", " + XmmName(AMask, true);
  });
}

// -- AVX-512 ---------------------------------------------------------------------

// A memory operand of a whole vector counts byte displacements in 64s.
constexpr int ZmmBytes = 64;

QUILL_ALWAYS_INLINE inline void TAssembler::Avx512(TSseOp AOp, TXmm ADest, TXmm ASource1, const TRm& ASource2, TOpmask AMask,
                                                   bool AZeroing) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  // Moves and square roots have one source: EVEX.vvvv stays unused (1111).
  const bool move = AOp == movsd || AOp == movupd || AOp == movapd || AOp == sqrtsd || AOp == sqrtpd;
  Evex(ABytes, 1, Row(AOp).Prefix, ADest, move ? 0 : ASource1, AMask, AZeroing, Row(AOp).Opcode, ASource2, ZmmBytes);
  EndInstruction(ABytes, start, [&] {
    std::string text = std::string("v") + Row(AOp).Name + " " + ZmmName(ADest) + MaskText(AMask, AZeroing) + ", ";
    if (!move) text += ZmmName(ASource1) + ", ";
    return text + ZmmText(ASource2);
  });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Avx512Store(TSseOp AMove, const TMem& ADest, TXmm ASource) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  Evex(ABytes, 1, Row(AMove).Prefix, ASource, 0, k0, false, Row(AMove).Store, ADest, ZmmBytes);
  EndInstruction(ABytes, start, [&] { return std::string("v") + Row(AMove).Name + " " + MemText(ADest) + ", " + ZmmName(ASource); });
}

// From memory it reads one double: its byte displacement counts in 8s.
QUILL_ALWAYS_INLINE inline void TAssembler::Avx512Broadcast(TXmm ADest, const TRm& ASource, TOpmask AMask, bool AZeroing) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  Evex(ABytes, 2, 0x66, ADest, 0, AMask, AZeroing, 0x19, ASource, 8);
  EndInstruction(ABytes, start, [&] {
    return "vbroadcastsd " + ZmmName(ADest) + MaskText(AMask, AZeroing) + ", " + RmText(ASource, true);
  });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Avx512Cmp(TPredicate APredicate, TOpmask ADest, TXmm ASource1, const TRm& ASource2) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  Evex(ABytes, 1, 0x66, ADest, ASource1, k0, false, 0xC2, ASource2, ZmmBytes);
  ABytes.Byte(APredicate);
  EndInstruction(ABytes, start, [&] {
    return std::string("vcmp") + PredicateName(APredicate) + "pd k" + std::to_string(ADest) + ", " + ZmmName(ASource1) + ", " +
           ZmmText(ASource2);
  });
}

// The immediate is roundpd's: its high nibble (the number of fraction bits
// kept) is 0.
QUILL_ALWAYS_INLINE inline void TAssembler::Vrndscalepd(TXmm ADest, const TRm& ASource, TRounding AMode) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  Evex(ABytes, 3, 0x66, ADest, 0, k0, false, 0x09, ASource, ZmmBytes);
  ABytes.Byte(AMode);
  EndInstruction(ABytes, start, [&] {
    return "vrndscalepd " + ZmmName(ADest) + ", " + ZmmText(ASource) + ", " + std::to_string(AMode);
  });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Vblendmpd(TXmm ADest, TOpmask AMask, TXmm ASource1, const TRm& ASource2) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  Evex(ABytes, 2, 0x66, ADest, ASource1, AMask, false, 0x65, ASource2, ZmmBytes);
  EndInstruction(ABytes, start, [&] {
    return "vblendmpd " + ZmmName(ADest) + MaskText(AMask, false) + ", " + ZmmName(ASource1) + ", " + ZmmText(ASource2);
  });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Vpmovm2q(TXmm ADest, TOpmask ASource) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  Evex(ABytes, 2, 0xF3, ADest, 0, k0, false, 0x38, TRm(static_cast<TXmm>(ASource)), ZmmBytes);
  EndInstruction(ABytes, start, [&] { return "vpmovm2q " + ZmmName(ADest) + ", k" + std::to_string(ASource); });
}

QUILL_ALWAYS_INLINE inline void TAssembler::Vpmovq2m(TOpmask ADest, TXmm ASource) {
  const std::int32_t start = Offset();
  TBytes ABytes = InstructionBytes();
  Evex(ABytes, 2, 0xF3, ADest, 0, k0, false, 0x39, ASource, ZmmBytes);
  EndInstruction(ABytes, start, [&] { return "vpmovq2m k" + std::to_string(ADest) + ", " + ZmmName(ASource); });
}

}  // namespace quill::x64
