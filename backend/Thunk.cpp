// The host-function thunks of every target with machine code.
#include "backend/Thunk.h"

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include "backend/Assembler_x64.h"
#elif defined(__aarch64__)
#include "backend/Assembler_a64.h"
#endif

namespace quill {

#if defined(__x86_64__)
void WriteThunk(TCodeBlock& ABlock, const void* AClosure, const void* AInvoker) {
  using namespace x64;
  TCode code;
  TAssembler a(code);
  a.Mov(rdi, reinterpret_cast<std::uintptr_t>(AClosure));
  a.Mov(rax, reinterpret_cast<std::uintptr_t>(AInvoker));
  a.Jmp(rax);
  a.Finish();
  ABlock.Assign(code.Buffer(), static_cast<std::size_t>(code.Size()));
}
#elif defined(__aarch64__)
// The two addresses are literals after the code: x16 (ip0) is the register
// that AAPCS64 leaves to a veneer between a call and its callee.
void WriteThunk(TCodeBlock& ABlock, const void* AClosure, const void* AInvoker) {
  using namespace a64;
  TCode code;
  TAssembler a(code);
  a.Ldr(x0, a.Constant(std::uint64_t{reinterpret_cast<std::uintptr_t>(AClosure)}));
  a.Ldr(x16, a.Constant(std::uint64_t{reinterpret_cast<std::uintptr_t>(AInvoker)}));
  a.Br(x16);
  a.WritePool();
  a.Finish();
  ABlock.Assign(code.Buffer(), static_cast<std::size_t>(code.Size()));
}
#else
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
#endif

}  // namespace quill
