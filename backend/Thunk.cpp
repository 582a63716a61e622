// The host-function thunks of both targets.
#include "backend/Thunk.h"

#include <cstdint>

#if defined(__x86_64__)
#include "backend/Assembler_x64.h"
#endif

namespace quill {

#if defined(__x86_64__)
void WriteThunk(TCode& ACode, const void* AClosure, const void* AInvoker) {
  using namespace x64;
  ACode.Rewind();
  TAssembler a(ACode);
  a.Mov(rdi, reinterpret_cast<std::uintptr_t>(AClosure));
  a.Mov(rax, reinterpret_cast<std::uintptr_t>(AInvoker));
  a.Jmp(rax);
  a.Finish();
  ACode.Seal();
}
#else
void WriteThunk(TCode& ACode, const void* AClosure, const void* AInvoker) {
  //                               bytes          mnemonic
  constexpr TInsn MovEcxImm = {{0xB9}, 1,       "mov  ecx, imm32"};
  constexpr TInsn MovEaxImm = {{0xB8}, 1,       "mov  eax, imm32"};
  constexpr TInsn JmpEax    = {{0xFF, 0xE0}, 2, "jmp  eax"};
  ACode.Rewind();
  ACode.AddInsn(MovEcxImm);
  ACode.AddCodeDWord(static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(AClosure)));
  ACode.AddInsn(MovEaxImm);
  ACode.AddCodeDWord(static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(AInvoker)));
  ACode.AddInsn(JmpEax);
  ACode.Seal();
}
#endif

}  // namespace quill
