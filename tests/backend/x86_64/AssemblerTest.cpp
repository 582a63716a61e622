// The x86-64 assembler: each instruction form beside the bytes it must make
// and the listing line it prints; labels bound before and after their jumps;
// the constant pool.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "backend/x86_64/Assembler_x64.h"
#include "quill/Exceptions.h"
#include "support/Machine.h"

namespace quill::x64 {
namespace {

using quill::testing::Hex;

// One table row: code that drives a fresh assembler, the bytes that code must leave in the buffer,
// and a line its listing must contain; EncodesEachFormAsListed checks both halves for every row.
struct TEncodingRow {
  // Runs on an assembler of its own, so offsets start at zero and the first label is L0; a row may
  // also bind a label or write the pool, so its bytes can span more than one instruction.
  std::function<void(TAssembler&)> Write;
  // Compared exactly against the Hex of the buffer once Compact has dropped the spaces, so the
  // digits must match that output character for character, case included.
  const char* Bytes;    // hex, spaces free
  // Searched for with a newline after it, so it must end a listing line; whatever comes before it
  // on that line is not checked.
  const char* Text;     // the listing's text
};

// Drops every space and keeps all other characters as they are, so "48B8 8877665544332211" becomes
// "48B88877665544332211"; an empty string gives an empty result.
std::string Compact(const char* AHex) {
  std::string hex;
  for (const char* c = AHex; *c; ++c)
    if (*c != ' ') hex += *c;
  return hex;
}

// The rows were cross-checked against Capstone's decoder.
const std::vector<TEncodingRow> Encodings = {
    // general registers
    {[](TAssembler& a) { a.Mov(rax, 0x1122334455667788u); }, "48B8 8877665544332211", "mov  rax, 0x1122334455667788"},
    {[](TAssembler& a) { a.Mov(r15, 1u); },                 "49BF 0100000000000000", "mov  r15, 0x1"},
    {[](TAssembler& a) { a.Mov(rbx, rdi); },                "4889FB",                "mov  rbx, rdi"},
    {[](TAssembler& a) { a.Mov(r15, r8); },                 "4D89C7",                "mov  r15, r8"},
    {[](TAssembler& a) { a.Mov(rax, Ptr(rsp, 16)); },       "488B442410",            "mov  rax, [rsp+16]"},
    {[](TAssembler& a) { a.Mov(Ptr(rsp, 200), rax); },      "48898424C8000000",      "mov  [rsp+200], rax"},
    {[](TAssembler& a) { a.Mov(rax, FsPtr(0x28)); },        "64488B042528000000",    "mov  rax, fs:[40]"},
    {[](TAssembler& a) { a.Lea(rdi, Ptr(rsp, 8)); },        "488D7C2408",            "lea  rdi, [rsp+8]"},
    {[](TAssembler& a) { a.Lea(rsi, Ptr(rbp, 0)); },        "488D7500",              "lea  rsi, [rbp]"},
    {[](TAssembler& a) { a.Push(rbx); },                    "53",                    "push rbx"},
    {[](TAssembler& a) { a.Push(r12); },                    "4154",                  "push r12"},
    {[](TAssembler& a) { a.Pop(r15); },                     "415F",                  "pop  r15"},
    {[](TAssembler& a) { a.Sub(rsp, 8); },                  "4883EC08",              "sub  rsp, 8"},
    {[](TAssembler& a) { a.Add(rsp, 8); },                  "4883C408",              "add  rsp, 8"},
    {[](TAssembler& a) { a.Sub(rsp, 4096); },               "4881EC00100000",        "sub  rsp, 4096"},
    {[](TAssembler& a) { a.Add(r14, 32); },                 "4983C620",              "add  r14, 32"},
    {[](TAssembler& a) { a.And(rsp, -64); },                "4883E4C0",              "and  rsp, -64"},
    {[](TAssembler& a) { a.Or(Ptr(rsp), 0); },              "48830C2400",            "or   qword [rsp], 0"},
    {[](TAssembler& a) { a.Cmp(FsPtr(-8), 0); },            "6448833C25F8FFFFFF00",  "cmp  qword fs:[-8], 0"},
    {[](TAssembler& a) { a.Cmp(rax, FsPtr(-96)); },         "64483B0425A0FFFFFF",    "cmp  rax, fs:[-96]"},
    {[](TAssembler& a) { a.Lea(rax, Ptr(rsp, -16440)); },   "488D8424C8BFFFFF",      "lea  rax, [rsp-16440]"},
    {[](TAssembler& a) { a.Dec(r15); },                     "49FFCF",                "dec  r15"},
    {[](TAssembler& a) { a.Shr(r15); },                     "49D1EF",                "shr  r15, 1"},
    // control
    {[](TAssembler& a) { a.Call(rax); },                    "FFD0",                  "call rax"},
    {[](TAssembler& a) { a.Call(Ptr(rax)); },               "FF10",                  "call qword [rax]"},
    {[](TAssembler& a) { a.Jmp(rax); },                     "FFE0",                  "jmp  rax"},
    {[](TAssembler& a) { a.Ret(); },                        "C3",                    "ret"},
    {[](TAssembler& a) { a.Int3(); },                       "CC",                    "int3"},
    // x87
    {[](TAssembler& a) { a.Fld(Ptr(rsp)); },                "DD0424",                "fld  qword [rsp]"},
    {[](TAssembler& a) { a.Fstp(Ptr(rsp, -16)); },          "DD5C24F0",              "fstp qword [rsp-16]"},
    {[](TAssembler& a) { a.Fld(Ptr(rax)); },                "DD00",                  "fld  qword [rax]"},
    // SSE2, scalar and packed, every addressing form
    {[](TAssembler& a) { a.Sse(movsd, xmm0, Ptr(rsp, -16)); }, "F20F104424F0",       "movsd xmm0, [rsp-16]"},
    {[](TAssembler& a) { a.Sse(movsd, xmm12, Ptr(rax)); },  "F2440F1020",            "movsd xmm12, [rax]"},
    {[](TAssembler& a) { a.Sse(movsd, xmm1, Ptr(r13, 0)); }, "F2410F104D00",         "movsd xmm1, [r13]"},
    {[](TAssembler& a) { a.SseStore(movsd, Ptr(rsp, -8), xmm0); }, "F20F114424F8",   "movsd [rsp-8], xmm0"},
    {[](TAssembler& a) { a.Sse(movapd, xmm11, xmm0); },     "66440F28D8",            "movapd xmm11, xmm0"},
    {[](TAssembler& a) { a.Sse(movapd, xmm0, xmm13); },     "66410F28C5",            "movapd xmm0, xmm13"},
    {[](TAssembler& a) { a.Sse(addsd, xmm0, xmm1); },       "F20F58C1",              "addsd xmm0, xmm1"},
    {[](TAssembler& a) { a.Sse(subsd, xmm14, xmm15); },     "F2450F5CF7",            "subsd xmm14, xmm15"},
    {[](TAssembler& a) { a.Sse(mulsd, xmm3, Ptr(rsp, 300)); }, "F20F599C242C010000", "mulsd xmm3, [rsp+300]"},
    {[](TAssembler& a) { a.Sse(divsd, xmm2, xmm2); },       "F20F5ED2",              "divsd xmm2, xmm2"},
    {[](TAssembler& a) { a.Sse(sqrtsd, xmm9, xmm9); },      "F2450F51C9",            "sqrtsd xmm9, xmm9"},
    {[](TAssembler& a) { a.Sse(xorpd, xmm5, xmm5); },       "660F57ED",              "xorpd xmm5, xmm5"},
    {[](TAssembler& a) { a.Sse(andpd, xmm0, xmm15); },      "66410F54C7",            "andpd xmm0, xmm15"},
    {[](TAssembler& a) { a.Sse(addpd, xmm1, Ptr(rbx)); },   "660F580B",              "addpd xmm1, [rbx]"},
    {[](TAssembler& a) { a.Sse(mulpd, xmm1, Ptr(r12)); },   "66410F590C24",          "mulpd xmm1, [r12]"},
    {[](TAssembler& a) { a.Sse(unpcklpd, xmm4, xmm4); },    "660F14E4",              "unpcklpd xmm4, xmm4"},
    {[](TAssembler& a) { a.Sse(movupd, xmm0, Ptr(rsp, 32)); }, "660F10442420",       "movupd xmm0, [rsp+32]"},
    {[](TAssembler& a) { a.SseStore(movupd, Ptr(r14), xmm0); }, "66410F1106",        "movupd [r14], xmm0"},
    {[](TAssembler& a) { a.Sse(movsd, xmm7, FsPtr(16)); },  "64F20F103C2510000000",  "movsd xmm7, fs:[16]"},
    {[](TAssembler& a) { a.Movq(xmm15, rax); },             "664C0F6EF8",            "movq xmm15, rax"},
    // base + index (a batch's column at the row offset): SIB, REX.X / VEX.X for R8-R15
    {[](TAssembler& a) { a.Sse(movupd, xmm1, Ptr(rax, r12)); }, "66420F100C20",     "movupd xmm1, [rax+r12]"},
    {[](TAssembler& a) { a.Sse(movupd, xmm0, Ptr(r14, r12, 16)); }, "66430F10442610", "movupd xmm0, [r14+r12+16]"},
    {[](TAssembler& a) { a.SseStore(movupd, Ptr(r13, r12, 16), xmm0); }, "66430F11442510", "movupd [r13+r12+16], xmm0"},
    {[](TAssembler& a) { a.Sse(addpd, xmm9, Ptr(r13, r12)); }, "66470F584C2500",    "addpd xmm9, [r13+r12]"},
    {[](TAssembler& a) { a.Mov(rax, Ptr(rbx, 8)); },         "488B4308",              "mov  rax, [rbx+8]"},
    // AVX
    {[](TAssembler& a) { a.Avx(addpd, xmm0, xmm1, xmm2); }, "C5F558C2",              "vaddpd ymm0, ymm1, ymm2"},
    {[](TAssembler& a) { a.Avx(mulpd, xmm9, xmm9, xmm14); }, "C4413559CE",           "vmulpd ymm9, ymm9, ymm14"},
    {[](TAssembler& a) { a.Avx(divpd, xmm1, xmm1, Ptr(r13)); }, "C4C1755E4D00",      "vdivpd ymm1, ymm1, [r13]"},
    {[](TAssembler& a) { a.Avx(subpd, xmm0, xmm0, Ptr(rsp, 64)); }, "C5FD5C442440",  "vsubpd ymm0, ymm0, [rsp+64]"},
    {[](TAssembler& a) { a.Avx(sqrtpd, xmm3, xmm3, xmm3); }, "C5FD51DB",             "vsqrtpd ymm3, ymm3"},
    {[](TAssembler& a) { a.Avx(movupd, xmm2, xmm0, Ptr(rbx)); }, "C5FD1013",         "vmovupd ymm2, [rbx]"},
    {[](TAssembler& a) { a.Avx(movupd, xmm0, xmm0, Ptr(r14, r12, 32)); }, "C4817D10442620", "vmovupd ymm0, [r14+r12+32]"},
    {[](TAssembler& a) { a.AvxStore(movupd, Ptr(r13, r12, 32), xmm0); }, "C4817D11442520", "vmovupd [r13+r12+32], ymm0"},
    {[](TAssembler& a) { a.Avx(movapd, xmm12, xmm0, xmm3); }, "C57D28E3",            "vmovapd ymm12, ymm3"},
    {[](TAssembler& a) { a.AvxStore(movupd, Ptr(r14), xmm0); }, "C4C17D1106",        "vmovupd [r14], ymm0"},
    {[](TAssembler& a) { a.Vmovq(xmm15, rax); },            "C461F96EF8",             "vmovq xmm15, rax"},
    {[](TAssembler& a) { a.Vbroadcastsd(xmm15, xmm15); },   "C4427D19FF",            "vbroadcastsd ymm15, xmm15"},
    {[](TAssembler& a) { a.Vbroadcastsd(xmm0, Ptr(rax)); }, "C4E27D1900",            "vbroadcastsd ymm0, [rax]"},
    {[](TAssembler& a) { a.Avx(mulpd, xmm0, xmm0, Ptr(rax, r12)); }, "C4A17D590420", "vmulpd ymm0, ymm0, [rax+r12]"},
    {[](TAssembler& a) { a.Avx(addpd, xmm2, xmm3, Ptr(rbp, rcx)); }, "C5E558540D00", "vaddpd ymm2, ymm3, [rbp+rcx]"},
    {[](TAssembler& a) { a.Vzeroupper(); },                 "C5F877",                "vzeroupper"},
    // comparisons, selections and rounding (the extended language)
    {[](TAssembler& a) { a.Cmp(cmpsd, prLess, xmm0, xmm1); }, "F20FC2C101",          "cmpltsd xmm0, xmm1"},
    {[](TAssembler& a) { a.Cmp(cmppd, prNotEqual, xmm9, Ptr(rax, r12)); }, "66460FC20C2004", "cmpneqpd xmm9, [rax+r12]"},
    {[](TAssembler& a) { a.Cmp(cmpsd, prUnordered, xmm15, Ptr(rsp, 8)); }, "F2440FC27C240803", "cmpunordsd xmm15, [rsp+8]"},
    {[](TAssembler& a) { a.Sse(minsd, xmm0, xmm12); },      "F2410F5DC4",            "minsd xmm0, xmm12"},
    {[](TAssembler& a) { a.Sse(maxpd, xmm3, Ptr(rsp, 32)); }, "660F5F5C2420",        "maxpd xmm3, [rsp+32]"},
    {[](TAssembler& a) { a.Sse(orpd, xmm14, xmm15); },      "66450F56F7",            "orpd xmm14, xmm15"},
    {[](TAssembler& a) { a.Sse(andnpd, xmm15, xmm2); },     "66440F55FA",            "andnpd xmm15, xmm2"},
    {[](TAssembler& a) { a.Sse(ucomisd, xmm10, xmm15); },   "66450F2ED7",            "ucomisd xmm10, xmm15"},
    {[](TAssembler& a) { a.Round(roundsd, xmm3, xmm3, rnFloor); }, "660F3A0BDB09",   "roundsd xmm3, xmm3, 9"},
    {[](TAssembler& a) { a.Round(roundpd, xmm10, Ptr(rsp, 16), rnTrunc); }, "66440F3A095424100B", "roundpd xmm10, [rsp+16], 11"},
    {[](TAssembler& a) { a.AvxCmp(prGreater, xmm0, xmm0, xmm15); }, "C4C17DC2C70E",  "vcmpgtpd ymm0, ymm0, ymm15"},
    {[](TAssembler& a) { a.AvxCmp(prLessEqual, xmm11, xmm12, xmm1); }, "C51DC2D902", "vcmplepd ymm11, ymm12, ymm1"},
    {[](TAssembler& a) { a.AvxCmp(prUnordered, xmm15, xmm3, Ptr(rax, r12)); }, "C42165C23C2003", "vcmpunordpd ymm15, ymm3, [rax+r12]"},
    {[](TAssembler& a) { a.AvxRound(xmm2, xmm2, rnCeil); }, "C4E37D09D20A",          "vroundpd ymm2, ymm2, 10"},
    {[](TAssembler& a) { a.Vblendvpd(xmm0, xmm0, Ptr(rsp, 32), xmm15); }, "C4E37D4B442420F0", "vblendvpd ymm0, ymm0, [rsp+32], ymm15"},
    {[](TAssembler& a) { TLabel self = a.NewLabel(); a.Bind(self); a.Jcc(ccParity, self); }, "7AFE", "jp   L0"},
    {[](TAssembler& a) { TLabel self = a.NewLabel(); a.Bind(self); a.Jcc(ccNotBelow, self); }, "73FE", "jae  L0"},
    // AVX-512 (the rows against binutils' assembler): a byte displacement
    // counts in operand sizes (64 for a ZMM, 8 for a broadcast double), any
    // other displacement takes four bytes; masks merge or zero ({z})
    {[](TAssembler& a) { a.Avx512(addpd, xmm0, xmm1, xmm2); }, "62F1F54858C2",       "vaddpd zmm0, zmm1, zmm2"},
    {[](TAssembler& a) { a.Avx512(mulpd, xmm9, xmm9, xmm14); }, "6251B54859CE",      "vmulpd zmm9, zmm9, zmm14"},
    {[](TAssembler& a) { a.Avx512(divpd, xmm1, xmm1, Ptr(r13)); }, "62D1F5485E4D00", "vdivpd zmm1, zmm1, [r13]"},
    {[](TAssembler& a) { a.Avx512(subpd, xmm0, xmm0, Ptr(rsp, 64)); }, "62F1FD485C442401", "vsubpd zmm0, zmm0, [rsp+64]"},
    {[](TAssembler& a) { a.Avx512(subpd, xmm0, xmm0, Ptr(rsp, 8)); }, "62F1FD485C842408000000", "vsubpd zmm0, zmm0, [rsp+8]"},
    {[](TAssembler& a) { a.Avx512(addpd, xmm3, xmm3, Ptr(rsp, 8192)); }, "62F1E548589C2400200000", "vaddpd zmm3, zmm3, [rsp+8192]"},
    {[](TAssembler& a) { a.Avx512(mulpd, xmm0, xmm0, Ptr(rax, r12)); }, "62B1FD48590420", "vmulpd zmm0, zmm0, [rax+r12]"},
    {[](TAssembler& a) { a.Avx512(addpd, xmm2, xmm3, Ptr(rbp, rcx)); }, "62F1E54858540D00", "vaddpd zmm2, zmm3, [rbp+rcx]"},
    {[](TAssembler& a) { a.Avx512(addpd, xmm0, xmm0, a.Constant(1.0)); a.WritePool(); }, "62F1FD48580506000000 CCCCCCCCCCCC 000000000000F03F",
     "vaddpd zmm0, zmm0, [rip+L0]"},
    {[](TAssembler& a) { a.Avx512(sqrtpd, xmm3, xmm3, xmm3); }, "62F1FD4851DB",      "vsqrtpd zmm3, zmm3"},
    {[](TAssembler& a) { a.Avx512(andpd, xmm0, xmm0, xmm15); }, "62D1FD4854C7",      "vandpd zmm0, zmm0, zmm15"},
    {[](TAssembler& a) { a.Avx512(xorpd, xmm15, xmm15, xmm15); }, "6251854857FF",   "vxorpd zmm15, zmm15, zmm15"},
    {[](TAssembler& a) { a.Avx512(orpd, xmm0, xmm0, xmm14); }, "62D1FD4856C6",       "vorpd zmm0, zmm0, zmm14"},
    {[](TAssembler& a) { a.Avx512(minpd, xmm0, xmm0, xmm12); }, "62D1FD485DC4",      "vminpd zmm0, zmm0, zmm12"},
    {[](TAssembler& a) { a.Avx512(maxpd, xmm3, xmm3, Ptr(rsp, 128)); }, "62F1E5485F5C2402", "vmaxpd zmm3, zmm3, [rsp+128]"},
    {[](TAssembler& a) { a.Avx512(movupd, xmm2, xmm0, Ptr(rbx)); }, "62F1FD481013",  "vmovupd zmm2, [rbx]"},
    {[](TAssembler& a) { a.Avx512(movupd, xmm1, xmm0, Ptr(rax, r12)); }, "62B1FD48100C20", "vmovupd zmm1, [rax+r12]"},
    {[](TAssembler& a) { a.Avx512(movupd, xmm0, xmm0, Ptr(r14, r12, 64)); }, "6291FD4810442601", "vmovupd zmm0, [r14+r12+64]"},
    {[](TAssembler& a) { a.Avx512Store(movupd, Ptr(r13, r12, 64), xmm0); }, "6291FD4811442501", "vmovupd [r13+r12+64], zmm0"},
    {[](TAssembler& a) { a.Avx512(mulpd, xmm0, xmm0, Ptr(rcx, r12, 64)); }, "62B1FD4859442101", "vmulpd zmm0, zmm0, [rcx+r12+64]"},
    {[](TAssembler& a) { a.Avx512(movapd, xmm12, xmm0, xmm3); }, "6271FD4828E3",     "vmovapd zmm12, zmm3"},
    {[](TAssembler& a) { a.Avx512(movapd, xmm0, xmm0, xmm13); }, "62D1FD4828C5",     "vmovapd zmm0, zmm13"},
    {[](TAssembler& a) { a.Avx512(movapd, xmm0, xmm0, xmm15, k1, true); }, "62D1FDC928C7", "vmovapd zmm0{k1}{z}, zmm15"},
    {[](TAssembler& a) { a.Avx512(movupd, xmm1, xmm0, Ptr(rsp, 64), k2); }, "62F1FD4A104C2401", "vmovupd zmm1{k2}, [rsp+64]"},
    {[](TAssembler& a) { a.Avx512Store(movupd, Ptr(r13), xmm0); }, "62D1FD48114500", "vmovupd [r13], zmm0"},
    {[](TAssembler& a) { a.Avx512Store(movupd, Ptr(rsp, 192), xmm10); }, "6271FD4811542403", "vmovupd [rsp+192], zmm10"},
    {[](TAssembler& a) { a.Avx512Store(movupd, Ptr(rsp, 40), xmm1); }, "62F1FD48118C2428000000", "vmovupd [rsp+40], zmm1"},
    {[](TAssembler& a) { a.Avx512Broadcast(xmm0, Ptr(rax)); }, "62F2FD481900",       "vbroadcastsd zmm0, [rax]"},
    {[](TAssembler& a) { a.Avx512Broadcast(xmm15, Ptr(rsp, 8)); }, "6272FD48197C2401", "vbroadcastsd zmm15, [rsp+8]"},
    {[](TAssembler& a) { a.Avx512Broadcast(xmm14, xmm14); }, "6252FD4819F6",         "vbroadcastsd zmm14, xmm14"},
    {[](TAssembler& a) { a.Avx512Broadcast(xmm0, Ptr(rax), k1, true); }, "62F2FDC91900", "vbroadcastsd zmm0{k1}{z}, [rax]"},
    {[](TAssembler& a) { a.Avx512Cmp(prGreater, k1, xmm0, xmm15); }, "62D1FD48C2CF0E", "vcmpgtpd k1, zmm0, zmm15"},
    {[](TAssembler& a) { a.Avx512Cmp(prLessEqual, k1, xmm11, xmm12); }, "62D1A548C2CC02", "vcmplepd k1, zmm11, zmm12"},
    {[](TAssembler& a) { a.Avx512Cmp(prUnordered, k1, xmm3, Ptr(rax, r12)); }, "62B1E548C20C2003", "vcmpunordpd k1, zmm3, [rax+r12]"},
    {[](TAssembler& a) { a.Avx512Cmp(prNotEqual, k1, xmm0, Ptr(rsp, 64)); }, "62F1FD48C24C240104", "vcmpneqpd k1, zmm0, [rsp+64]"},
    {[](TAssembler& a) { a.Vrndscalepd(xmm2, xmm2, rnCeil); }, "62F3FD4809D20A",      "vrndscalepd zmm2, zmm2, 10"},
    {[](TAssembler& a) { a.Vrndscalepd(xmm10, Ptr(rsp, 64), rnTrunc); }, "6273FD48095424010B", "vrndscalepd zmm10, [rsp+64], 11"},
    {[](TAssembler& a) { a.Vblendmpd(xmm0, k1, xmm0, Ptr(rsp, 64)); }, "62F2FD4965442401", "vblendmpd zmm0{k1}, zmm0, [rsp+64]"},
    {[](TAssembler& a) { a.Vblendmpd(xmm9, k1, xmm9, xmm14); }, "6252B54965CE",      "vblendmpd zmm9{k1}, zmm9, zmm14"},
    {[](TAssembler& a) { a.Vpmovm2q(xmm15, k1); }, "6272FE4838F9",                   "vpmovm2q zmm15, k1"},
    {[](TAssembler& a) { a.Vpmovm2q(xmm0, k1); }, "62F2FE4838C1",                    "vpmovm2q zmm0, k1"},
    {[](TAssembler& a) { a.Vpmovq2m(k1, xmm15); }, "62D2FE4839CF",                   "vpmovq2m k1, zmm15"},
};

// Each row gets a new TCode and TAssembler, so no label, pool entry or offset from an earlier row
// can change the bytes of a later one.
TEST(Assembler, EncodesEachFormAsListed) {
  for (const TEncodingRow& row : Encodings) {
    TCode code;
    // Built with the second argument true, as the pool test also does; both tests read Listing
    // afterwards.
    TAssembler a(code, true);
    row.Write(a);
    // Finish runs before the buffer is read; the label test below shows that an unbound label is
    // refused there.
    a.Finish();
    // The row's Text is streamed into the failure message so a mismatch names the instruction
    // form.
    EXPECT_EQ(Hex(code.Buffer(), static_cast<std::size_t>(code.Size())), Compact(row.Bytes)) << row.Text;
    std::string listing = a.Listing();
    // The whole listing is printed on failure, so the line that was actually written can be set
    // beside the expected one.
    EXPECT_NE(listing.find(std::string(row.Text) + "\n"), std::string::npos) << listing;
  }
}

// A jump back that reaches takes two bytes, one forward takes rel32; both land
// on their label.
TEST(Assembler, LabelsAreBoundAndPatched) {
  // Three parts: a short backward jump and a long forward one in the same code, a backward jump
  // out of rel8 range, and a jump to a label that is never bound.
  TCode code;
  // Built without the second argument; only bytes are checked here, never the listing.
  TAssembler a(code);
  // "again" is bound before its jump, so that distance is known when the jump is written; "done"
  // is bound after, so its jump must be patched.
  TLabel again = a.NewLabel(), done = a.NewLabel();
  a.Bind(again);
  a.Dec(r15);                  // 0: 49 FF CF
  // The target is unknown at this point, so the six-byte 0F 84 rel32 form is written; the jump
  // ends at 9 and done lands at 14, so the patched rel32 is 14 - 9 = 5.
  a.Jcc(ccEqual, done);        // 3: 0F 84 rel32 -> 14
  // The target is known: 0 - (9 + 2) = -11, which fits a signed byte, so the two-byte 75 F5 form
  // is chosen.
  a.Jcc(ccNotZero, again);     // 9: 75 F5 -> 0
  a.Ret();                     // 11
  // The two int3 bytes keep done from sitting right after the ret, so the forward displacement is
  // not zero.
  a.Int3();                    // 12
  a.Int3();                    // 13
  a.Bind(done);
  a.Ret();                     // 14
  a.Finish();
  // Expected bytes in emission order: dec r15, je rel32 5, jnz rel8 -11, ret, int3, int3, ret.
  EXPECT_EQ(Hex(code.Buffer(), static_cast<std::size_t>(code.Size())), "49FFCF" "0F8405000000" "75F5" "C3CCCC" "C3");

  // Its own TCode and assembler, so the offsets of this part start again at zero.
  TCode far;                   // a jump back too far for rel8
  TAssembler b(far);
  TLabel top = b.NewLabel();
  b.Bind(top);
  // Each int3 is one byte, so the jump begins at offset 130.
  for (int i = 0; i < 130; ++i) b.Int3();
  // A rel8 would need 0 - (130 + 2) = -132, below -128, so the five-byte E9 rel32 form follows: 0
  // - (130 + 5) = -135, stored little-endian as 79 FF FF FF.
  b.Jmp(top);
  b.Finish();
  // Only the jump's five bytes are compared, read from its offset past the int3 run.
  EXPECT_EQ(Hex(far.Buffer() + 130, 5), "E979FFFFFF");  // -135

  TCode unbound;
  TAssembler c(unbound);
  // The label is created and jumped to but never bound, so the jump's rel32 can never be filled
  // in.
  c.Jmp(c.NewLabel());
  // The error is raised by Finish, not by the jump, and it is the library's Exception type.
  EXPECT_THROW(c.Finish(), Exception);
}

// Each value once, 8-byte aligned after the code; the displacement counts
// from the end of the instruction that reads it.
TEST(Assembler, ConstantPool) {
  // The three loads show that rip-relative displacements are patched to pool slots placed after
  // the code, and that an equal value is stored only once.
  TCode code;
  // Built with the listing flag, as in the row table, because the pool's dq line is checked at the
  // end.
  TAssembler a(code, true);
  // Constant gives a rip-relative operand to a pool slot; the displacement stays open until
  // WritePool places the pool, and it counts from this instruction's end at 8.
  a.Sse(mulsd, xmm0, a.Constant(2.0));   // 0: F2 0F 59 05 rel32 (8 bytes)
  // Its own slot, since 1.0 differs from 2.0; this instruction ends at 16.
  a.Sse(addsd, xmm1, a.Constant(1.0));   // 8
  // Asking for 2.0 a second time returns the first slot, so the pool holds two values, not three.
  a.Sse(movsd, xmm2, a.Constant(2.0));   // 16: the same slot as the first
  a.Ret();                               // 24
  // The ret ends at 25, so seven int3 bytes pad to 32, the next multiple of 8; 2.0 then takes 32
  // and 1.0 takes 40.
  a.WritePool();                         // 25..31 int3, 32: 2.0, 40: 1.0
  a.Finish();
  // Displacements traced: 32 - 8 = 24 (0x18), 40 - 16 = 24 and 32 - 24 = 8; the ModRM bytes 05, 0D
  // and 15 select xmm0, xmm1 and xmm2 with rip-relative addressing.
  EXPECT_EQ(Hex(code.Buffer(), static_cast<std::size_t>(code.Size())),
            "F20F590518000000" "F20F580D18000000" "F20F101508000000" "C3" "CCCCCCCCCCCCCC"
            "0000000000000040" "000000000000F03F");
  // The listing shows a pool slot as a dq of the double's raw bits; 0x4000000000000000 is 2.0 in
  // IEEE 754.
  EXPECT_NE(a.Listing().find("dq   0x4000000000000000"), std::string::npos);
}

}  // namespace
}  // namespace quill::x64
