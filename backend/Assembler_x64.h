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

#if defined(__x86_64__)

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/Assembler.h"

namespace quill::x64 {

// General registers by encoding.
enum TReg : std::uint8_t { rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8, r9, r10, r11, r12, r13, r14, r15 };
// Vector registers by encoding; the operation decides between XMM (128 bits)
// and YMM (256 bits).
enum TXmm : std::uint8_t {
  xmm0, xmm1, xmm2, xmm3, xmm4, xmm5, xmm6, xmm7, xmm8, xmm9, xmm10, xmm11, xmm12, xmm13, xmm14, xmm15
};

// A memory operand: [base + disp], [rip + label] or fs:[disp].
struct TMem {
  enum TKind : std::uint8_t { mkBase, mkRip, mkFs };
  TKind Kind = mkBase;
  TReg Base = rax;
  std::int32_t Disp = 0;
  TLabel Label;  // mkRip: the address is the label's
};
inline TMem Ptr(TReg ABase, std::int32_t ADisp = 0) { return {TMem::mkBase, ABase, ADisp, {}}; }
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
};

// Condition codes of Jcc.
enum TCondition : std::uint8_t { ccEqual = 0x4, ccNotEqual = 0x5, ccZero = 0x4, ccNotZero = 0x5 };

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
  void Or(const TMem& ADest, std::int8_t AImmediate);  // or qword [m], imm8: touches a stack page
  void Dec(TReg AReg);

  // -- Control ------------------------------------------------------------------
  void Jmp(TLabel ATarget);
  void Jcc(TCondition ACondition, TLabel ATarget);
  void Jmp(TReg ATarget);
  void Call(TReg ATarget);
  void Call(const TMem& ATarget);  // call qword [m]
  void Ret();
  void Int3();

  // -- x87 ----------------------------------------------------------------------
  void Fld(const TMem& ASource);  // fld qword [m]
  void Fstp(const TMem& ADest);   // fstp qword [m]
  // A fixed template instruction of the x87 listings, shared with i386.
  void Insn(const TInsn& AInsn);

  // -- SSE2 ---------------------------------------------------------------------
  void Sse(TSseOp AOp, TXmm ADest, const TRm& ASource);       // dest := dest op source
  void SseStore(TSseOp AMove, const TMem& ADest, TXmm ASource);  // movsd or movupd to memory
  void Movq(TXmm ADest, TReg ASource);                          // low lane := the bits of a r64

  // -- AVX (VEX encoded, 256 bits unless A256 is false) ---------------------------
  void Avx(TSseOp AOp, TXmm ADest, TXmm ASource1, const TRm& ASource2, bool A256 = true);
  void AvxStore(TSseOp AMove, const TMem& ADest, TXmm ASource);
  void Vmovq(TXmm ADest, TReg ASource);
  void Vbroadcastsd(TXmm ADest, const TRm& ASource);  // every lane := the low double of an XMM or m64
  void Vzeroupper();

  // -- Data -----------------------------------------------------------------------
  // A double in the routine's constant pool, RIP-relative; each value once.
  TMem Constant(double AValue);
  // The pool, 8-byte aligned with int3 filling the gap; after the last
  // instruction.
  void WritePool();

private:
  // [segment] [mandatory prefix] [REX] opcode ModRM [SIB] [disp]
  void Encode(std::uint8_t APrefix, bool AWide, std::uint32_t AOpcode, int AOpcodeLength, int AReg, const TRm& ARm);
  void Vex(std::uint8_t AMap, std::uint8_t APrefix, bool AWide, bool A256, int AReg, int AVvvv, std::uint8_t AOpcode,
           const TRm& ARm);
  void Arithmetic(int AGroup, const char* AName, TReg AReg, std::int32_t AImmediate);
  void Branch(std::uint8_t AShort, std::uint32_t ANear, int ANearLength, TLabel ATarget, const std::string& AName);
  void ModRM(int AReg, const TRm& ARm);
  void Byte(std::uint8_t AByte) { FCode.AddCodeByte(AByte); }

  std::unordered_map<std::uint64_t, std::int32_t> FPool;  // bits -> label id
  std::vector<std::uint64_t> FPoolOrder;                  // first use order
};

// Text of operands, as the listing prints them.
std::string RegName(TReg AReg);
std::string XmmName(TXmm AXmm, bool A256 = false);
std::string MemText(const TMem& AMem);
std::string Hex(std::uint64_t AValue);

}  // namespace quill::x64

#endif  // __x86_64__
