// The host-callable thunk on i386: mov ecx, closure / mov eax, invoker /
// jmp eax, for a fastcall invoker.
#include "backend/Thunk.h"

#include <cstdint>

namespace quill {

void WriteThunk(TCodeBlock& ABlock, const void* AClosure, const void* AInvoker) {
  TCode code;
  //                               bytes          mnemonic
  constexpr TInsn MovEcxImm = {{0xB9}, 1,       "mov  ecx, imm32"};
  constexpr TInsn MovEaxImm = {{0xB8}, 1,       "mov  eax, imm32"};
  constexpr TInsn JmpEax    = {{0xFF, 0xE0}, 2, "jmp  eax"};
  code.AddInsn(MovEcxImm);
  code.AddCodeDWord(static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(AClosure)));
  code.AddInsn(MovEaxImm);
  code.AddCodeDWord(static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(AInvoker)));
  code.AddInsn(JmpEax);
  ABlock.Assign(code.Buffer(), static_cast<std::size_t>(code.Size()));
}

}  // namespace quill
