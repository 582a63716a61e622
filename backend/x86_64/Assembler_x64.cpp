// The x86-64 encoder. One function per instruction form; the prefixes, the
// REX and VEX bytes and the ModRM/SIB addressing are formed in one place each.

#include "backend/x86_64/Assembler_x64.h"

#include <bit>
#include <cstdio>
#include <iterator>

namespace quill::x64 {

// Memory operands print the same either way; a register prints as a vector name when AXmmRegister
// is set (ymm with A256), else as a general register.
std::string RmText(const TRm& ARm, bool AXmmRegister, bool A256) {
  if (ARm.IsMemory) return MemText(ARm.Mem);
  return AXmmRegister ? XmmName(static_cast<TXmm>(ARm.Number), A256) : RegName(static_cast<TReg>(ARm.Number));
}

std::string RegName(TReg AReg) {
  static const char* const names[] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                      "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
  // The table is indexed by the enum value, so its length must equal the number of TReg values.
  static_assert(std::size(names) == r15 + 1, "one name per TReg, in its order");
  return names[AReg];
}

std::string XmmName(TXmm AXmm, bool A256) { return (A256 ? "ymm" : "xmm") + std::to_string(AXmm); }

std::string ZmmName(TXmm AXmm) { return "zmm" + std::to_string(AXmm); }

std::string ZmmText(const TRm& ARm) { return ARm.IsMemory ? MemText(ARm.Mem) : ZmmName(static_cast<TXmm>(ARm.Number)); }

std::string MaskText(TOpmask AMask, bool AZeroing) {
  // Mask k0 means every lane, so unmasked operations print no suffix; k1 with zeroing prints
  // "{k1}{z}".
  if (AMask == k0) return "";
  return "{k" + std::to_string(AMask) + "}" + (AZeroing ? "{z}" : "");
}

std::string MemText(const TMem& AMem) {
  switch (AMem.Kind) {
    // A RIP operand prints its label's id, because its displacement is filled in only by Finish.
    case TMem::mkRip: return "[rip+L" + std::to_string(AMem.Label.Id) + "]";
    case TMem::mkFs: return "fs:[" + std::to_string(AMem.Disp) + "]";
    case TMem::mkBase: break;
  }
  std::string text = "[" + RegName(AMem.Base);
  // An Index of rsp means no index register.
  if (AMem.Index != rsp) text += "+" + RegName(AMem.Index);
  if (AMem.Disp > 0) text += "+" + std::to_string(AMem.Disp);
  // std::to_string keeps a negative value's minus sign, so Ptr(rbp, -8) prints "[rbp-8]"; a zero
  // displacement prints nothing.
  if (AMem.Disp < 0) text += std::to_string(AMem.Disp);
  return text + "]";
}

// -- Data ------------------------------------------------------------------------

TMem TAssembler::Constant(double AValue) {
  // PoolConstant receives only the bit pattern, so 0.0 and -0.0 are different constants.
  const auto bits = std::bit_cast<std::uint64_t>(AValue);
  return RipPtr(PoolConstant(bits));
}

void TAssembler::WritePool() {
  if (PoolEmpty()) return;
  if (Offset() % 8 != 0) {  // int3 up to the next multiple of 8, as one append
    const std::int32_t start = Offset();
    TBytes padding = InstructionBytes();
    while ((start + padding.Length) % 8 != 0) padding.Byte(0xCC);
    EndInstruction(padding, start, [] { return std::string("int3 (padding)"); });
  }
  WritePoolConstants("dq   0x%llX");
}

std::string Hex(std::uint64_t AValue) {
  // "0x", 16 hex digits and the terminator need 19 bytes.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(AValue));
  return text;
}

}  // namespace quill::x64
