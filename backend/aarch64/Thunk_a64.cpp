// The host-callable thunk on AArch64: ldr x0, closure / ldr x16, invoker /
// br x16. The two addresses are literals after the code: x16 (ip0) is the
// register that AAPCS64 leaves to a veneer between a call and its callee.
#include "backend/Thunk.h"
#include "backend/aarch64/Assembler_a64.h"

namespace quill {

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

}  // namespace quill
