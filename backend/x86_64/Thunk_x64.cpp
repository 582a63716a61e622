// The host-callable thunk on x86-64: mov rdi, closure / mov rax, invoker / jmp rax.
#include "backend/Thunk.h"
#include "backend/x86_64/Assembler_x64.h"

namespace quill {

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

}  // namespace quill
