// The thunks of C++ callables, and the exception a callable left behind.
#include "evaluator/HostFunctions.h"

namespace quill {

std::exception_ptr& PendingHostException() noexcept {
  static thread_local std::exception_ptr pending;
  return pending;
}

void RethrowPendingHostException() {
  std::exception_ptr& pending = PendingHostException();
  if (!pending) return;
  std::exception_ptr exception = std::move(pending);
  pending = nullptr;
  std::rethrow_exception(exception);
}

#if defined(__x86_64__)
// The closure goes in RDI, the invoker's first parameter; the doubles stay in
// XMM0-7 and on the stack, where the generated code put them.
void THostClosure::MakeThunk(const void* AClosure, const void* AInvoker) {
  //                               bytes          mnemonic
  constexpr TInsn MovRdiImm = {{0x48, 0xBF}, 2, "mov  rdi, imm64"};
  constexpr TInsn MovRaxImm = {{0x48, 0xB8}, 2, "mov  rax, imm64"};
  constexpr TInsn JmpRax    = {{0xFF, 0xE0}, 2, "jmp  rax"};
  TCode code;
  code.AddInsn(MovRdiImm);
  code.AddCodeQWord(reinterpret_cast<std::uintptr_t>(AClosure));
  code.AddInsn(MovRaxImm);
  code.AddCodeQWord(reinterpret_cast<std::uintptr_t>(AInvoker));
  code.AddInsn(JmpRax);
  FThunk.Assign(code.Buffer(), static_cast<std::size_t>(code.Size()));
}
#else
// The closure goes in ECX, the fastcall invoker's first parameter; the doubles
// stay on the stack, and the invoker removes them.
void THostClosure::MakeThunk(const void* AClosure, const void* AInvoker) {
  //                               bytes          mnemonic
  constexpr TInsn MovEcxImm = {{0xB9}, 1,       "mov  ecx, imm32"};
  constexpr TInsn MovEaxImm = {{0xB8}, 1,       "mov  eax, imm32"};
  constexpr TInsn JmpEax    = {{0xFF, 0xE0}, 2, "jmp  eax"};
  TCode code;
  code.AddInsn(MovEcxImm);
  code.AddCodeDWord(static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(AClosure)));
  code.AddInsn(MovEaxImm);
  code.AddCodeDWord(static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(AInvoker)));
  code.AddInsn(JmpEax);
  FThunk.Assign(code.Buffer(), static_cast<std::size_t>(code.Size()));
}
#endif

}  // namespace quill
