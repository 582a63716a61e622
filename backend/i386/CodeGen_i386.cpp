// The i386 templates: the processor stack, memory and calls in 32-bit code.
// Every address is an absolute 32-bit immediate.

#include <bit>

#include "backend/x87/CodeGen.h"
#include "backend/FloatPower.h"

namespace quill {

//                               bytes                          mnemonic
constexpr TInsn SubEsp8     = {{0x83, 0xEC, 0x08}, 3,             "sub  esp, 8"};
constexpr TInsn FstpTop     = {{0xDD, 0x1C, 0x24}, 3,             "fstp qword [esp]"};
constexpr TInsn FldTop      = {{0xDD, 0x04, 0x24}, 3,             "fld  qword [esp]"};
constexpr TInsn AddEsp8     = {{0x83, 0xC4, 0x08}, 3,             "add  esp, 8"};
constexpr TInsn PushImm     = {{0x68}, 1,                         "push imm32"};
constexpr TInsn FldMem      = {{0xDD, 0x05}, 2,                   "fld  qword [imm32]"};
constexpr TInsn PushEax     = {{0x50}, 1,                         "push eax"};
constexpr TInsn MovEaxImm   = {{0xB8}, 1,                         "mov  eax, imm32"};
constexpr TInsn CallEax     = {{0xFF, 0xD0}, 2,                   "call eax"};
constexpr TInsn CallMem     = {{0xFF, 0x15}, 2,                   "call dword [imm32]"};
constexpr TInsn Ret         = {{0xC3}, 1,                         "ret"};

static std::int32_t Imm32(std::intptr_t AValue) { return static_cast<std::int32_t>(AValue); }

// push-result: ST0 goes to a new 8-byte slot on the processor stack.
void TEmitter::PushResult() {
  const std::int32_t start = FAsm.Offset();
  Emit(SubEsp8);
  Emit(FstpTop);
  PushWritten(start);
  ++FDepth;
  Reach(0);
}

// fetch: the top slot of the processor stack goes to ST0 and is released.
void TEmitter::Fetch() {
  FetchBegins();
  Emit(FldTop);
  Emit(AddEsp8);
  --FDepth;
}

// Two pushes, high half first: the double lies in its memory layout.
void TEmitter::PushConst(double AValue) {
  const auto bits = std::bit_cast<std::uint64_t>(AValue);
  Emit(PushImm, static_cast<std::int32_t>(bits >> 32));
  Emit(PushImm, static_cast<std::int32_t>(bits));
  ++FDepth;
  Reach(0);
}

void TEmitter::LoadVariable(std::intptr_t ACell) {
  Emit(FldMem, Imm32(ACell));
}

// ST0 is the base, ST1 the exponent.
void TEmitter::CallPower() { CallEntryAt(reinterpret_cast<std::intptr_t>(&FloatPower), 2); }

// ST0 is the first argument, ST1 the second. The two PUSH EAX of each pair
// only reserve a slot: the first argument is stored first (ESP+12 at the call
// of two), then the second (ESP+4). The entry removes both and returns in ST0.
void TEmitter::CallEntryAt(std::intptr_t AEntry, int AArity) {
  for (int k = 0; k < AArity; ++k) {
    Emit(PushEax);
    Emit(PushEax);
    Emit(FstpTop);
  }
  Emit(MovEaxImm, Imm32(AEntry));
  Emit(CallEax);
  Reach(8 * AArity + 4);  // the arguments and the return address
}

// The arguments lie on the processor stack in formula order, the last one
// directly above the return address; the host function removes them.
void TEmitter::CallExternal(std::intptr_t ACell, std::uint8_t AParamCount) {
  Emit(CallMem, Imm32(ACell));
  Reach(4);  // the return address below the arguments
  FDepth -= AParamCount;
}

// The routine has no frame of its own: the templates are the whole code.
void TEmitter::Prologue() {}

// The result is in ST0, where the caller expects it. The conditions' near jumps
// are filled in after the peephole pass (Optimize).
void TEmitter::Return() { Emit(Ret); }

}  // namespace quill
