// The thunk of a host callable: a few instructions that hand the callable's
// object to its typed invoker, so that generated code calls every host
// function the same way, through one address.
#pragma once

#include "backend/Code.h"

namespace quill {

// Writes into ABlock, a block of the code arena (the block held before is
// released), the thunk that loads AClosure into the invoker's first parameter
// and jumps to AInvoker:
//   x86-64  mov rdi, closure / mov rax, invoker / jmp rax
//           the doubles stay where the caller put them (XMM0-7, then stack)
//   AArch64 ldr x0, closure / ldr x16, invoker / br x16, the two addresses
//           as literals after it; the doubles stay where the caller put them
//           (V0-V7, then stack)
//   i386    mov ecx, closure / mov eax, invoker / jmp eax
//           a fastcall invoker takes the closure in ECX and the doubles from
//           the stack, and removes them itself
void WriteThunk(TCodeBlock& ABlock, const void* AClosure, const void* AInvoker);

}  // namespace quill
