// The x86-64 templates: the same design in long mode. Waiting values are
// 8-byte doubles on the processor stack; cells and call targets are absolute
// 64-bit immediates loaded into RAX. Host functions and FloatPower are called
// with the C convention (arguments in XMM0-7, the rest on the stack, result in
// XMM0), so every call is preceded by the moves that convention needs and the
// stack is 16-byte aligned at the call. The alignment is known when the code is
// written: the routine is entered with RSP = 8 (mod 16) and pushes RBP, and
// each waiting value moves RSP by 8, so RSP is aligned exactly when an even
// number of values wait.
//
// The routine keeps a frame pointer (push rbp / mov rbp, rsp ... leave), so
// that the arena's one unwind rule, CFA = RBP + 16, holds at every call and
// an exception of a host function unwinds through it.
#if defined(__x86_64__)

#include <cstring>

#include "backend/CodeGen.h"
#include "backend/FloatPower.h"

namespace quill {

//                                bytes                                   mnemonic
constexpr TInsn SubRsp8      = {{0x48, 0x83, 0xEC, 0x08}, 4,               "sub  rsp, 8"};
constexpr TInsn FstpTop      = {{0xDD, 0x1C, 0x24}, 3,                     "fstp qword [rsp]"};
constexpr TInsn FldTop       = {{0xDD, 0x04, 0x24}, 3,                     "fld  qword [rsp]"};
constexpr TInsn AddRsp8      = {{0x48, 0x83, 0xC4, 0x08}, 4,               "add  rsp, 8"};
constexpr TInsn MovRaxImm    = {{0x48, 0xB8}, 2,                           "mov  rax, imm64"};
constexpr TInsn PushRax      = {{0x50}, 1,                                 "push rax"};
constexpr TInsn FldAtRax     = {{0xDD, 0x00}, 2,                           "fld  qword [rax]"};
constexpr TInsn CallRax      = {{0xFF, 0xD0}, 2,                           "call rax"};
constexpr TInsn CallAtRax    = {{0xFF, 0x10}, 2,                           "call qword [rax]"};
constexpr TInsn FstpBelow16  = {{0xDD, 0x5C, 0x24, 0xF0}, 4,               "fstp qword [rsp-16]"};
constexpr TInsn FstpBelow8   = {{0xDD, 0x5C, 0x24, 0xF8}, 4,               "fstp qword [rsp-8]"};
constexpr TInsn FldBelow8    = {{0xDD, 0x44, 0x24, 0xF8}, 4,               "fld  qword [rsp-8]"};
constexpr TInsn Xmm0Below16  = {{0xF2, 0x0F, 0x10, 0x44, 0x24, 0xF0}, 6,   "movsd xmm0, [rsp-16]"};
constexpr TInsn Xmm1Below8   = {{0xF2, 0x0F, 0x10, 0x4C, 0x24, 0xF8}, 6,   "movsd xmm1, [rsp-8]"};
constexpr TInsn Xmm0Below8   = {{0xF2, 0x0F, 0x10, 0x44, 0x24, 0xF8}, 6,   "movsd xmm0, [rsp-8]"};
constexpr TInsn Below8Xmm0   = {{0xF2, 0x0F, 0x11, 0x44, 0x24, 0xF8}, 6,   "movsd [rsp-8], xmm0"};
constexpr TInsn PushRbp      = {{0x55}, 1,                                 "push rbp"};
constexpr TInsn MovRbpRsp    = {{0x48, 0x89, 0xE5}, 3,                     "mov  rbp, rsp"};
constexpr TInsn Leave        = {{0xC9}, 1,                                 "leave"};
constexpr TInsn Ret          = {{0xC3}, 1,                                 "ret"};
// Forms with a register or displacement filled in by the emitter.
constexpr TInsn XmmDisp8     = {{0xF2, 0x0F, 0x10, 0x44, 0x24}, 5,         "movsd xmmN, [rsp+disp8]"};   // + disp8
constexpr TInsn XmmDisp32    = {{0xF2, 0x0F, 0x10, 0x84, 0x24}, 5,         "movsd xmmN, [rsp+disp32]"};  // + disp32
constexpr TInsn AddRspImm8   = {{0x48, 0x83, 0xC4}, 3,                     "add  rsp, imm8"};
constexpr TInsn AddRspImm32  = {{0x48, 0x81, 0xC4}, 3,                     "add  rsp, imm32"};
constexpr TInsn SubRspImm32  = {{0x48, 0x81, 0xEC}, 3,                     "sub  rsp, imm32"};
constexpr TInsn RaxFromStack = {{0x48, 0x8B, 0x84, 0x24}, 4,               "mov  rax, [rsp+disp32]"};
constexpr TInsn RaxToStack   = {{0x48, 0x89, 0x84, 0x24}, 4,               "mov  [rsp+disp32], rax"};

constexpr int SlotSize = 8;     // bytes of one waiting value
constexpr int XmmArguments = 8; // doubles passed in registers

// movsd xmmN, [rsp + ADisp]: the register goes into the ModRM byte.
static void EmitXmmFromStack(TCode& ACode, int AXmm, std::int32_t ADisp) {
  TInsn insn = ADisp <= 127 ? XmmDisp8 : XmmDisp32;
  insn.Bytes[3] = static_cast<std::uint8_t>(insn.Bytes[3] | (AXmm << 3));
  ACode.AddInsn(insn);
  if (ADisp <= 127)
    ACode.AddCodeByte(static_cast<std::uint8_t>(ADisp));
  else
    ACode.AddCodeDWord(ADisp);
}

// rsp += ABytes (negative: reserve).
static void EmitAdjustRsp(TCode& ACode, std::int32_t ABytes) {
  if (ABytes == SlotSize) {
    ACode.AddInsn(AddRsp8);
  } else if (ABytes == -SlotSize) {
    ACode.AddInsn(SubRsp8);
  } else if (ABytes > 0 && ABytes <= 127) {
    ACode.AddInsn(AddRspImm8);
    ACode.AddCodeByte(static_cast<std::uint8_t>(ABytes));
  } else if (ABytes > 0) {
    ACode.AddInsn(AddRspImm32);
    ACode.AddCodeDWord(ABytes);
  } else if (ABytes < 0) {
    ACode.AddInsn(SubRspImm32);
    ACode.AddCodeDWord(-ABytes);
  }
}

static void EmitMovRax(TCode& ACode, const void* AAddress) {
  ACode.AddInsn(MovRaxImm);
  ACode.AddCodeQWord(reinterpret_cast<std::uintptr_t>(AAddress));
}

// The result of a C call goes from XMM0 to ST0 through the red zone.
static void EmitResultToST0(TCode& ACode) {
  ACode.AddInsn(Below8Xmm0);
  ACode.AddInsn(FldBelow8);
}

// Whether a call made with ADepth values waiting needs an 8-byte pad.
static bool NeedsPad(int ADepth) { return ADepth % 2 != 0; }

void TEmitter::Prologue() {
  Emit(PushRbp);
  Emit(MovRbpRsp);
}

// push-result: ST0 goes to a new 8-byte slot on the processor stack.
void TEmitter::PushResult() {
  Emit(SubRsp8);
  Emit(FstpTop);
  ++FDepth;
}

// fetch: the top slot of the processor stack goes to ST0 and is released.
void TEmitter::Fetch() {
  Emit(FldTop);
  Emit(AddRsp8);
  --FDepth;
}

void TEmitter::PushConst(double AValue) {
  std::uint64_t bits;
  std::memcpy(&bits, &AValue, sizeof bits);
  Emit(MovRaxImm);
  FCode.AddCodeQWord(bits);
  Emit(PushRax);
  ++FDepth;
}

void TEmitter::LoadVariable(std::intptr_t ACell) {
  EmitMovRax(FCode, reinterpret_cast<const void*>(ACell));
  Emit(FldAtRax);
}

// ST0 is the base, ST1 the exponent; they go through the red zone into XMM0
// and XMM1 for double FloatPower(double base, double exponent).
void TEmitter::CallPower() {
  Emit(FstpBelow16);
  Emit(FstpBelow8);
  Emit(Xmm0Below16);
  Emit(Xmm1Below8);
  bool pad = NeedsPad(FDepth);
  if (pad) Emit(SubRsp8);
  EmitMovRax(FCode, reinterpret_cast<const void*>(&FloatPower));
  Emit(CallRax);
  if (pad) Emit(AddRsp8);
  EmitResultToST0(FCode);
}

// The arguments lie on the processor stack in formula order, the last one on
// top: argument i at [rsp + 8 (n - 1 - i)]. The first eight go to XMM0-7. The
// rest must lie on the stack in order, the ninth at [rsp] at the call, so they
// are copied below the waiting values; the originals go after the call.
void TEmitter::CallExternal(std::intptr_t ACell, std::uint8_t AParamCount) {
  const int n = AParamCount;
  const int inRegisters = n < XmmArguments ? n : XmmArguments;
  for (int i = 0; i < inRegisters; ++i) EmitXmmFromStack(FCode, i, SlotSize * (n - 1 - i));
  FDepth -= n;
  if (n <= XmmArguments) {
    bool pad = NeedsPad(FDepth);
    EmitAdjustRsp(FCode, SlotSize * n - (pad ? SlotSize : 0));
    EmitMovRax(FCode, reinterpret_cast<const void*>(ACell));
    Emit(CallAtRax);
    if (pad) Emit(AddRsp8);
  } else {
    const int onStack = n - XmmArguments;
    const bool pad = NeedsPad(FDepth + n + onStack);
    const std::int32_t reserve = SlotSize * onStack + (pad ? SlotSize : 0);
    EmitAdjustRsp(FCode, -reserve);
    for (int j = 0; j < onStack; ++j) {
      int argument = XmmArguments + j;
      Emit(RaxFromStack);
      FCode.AddCodeDWord(reserve + SlotSize * (n - 1 - argument));
      Emit(RaxToStack);
      FCode.AddCodeDWord(SlotSize * j);
    }
    EmitMovRax(FCode, reinterpret_cast<const void*>(ACell));
    Emit(CallAtRax);
    EmitAdjustRsp(FCode, reserve + SlotSize * n);
  }
  EmitResultToST0(FCode);
}

// ST0 goes to XMM0, where the C caller expects a double, leaving the x87
// register stack empty.
void TEmitter::Return() {
  Emit(FstpBelow8);
  Emit(Xmm0Below8);
  Emit(Leave);
  Emit(Ret);
}

std::string_view TEmitter::PeepholePattern() noexcept {
  static constexpr char pattern[] = "\x48\x83\xEC\x08\xDD\x1C\x24\xDD\x04\x24\x48\x83\xC4\x08";
  return {pattern, sizeof pattern - 1};
}

}  // namespace quill

#endif  // __x86_64__
