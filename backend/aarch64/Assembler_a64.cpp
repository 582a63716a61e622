// The A64 encoder's out-of-line part: operand texts and the constant pool.

#include "backend/aarch64/Assembler_a64.h"

#include <bit>
#include <cstdio>

namespace quill::a64 {

std::string RegName(TReg AReg, bool ASp) {
  if (AReg == sp) return ASp ? "sp" : "xzr";
  return "x" + std::to_string(AReg);
}

std::string MemText(const TMem& AMem) {
  const std::string base = "[" + RegName(AMem.Base, true);
  const std::string disp = "#" + std::to_string(AMem.Disp);
  switch (AMem.Mode) {
    case TMem::amPreIndex: return base + ", " + disp + "]!";
    case TMem::amPostIndex: return base + "], " + disp;
    case TMem::amIndexed: return base + ", " + RegName(AMem.Index, false) + "]";
    case TMem::amOffset: break;
  }
  return AMem.Disp == 0 ? base + "]" : base + ", " + disp + "]";
}

std::string Hex(std::uint64_t AValue) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(AValue));
  return text;
}

// -- Data ------------------------------------------------------------------------

TLabel TAssembler::Constant(double AValue) {
  const auto bits = std::bit_cast<std::uint64_t>(AValue);
  return PoolConstant(bits);
}

TLabel TAssembler::Constant(std::uint64_t ABits) { return PoolConstant(ABits); }

// Instructions are words, so at most one word of padding; udf #0 traps, as
// the arena's filling does.
void TAssembler::WritePool() {
  if (PoolEmpty()) return;
  if (Offset() % 8 != 0) Word(0x00000000u, [] { return std::string("udf #0"); });
  WritePoolConstants("dq 0x%llx");
}

}  // namespace quill::a64
