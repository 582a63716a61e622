// The x86-64 encoder. One function per instruction form; the prefixes, the
// REX and VEX bytes and the ModRM/SIB addressing are formed in one place each.
#if defined(__x86_64__)

#include "backend/Assembler_x64.h"

#include <cstdio>
#include <cstring>

namespace quill::x64 {
namespace {

// One SSE2 operation: its mandatory prefix, its opcode after 0F, the opcode
// of its store form (0: none) and its mnemonic.
struct TSseRow {
  std::uint8_t Prefix;
  std::uint8_t Opcode;
  // The store form's opcode after 0F, read only by SseStore and AvxStore; 0 marks the arithmetic
  // rows that have none.
  std::uint8_t Store;
  const char* Name;
};
//                             prefix opcode store  mnemonic
constexpr TSseRow SseRows[] = {{0xF2, 0x10, 0x11, "movsd"},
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
                               {0x66, 0x14, 0, "unpcklpd"}};
// The check compares only the row count with the enum, for example unpcklpd = 15 gives 16 rows;
// the order of the rows is still kept by hand.
static_assert(sizeof SseRows / sizeof SseRows[0] == unpcklpd + 1, "one row per TSseOp, in its order");

// Row indexes SseRows directly by the enum value, so AOp must be one of the TSseOp enumerators;
// that is why the rows must keep the enum's order.
const TSseRow& Row(TSseOp AOp) { return SseRows[AOp]; }

// VEX's pp field from the legacy mandatory prefix.
std::uint8_t VexPrefix(std::uint8_t APrefix) { return APrefix == 0x66 ? 1 : APrefix == 0xF3 ? 2 : APrefix == 0xF2 ? 3 : 0; }

// True when the r/m operand needs the B bit of REX or VEX: a register 8 to 15, or a base of r8 to
// r15. For example r12 is 12, and 12 & 8 is nonzero. RIP and fs operands have no base register
// field, so they give false.
bool IsExtended(const TRm& ARm) {
  return ARm.IsMemory ? ARm.Mem.Kind == TMem::mkBase && (ARm.Mem.Base & 8) : (ARm.Number & 8);
}

// The signed 8-bit range, which decides the disp8, imm8 and short-jump forms.
bool FitsByte(std::int32_t AValue) { return AValue >= -128 && AValue <= 127; }

// A register number is named as an XMM or YMM register when AXmmRegister is set, and as a general
// register otherwise; memory goes through MemText.
std::string RmText(const TRm& ARm, bool AXmmRegister, bool A256 = false) {
  if (ARm.IsMemory) return MemText(ARm.Mem);
  return AXmmRegister ? XmmName(static_cast<TXmm>(ARm.Number), A256) : RegName(static_cast<TReg>(ARm.Number));
}

}  // namespace

std::string RegName(TReg AReg) {
  static const char* const names[] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                      "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
  // The names are indexed by register encoding, so AReg must be 0 to 15.
  return names[AReg];
}

// For example xmm3 with A256 set gives "ymm3".
std::string XmmName(TXmm AXmm, bool A256) { return (A256 ? "ymm" : "xmm") + std::to_string(AXmm); }

std::string MemText(const TMem& AMem) {
  switch (AMem.Kind) {
    case TMem::mkRip: return "[rip+L" + std::to_string(AMem.Label.Id) + "]";
    case TMem::mkFs: return "fs:[" + std::to_string(AMem.Disp) + "]";
    case TMem::mkBase: break;
  }
  std::string text = "[" + RegName(AMem.Base);
  // A positive displacement gets an explicit "+", a negative one brings its own minus from
  // to_string, and zero prints nothing: Ptr(rbp, -8) gives "[rbp-8]".
  if (AMem.Disp > 0) text += "+" + std::to_string(AMem.Disp);
  if (AMem.Disp < 0) text += std::to_string(AMem.Disp);
  return text + "]";
}

// -- Encoding ----------------------------------------------------------------------

// ModRM, then SIB and displacement for memory. [rsp] and [r12] need a SIB
// byte; [rbp] and [r13] cannot go without a displacement; a RIP-relative
// displacement is left for Finish.
void TAssembler::ModRM(int AReg, const TRm& ARm) {
  // Only the low three bits of AReg go into ModRM.reg (bits 3 to 5); the fourth bit travels in
  // REX.R or VEX.R.
  const auto reg = static_cast<std::uint8_t>((AReg & 7) << 3);
  // Register direct uses mod 11. For example reg rax and r/m r9 give 0xC0 | 0 | 1 = 0xC1, with the
  // 8 of r9 carried by REX.B.
  if (!ARm.IsMemory) return Byte(static_cast<std::uint8_t>(0xC0 | reg | (ARm.Number & 7)));
  const TMem& mem = ARm.Mem;
  if (mem.Kind == TMem::mkRip) {
    Byte(static_cast<std::uint8_t>(0x05 | reg));
    // The fixup is recorded at the offset of the four zero bytes written next, so it names the
    // displacement itself.
    AddFixup(Offset(), mem.Label, 4);
    FCode.AddCodeDWord(0);
    return;
  }
  if (mem.Kind == TMem::mkFs) {  // no base, no index: the displacement alone
    // r/m 100 calls for a SIB byte. SIB 0x25 has no index and base 101, which under mod 00 means a
    // bare disp32.
    Byte(static_cast<std::uint8_t>(0x04 | reg));
    Byte(0x25);
    FCode.AddCodeDWord(mem.Disp);
    return;
  }
  const int base = mem.Base & 7;
  // Mod 00 is used when there is no displacement and the base is neither rbp nor r13. Otherwise
  // disp8 is used when it fits and disp32 when it does not. Ptr(rbp) gives mod 01 with one zero
  // byte; Ptr(rsp, 200) gives mod 10 with four bytes.
  const std::uint8_t mod = mem.Disp == 0 && base != 5 ? 0x00 : FitsByte(mem.Disp) ? 0x40 : 0x80;
  Byte(static_cast<std::uint8_t>(mod | reg | base));
  // Only the low bits are compared, so both rsp and r12 get the SIB 0x24.
  if (base == 4) Byte(0x24);  // SIB: base only
  if (mod == 0x40) Byte(static_cast<std::uint8_t>(mem.Disp));
  if (mod == 0x80) FCode.AddCodeDWord(mem.Disp);
}

void TAssembler::Encode(std::uint8_t APrefix, bool AWide, std::uint32_t AOpcode, int AOpcodeLength, int AReg,
                        const TRm& ARm) {
  // The fs segment override comes first, then the mandatory prefix, and REX last, because REX must
  // sit right before the opcode.
  if (ARm.IsMemory && ARm.Mem.Kind == TMem::mkFs) Byte(0x64);
  if (APrefix) Byte(APrefix);
  // For example Mov(r8, Ptr(r9, 8)) sets W = 8, R = 4 for r8 and B = 1 for the r9 base, giving
  // 0x4D.
  const auto rex = static_cast<std::uint8_t>(0x40 | (AWide ? 8 : 0) | ((AReg & 8) ? 4 : 0) | (IsExtended(ARm) ? 1 : 0));
  // A REX with no bit set is left out.
  if (rex != 0x40) Byte(rex);
  // The opcode is written from its most significant byte: 0x0F58 with length 2 gives 0F, then 58.
  for (int i = AOpcodeLength - 1; i >= 0; --i) Byte(static_cast<std::uint8_t>(AOpcode >> (8 * i)));
  ModRM(AReg, ARm);
}

// The two-byte form C5 where it suffices (map 0F, W0, no extended r/m), else
// the three-byte form C4. Register fields are stored inverted.
void TAssembler::Vex(std::uint8_t AMap, std::uint8_t APrefix, bool AWide, bool A256, int AReg, int AVvvv,
                     std::uint8_t AOpcode, const TRm& ARm) {
  if (ARm.IsMemory && ARm.Mem.Kind == TMem::mkFs) Byte(0x64);
  // The last VEX byte holds vvvv inverted in bits 3 to 6, L in bit 2 and pp in bits 0 to 1. For
  // vvvv xmm2, 256 bits and prefix 66: (~2 & 15) << 3 is 0x68, and 0x68 | 4 | 1 is 0x6D.
  const auto tail = static_cast<std::uint8_t>(((~AVvvv & 15) << 3) | (A256 ? 4 : 0) | VexPrefix(APrefix));
  // R is stored inverted: it is set when AReg is below 8.
  const std::uint8_t r = (AReg & 8) ? 0 : 0x80;
  // C5 carries only R; X, B, map 0F and W0 are implied in it. Extended r/m, W1 and map 2 therefore
  // take C4.
  if (AMap == 1 && !AWide && !IsExtended(ARm)) {
    Byte(0xC5);
    Byte(static_cast<std::uint8_t>(r | tail));
  } else {
    Byte(0xC4);
    // X is always written as 1 because no operand has an index register. B is inverted, and the
    // map sits in the low bits (1 for 0F, 2 for 0F38).
    Byte(static_cast<std::uint8_t>(r | 0x40 | (IsExtended(ARm) ? 0 : 0x20) | AMap));
    Byte(static_cast<std::uint8_t>((AWide ? 0x80 : 0) | tail));
  }
  Byte(AOpcode);
  ModRM(AReg, ARm);
}

// -- General registers -----------------------------------------------------------

void TAssembler::Mov(TReg ADest, std::uint64_t AImmediate) {
  const std::int32_t start = Offset();
  // REX.W, plus REX.B from ADest >> 3, which is 0 or 1. For r10 this gives 0x49, then 0xBA with
  // the eight-byte immediate: ten bytes in all.
  Byte(static_cast<std::uint8_t>(0x48 | (ADest >> 3)));
  Byte(static_cast<std::uint8_t>(0xB8 | (ADest & 7)));
  FCode.AddCodeQWord(AImmediate);
  // Each emitter records its start offset and hands EndInstruction a by-reference lambda that
  // gives the listing text.
  EndInstruction(start, [&] { return "mov  " + RegName(ADest) + ", " + Hex(AImmediate); });
}

void TAssembler::Mov(TReg ADest, TReg ASource) {
  const std::int32_t start = Offset();
  // Opcode 89 takes its source in the reg field, so the destination register is passed as r/m.
  Encode(0, true, 0x89, 1, ASource, ADest);
  EndInstruction(start, [&] { return "mov  " + RegName(ADest) + ", " + RegName(ASource); });
}

void TAssembler::Mov(TReg ADest, const TMem& ASource) {
  const std::int32_t start = Offset();
  // Opcode 8B is the reverse direction: the register in reg and memory in r/m.
  Encode(0, true, 0x8B, 1, ADest, ASource);
  EndInstruction(start, [&] { return "mov  " + RegName(ADest) + ", " + MemText(ASource); });
}

void TAssembler::Mov(const TMem& ADest, TReg ASource) {
  const std::int32_t start = Offset();
  Encode(0, true, 0x89, 1, ASource, ADest);
  EndInstruction(start, [&] { return "mov  " + MemText(ADest) + ", " + RegName(ASource); });
}

void TAssembler::Lea(TReg ADest, const TMem& ASource) {
  const std::int32_t start = Offset();
  Encode(0, true, 0x8D, 1, ADest, ASource);
  EndInstruction(start, [&] { return "lea  " + RegName(ADest) + ", " + MemText(ASource); });
}

void TAssembler::Push(TReg AReg) {
  const std::int32_t start = Offset();
  // r8 to r15 need REX.B (0x41); push and pop take 64-bit operands without REX.W.
  if (AReg & 8) Byte(0x41);
  Byte(static_cast<std::uint8_t>(0x50 | (AReg & 7)));
  EndInstruction(start, [&] { return "push " + RegName(AReg); });
}

void TAssembler::Pop(TReg AReg) {
  const std::int32_t start = Offset();
  if (AReg & 8) Byte(0x41);
  Byte(static_cast<std::uint8_t>(0x58 | (AReg & 7)));
  EndInstruction(start, [&] { return "pop  " + RegName(AReg); });
}

// add and sub: group 1 (83 /n ib or 81 /n id) with n = 0 and 5.
void TAssembler::Add(TReg AReg, std::int32_t AImmediate) { Arithmetic(0, "add  ", AReg, AImmediate); }
void TAssembler::Sub(TReg AReg, std::int32_t AImmediate) { Arithmetic(5, "sub  ", AReg, AImmediate); }

void TAssembler::Arithmetic(int AGroup, const char* AName, TReg AReg, std::int32_t AImmediate) {
  const std::int32_t start = Offset();
  // Add(rsp, 8) gives 48 83 C4 08. Sub(rsp, 4096) gives 48 81 EC followed by the four-byte
  // immediate.
  if (FitsByte(AImmediate)) {
    Encode(0, true, 0x83, 1, AGroup, AReg);
    Byte(static_cast<std::uint8_t>(AImmediate));
  } else {
    Encode(0, true, 0x81, 1, AGroup, AReg);
    FCode.AddCodeDWord(AImmediate);
  }
  EndInstruction(start, [&] { return AName + RegName(AReg) + ", " + std::to_string(AImmediate); });
}

void TAssembler::Or(const TMem& ADest, std::int8_t AImmediate) {
  const std::int32_t start = Offset();
  // This is 83 /1 ib: the byte is sign-extended to 64 bits and follows any displacement that ModRM
  // wrote.
  Encode(0, true, 0x83, 1, 1, ADest);
  Byte(static_cast<std::uint8_t>(AImmediate));
  EndInstruction(start, [&] { return "or   qword " + MemText(ADest) + ", " + std::to_string(AImmediate); });
}

void TAssembler::Dec(TReg AReg) {
  const std::int32_t start = Offset();
  // FF /1 is dec r/m64.
  Encode(0, true, 0xFF, 1, 1, AReg);
  EndInstruction(start, [&] { return "dec  " + RegName(AReg); });
}

// -- Control ---------------------------------------------------------------------

// A jump back to a bound label takes the short form when it reaches; a jump
// forward takes rel32, patched by Finish.
void TAssembler::Branch(std::uint8_t AShort, std::uint32_t ANear, int ANearLength, TLabel ATarget,
                        const std::string& AName) {
  const std::int32_t start = Offset();
  // The short offset counts from the end of the two-byte form. A label at 10 jumped to from start
  // 40 gives 10 - 42 = -32, which fits, so the bytes are EB E0. A label not yet bound always takes
  // the near form.
  if (IsBound(ATarget) && FitsByte(LabelOffset(ATarget) - (start + 2))) {
    Byte(AShort);
    Byte(static_cast<std::uint8_t>(LabelOffset(ATarget) - (start + 2)));
  } else {
    // The near opcode is E9, or 0F 8x for Jcc. The fixup sits right after the opcode and covers
    // the four placeholder bytes.
    for (int i = ANearLength - 1; i >= 0; --i) Byte(static_cast<std::uint8_t>(ANear >> (8 * i)));
    AddFixup(Offset(), ATarget, 4);
    FCode.AddCodeDWord(0);
  }
  EndInstruction(start, [&] { return AName + "L" + std::to_string(ATarget.Id); });
}

void TAssembler::Jmp(TLabel ATarget) { Branch(0xEB, 0xE9, 1, ATarget, "jmp  "); }

void TAssembler::Jcc(TCondition ACondition, TLabel ATarget) {
  static const char* const names[16] = {"jo   ", "jno  ", "jb   ", "jae  ", "je   ", "jne  ", "jbe  ", "ja   ",
                                        "js   ", "jns  ", "jp   ", "jnp  ", "jl   ", "jge  ", "jle  ", "jg   "};
  // The condition code is added to 70 for the short form and to 0F80 for the near one: ccNotZero
  // (5) gives 75 or 0F 85.
  Branch(static_cast<std::uint8_t>(0x70 | ACondition), 0x0F80u | ACondition, 2, ATarget, names[ACondition]);
}

void TAssembler::Jmp(TReg ATarget) {
  const std::int32_t start = Offset();
  // FF /4 takes a 64-bit target without REX.W; REX.B still appears for r8 to r15. Call uses FF /2.
  Encode(0, false, 0xFF, 1, 4, ATarget);
  EndInstruction(start, [&] { return "jmp  " + RegName(ATarget); });
}

void TAssembler::Call(TReg ATarget) {
  const std::int32_t start = Offset();
  Encode(0, false, 0xFF, 1, 2, ATarget);
  EndInstruction(start, [&] { return "call " + RegName(ATarget); });
}

void TAssembler::Call(const TMem& ATarget) {
  const std::int32_t start = Offset();
  Encode(0, false, 0xFF, 1, 2, ATarget);
  EndInstruction(start, [&] { return "call qword " + MemText(ATarget); });
}

void TAssembler::Ret() {
  const std::int32_t start = Offset();
  Byte(0xC3);
  EndInstruction(start, [] { return std::string("ret"); });
}

void TAssembler::Int3() {
  const std::int32_t start = Offset();
  Byte(0xCC);
  EndInstruction(start, [] { return std::string("int3"); });
}

// -- x87 -------------------------------------------------------------------------

void TAssembler::Fld(const TMem& ASource) {
  const std::int32_t start = Offset();
  // DD /0 is fld m64 and DD /3 is fstp m64.
  Encode(0, false, 0xDD, 1, 0, ASource);
  EndInstruction(start, [&] { return "fld  qword " + MemText(ASource); });
}

void TAssembler::Fstp(const TMem& ADest) {
  const std::int32_t start = Offset();
  Encode(0, false, 0xDD, 1, 3, ADest);
  EndInstruction(start, [&] { return "fstp qword " + MemText(ADest); });
}

void TAssembler::Insn(const TInsn& AInsn) {
  const std::int32_t start = Offset();
  // The template's bytes are handed to FCode.AddInsn as they are; the assembler adds no prefix or
  // REX.
  FCode.AddInsn(AInsn);
  EndInstruction(start, [&] { return std::string(AInsn.Mnemonic); });
}

// -- SSE2 ------------------------------------------------------------------------

void TAssembler::Sse(TSseOp AOp, TXmm ADest, const TRm& ASource) {
  const std::int32_t start = Offset();
  // For example Sse(mulsd, xmm1, xmm9) gives F2 41 0F 59 C9.
  Encode(Row(AOp).Prefix, false, 0x0F00u | Row(AOp).Opcode, 2, ADest, ASource);
  EndInstruction(start, [&] { return std::string(Row(AOp).Name) + " " + XmmName(ADest) + ", " + RmText(ASource, true); });
}

void TAssembler::SseStore(TSseOp AMove, const TMem& ADest, TXmm ASource) {
  const std::int32_t start = Offset();
  // The stored XMM register goes in the reg field and the memory operand in r/m, with the row's
  // Store opcode.
  Encode(Row(AMove).Prefix, false, 0x0F00u | Row(AMove).Store, 2, ASource, ADest);
  EndInstruction(start, [&] { return std::string(Row(AMove).Name) + " " + MemText(ADest) + ", " + XmmName(ASource); });
}

void TAssembler::Movq(TXmm ADest, TReg ASource) {
  const std::int32_t start = Offset();
  // 66 REX.W 0F 6E: the W bit makes the general source 64 bits wide.
  Encode(0x66, true, 0x0F6E, 2, ADest, ASource);
  EndInstruction(start, [&] { return "movq " + XmmName(ADest) + ", " + RegName(ASource); });
}

// -- AVX -------------------------------------------------------------------------

void TAssembler::Avx(TSseOp AOp, TXmm ADest, TXmm ASource1, const TRm& ASource2, bool A256) {
  const std::int32_t start = Offset();
  // Moves and square roots have one source: VEX.vvvv stays unused (1111).
  const bool move = AOp == movsd || AOp == movupd || AOp == movapd || AOp == sqrtsd || AOp == sqrtpd;
  // Map 1 is 0F. Passing 0 for vvvv stores it as 1111 once inverted.
  Vex(1, Row(AOp).Prefix, false, A256, ADest, move ? 0 : ASource1, Row(AOp).Opcode, ASource2);
  EndInstruction(start, [&] {
    std::string text = std::string("v") + Row(AOp).Name + " " + XmmName(ADest, A256) + ", ";
    if (!move) text += XmmName(ASource1, A256) + ", ";
    return text + RmText(ASource2, true, A256);
  });
}

void TAssembler::AvxStore(TSseOp AMove, const TMem& ADest, TXmm ASource) {
  const std::int32_t start = Offset();
  // The store is always 256 bits wide (L = 1), so the listing names the ymm register.
  Vex(1, Row(AMove).Prefix, false, true, ASource, 0, Row(AMove).Store, ADest);
  EndInstruction(start, [&] { return std::string("v") + Row(AMove).Name + " " + MemText(ADest) + ", " + XmmName(ASource, true); });
}

void TAssembler::Vmovq(TXmm ADest, TReg ASource) {
  const std::int32_t start = Offset();
  // W1 selects the 64-bit source and so forces the three-byte C4 form.
  Vex(1, 0x66, true, false, ADest, 0, 0x6E, ASource);
  EndInstruction(start, [&] { return "vmovq " + XmmName(ADest) + ", " + RegName(ASource); });
}

void TAssembler::Vbroadcastsd(TXmm ADest, const TRm& ASource) {
  const std::int32_t start = Offset();
  // Map 2 is 0F38 with opcode 19, and always L = 1: the destination is a ymm register.
  Vex(2, 0x66, false, true, ADest, 0, 0x19, ASource);
  EndInstruction(start, [&] { return "vbroadcastsd " + XmmName(ADest, true) + ", " + RmText(ASource, true); });
}

void TAssembler::Vzeroupper() {
  const std::int32_t start = Offset();
  // C5 F8 77: F8 holds R not extended, vvvv 1111, L = 0 and pp 0.
  Byte(0xC5);
  Byte(0xF8);
  Byte(0x77);
  EndInstruction(start, [] { return std::string("vzeroupper"); });
}

// -- Data ------------------------------------------------------------------------

TMem TAssembler::Constant(double AValue) {
  std::uint64_t bits;
  // The pool is keyed by bit pattern, so 0.0 and -0.0 get separate slots, while equal patterns
  // share one label.
  std::memcpy(&bits, &AValue, sizeof bits);
  // The placeholder 0 is inserted only for a new pattern, and is then replaced by a fresh label
  // id.
  auto [slot, added] = FPool.try_emplace(bits, 0);
  if (added) {
    slot->second = NewLabel().Id;
    // The map's iteration order is not fixed, so the first-use order is kept here and WritePool
    // follows it.
    FPoolOrder.push_back(bits);
  }
  // The returned operand's displacement is resolved once WritePool binds the label and Finish
  // patches it.
  return RipPtr(TLabel{slot->second});
}

void TAssembler::WritePool() {
  if (FPoolOrder.empty()) return;
  while (Offset() % 8 != 0) Int3();
  for (std::uint64_t bits : FPoolOrder) {
    const std::int32_t start = Offset();
    // The label is bound at the qword's own offset before its eight bytes are written.
    Bind(TLabel{FPool[bits]});
    FCode.AddCodeQWord(bits);
    EndInstruction(start, [&] { return "dq   " + Hex(bits); });
  }
  // Both containers are emptied, so a Constant requested after this starts a new pool.
  FPoolOrder.clear();
  FPool.clear();
}

std::string Hex(std::uint64_t AValue) {
  char text[24];
  // Uppercase hex with a 0x prefix; 24 chars hold the at most 16 digits, the prefix and the
  // terminator.
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(AValue));
  return text;
}

}  // namespace quill::x64

#endif  // __x86_64__
