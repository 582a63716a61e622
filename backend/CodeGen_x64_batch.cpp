// Batch evaluation in the native code model: the formula computed for several
// points per instruction, 4 with AVX2 (YMM registers) and 2 with SSE2 (XMM),
// the transcendental functions taken from glibc's vector math library. The
// stack discipline is the scalar native writer's: value d in vector register d
// for d < 14, deeper values in 32-byte home slots.
//
//   push rbp / mov rbp, rsp       the frame pointer, for the arena's unwind rule
//   push rbx, r12-r15             the array pointers and the count survive calls
//   sub  rsp, frame               home slots; RSP stays 16-byte aligned
//   rbx, r12, r13 = x, y, z;  r14 = results;  r15 = vectors
// again:
//   <formula>                     result in vector register 0
//   movupd [r14], v0
//   add rbx, r12, r13, r14 by one vector
//   dec r15 / jnz again
//   vzeroupper / add rsp, frame / pop / pop rbp / ret
#if defined(__x86_64__)

#include <dlfcn.h>

#include <cmath>
#include <string>
#include <vector>

#include "backend/CodeGen.h"
#include "backend/FloatPower.h"
#include "backend/NativeCodeGen.h"
#include "backend/NativeStack.h"
#include "evaluator/QuillEvaluator.h"

namespace quill::native {
namespace {

// The vector math library's entry, by lanes: _ZGVdN4v_sin (AVX2), _ZGVbN2v_sin (SSE2).
const void* VectorFunction(const char* AName, int ALanes) {
  static void* const library = dlopen("libmvec.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!library) return nullptr;
  std::string symbol = std::string(ALanes == 4 ? "_ZGVdN4v_" : "_ZGVbN2v_") + AName;
  return dlsym(library, symbol.c_str());
}

// Packed-double opcodes after the 0F escape (prefix 66, or VEX.66.0F).
enum : std::uint8_t {
  opLoad = 0x10,     // movupd v, m
  opStore = 0x11,    // movupd m, v
  opMove = 0x28,     // movapd v, v
  opSqrt = 0x51,     // sqrtpd
  opAnd = 0x54,      // andpd
  opXor = 0x57,      // xorpd
  opAdd = 0x58,      // addpd
  opMul = 0x59,      // mulpd
  opSub = 0x5C,      // subpd
  opDiv = 0x5E,      // divpd
  opUnpackLow = 0x14,  // unpcklpd (SSE2 broadcast of the low double)
};

// General registers by number.
enum : int { rax = 0, rcx = 1, rdx = 2, rbx = 3, rsp = 4, rsi = 6, rdi = 7, r8 = 8, r12 = 12, r13 = 13, r14 = 14, r15 = 15 };

// A vector operand: a register, or memory at [base + disp].
struct TOperand {
  bool InMemory;
  int Number;          // register, or base register
  std::int32_t Disp = 0;
};
TOperand Reg(int ANumber) { return {false, ANumber}; }
TOperand Mem(int ABase, std::int32_t ADisp = 0) { return {true, ABase, ADisp}; }

//                              bytes                          mnemonic
constexpr TInsn PushRbp     = {{0x55}, 1,                       "push rbp"};
constexpr TInsn MovRbpRsp   = {{0x48, 0x89, 0xE5}, 3,           "mov  rbp, rsp"};
constexpr TInsn PopRbp      = {{0x5D}, 1,                       "pop  rbp"};
constexpr TInsn PushRbx     = {{0x53}, 1,                       "push rbx"};
constexpr TInsn PushR12     = {{0x41, 0x54}, 2,                 "push r12"};
constexpr TInsn PushR13     = {{0x41, 0x55}, 2,                 "push r13"};
constexpr TInsn PushR14     = {{0x41, 0x56}, 2,                 "push r14"};
constexpr TInsn PushR15     = {{0x41, 0x57}, 2,                 "push r15"};
constexpr TInsn PopR15      = {{0x41, 0x5F}, 2,                 "pop  r15"};
constexpr TInsn PopR14      = {{0x41, 0x5E}, 2,                 "pop  r14"};
constexpr TInsn PopR13      = {{0x41, 0x5D}, 2,                 "pop  r13"};
constexpr TInsn PopR12      = {{0x41, 0x5C}, 2,                 "pop  r12"};
constexpr TInsn PopRbx      = {{0x5B}, 1,                       "pop  rbx"};
constexpr TInsn MovRbxRdi   = {{0x48, 0x89, 0xFB}, 3,           "mov  rbx, rdi"};
constexpr TInsn MovR12Rsi   = {{0x49, 0x89, 0xF4}, 3,           "mov  r12, rsi"};
constexpr TInsn MovR13Rdx   = {{0x49, 0x89, 0xD5}, 3,           "mov  r13, rdx"};
constexpr TInsn MovR14Rcx   = {{0x49, 0x89, 0xCE}, 3,           "mov  r14, rcx"};
constexpr TInsn MovR15R8    = {{0x4D, 0x89, 0xC7}, 3,           "mov  r15, r8"};
constexpr TInsn AddRbxImm   = {{0x48, 0x83, 0xC3}, 3,           "add  rbx, imm8"};
constexpr TInsn AddR12Imm   = {{0x49, 0x83, 0xC4}, 3,           "add  r12, imm8"};
constexpr TInsn AddR13Imm   = {{0x49, 0x83, 0xC5}, 3,           "add  r13, imm8"};
constexpr TInsn AddR14Imm   = {{0x49, 0x83, 0xC6}, 3,           "add  r14, imm8"};
constexpr TInsn DecR15      = {{0x49, 0xFF, 0xCF}, 3,           "dec  r15"};
constexpr TInsn JnzRel32    = {{0x0F, 0x85}, 2,                 "jnz  rel32"};
constexpr TInsn SubRspImm   = {{0x48, 0x81, 0xEC}, 3,           "sub  rsp, imm32"};
constexpr TInsn AddRspImm   = {{0x48, 0x81, 0xC4}, 3,           "add  rsp, imm32"};
constexpr TInsn MovRaxImm   = {{0x48, 0xB8}, 2,                 "mov  rax, imm64"};
constexpr TInsn CallRax     = {{0xFF, 0xD0}, 2,                 "call rax"};
constexpr TInsn VZeroUpper  = {{0xC5, 0xF8, 0x77}, 3,           "vzeroupper"};
constexpr TInsn Ret         = {{0xC3}, 1,                       "ret"};

class TBatchWriter {
public:
  TBatchWriter(const TCommandList& ACommands, TCode& ACode, int ALanes)
      : FCommands(ACommands), FCode(ACode), FLanes(ALanes), FAvx(ALanes == 4) {}

  bool Write();

private:
  // -- Encoding ------------------------------------------------------------------
  // The ModRM byte and what follows it: register-direct, or [base + disp32].
  void ModRM(int AReg, const TOperand& ARm) {
    if (!ARm.InMemory) {
      FCode.AddCodeByte(static_cast<std::uint8_t>(0xC0 | ((AReg & 7) << 3) | (ARm.Number & 7)));
      return;
    }
    FCode.AddCodeByte(static_cast<std::uint8_t>(0x80 | ((AReg & 7) << 3) | (ARm.Number & 7)));
    if ((ARm.Number & 7) == 4) FCode.AddCodeByte(0x24);  // SIB: base rsp or r12
    FCode.AddCodeDWord(ARm.Disp);
  }

  // VEX three-byte prefix: C4, RXB.mmmmm, W.vvvv.L.pp (pp 01: 66).
  void Vex(std::uint8_t AMap, bool AWide, bool A256, int AReg, int AVvvv, const TOperand& ARm, std::uint8_t AOpcode) {
    FCode.AddCodeByte(0xC4);
    FCode.AddCodeByte(static_cast<std::uint8_t>(((AReg & 8) ? 0 : 0x80) | 0x40 | ((ARm.Number & 8) ? 0 : 0x20) | AMap));
    FCode.AddCodeByte(static_cast<std::uint8_t>((AWide ? 0x80 : 0) | ((~AVvvv & 15) << 3) | (A256 ? 4 : 0) | 1));
    FCode.AddCodeByte(AOpcode);
    ModRM(AReg, ARm);
  }

  // Legacy SSE2: 66 [REX] 0F opcode ModRM.
  void Sse(std::uint8_t AOpcode, int AReg, const TOperand& ARm, bool AWide = false) {
    FCode.AddCodeByte(0x66);
    std::uint8_t rex = static_cast<std::uint8_t>(0x40 | (AWide ? 8 : 0) | ((AReg & 8) ? 4 : 0) | ((ARm.Number & 8) ? 1 : 0));
    if (rex != 0x40) FCode.AddCodeByte(rex);
    FCode.AddCodeByte(0x0F);
    FCode.AddCodeByte(AOpcode);
    ModRM(AReg, ARm);
  }

  // ADest := ASource1 op ASource2. SSE2 has two operands only: when ASource2
  // is ADest itself, the result is formed in ASource1, which is lost.
  void Op(std::uint8_t AOpcode, int ADest, int ASource1, const TOperand& ASource2) {
    if (FAvx) return Vex(1, false, true, ADest, ASource1, ASource2, AOpcode);
    if (ADest != ASource1 && !ASource2.InMemory && ASource2.Number == ADest) {
      Sse(AOpcode, ASource1, ASource2);
      return Sse(opMove, ADest, Reg(ASource1));
    }
    if (ADest != ASource1) Sse(opMove, ADest, Reg(ASource1));
    Sse(AOpcode, ADest, ASource2);
  }
  void Load(int ADest, const TOperand& ASource) {
    if (ASource.InMemory ? false : ASource.Number == ADest) return;
    std::uint8_t opcode = ASource.InMemory ? opLoad : opMove;
    if (FAvx) return Vex(1, false, true, ADest, 0, ASource, opcode);
    Sse(opcode, ADest, ASource);
  }
  void Store(const TOperand& ADest, int ASource) {
    if (FAvx) return Vex(1, false, true, ASource, 0, ADest, opStore);
    Sse(opStore, ASource, ADest);
  }
  void Sqrt(int ADest) {
    if (FAvx) return Vex(1, false, true, ADest, 0, Reg(ADest), opSqrt);
    Sse(opSqrt, ADest, Reg(ADest));
  }
  void MovRax(std::uint64_t AImmediate) {
    FCode.AddInsn(MovRaxImm);
    FCode.AddCodeQWord(AImmediate);
  }
  // Every lane of ADest := the double in RAX.
  void BroadcastRax(int ADest) {
    if (FAvx) {
      Vex(1, true, false, ADest, 0, Reg(rax), 0x6E);      // vmovq xmm, rax
      Vex(2, false, true, ADest, 0, Reg(ADest), 0x19);    // vbroadcastsd ymm, xmm
    } else {
      Sse(0x6E, ADest, Reg(rax), true);                   // movq xmm, rax
      Sse(opUnpackLow, ADest, Reg(ADest));                // unpcklpd xmm, xmm
    }
  }
  // Every lane of ADest := the double at [rax].
  void BroadcastAtRax(int ADest) {
    if (FAvx) return Vex(2, false, true, ADest, 0, Mem(rax), 0x19);  // vbroadcastsd ymm, m64
    FCode.AddCodeByte(0xF2);                                          // movsd xmm, [rax]
    if (ADest & 8) FCode.AddCodeByte(0x44);
    FCode.AddCodeByte(0x0F);
    FCode.AddCodeByte(0x10);
    ModRM(ADest, Mem(rax));
    Sse(opUnpackLow, ADest, Reg(ADest));
  }
  void BroadcastConstant(int ADest, double AValue) {
    if (Bits(AValue) == 0) return Op(opXor, ADest, ADest, Reg(ADest));
    MovRax(Bits(AValue));
    BroadcastRax(ADest);
  }

  // -- Values ----------------------------------------------------------------------
  int VectorBytes() const { return 8 * FLanes; }
  TOperand Home(int ADepth) const { return Mem(rsp, VectorBytes() * ADepth); }
  static int WorkRegister(int ADepth) { return ADepth < RegisterDepths ? ADepth : Scratch; }
  TValue& At(int ADepth) { return FStack[static_cast<std::size_t>(ADepth)]; }

  // The array that stands for a variable's cell, or -1 for a broadcast cell.
  static int ArrayOf(std::intptr_t ACell) {
    if (ACell == reinterpret_cast<std::intptr_t>(&_x)) return rbx;
    if (ACell == reinterpret_cast<std::intptr_t>(&_y)) return r12;
    if (ACell == reinterpret_cast<std::intptr_t>(&_z)) return r13;
    return -1;
  }

  // The value at ADepth as an operand; constants and broadcast cells go
  // through AScratch.
  TOperand OperandOf(int ADepth, int AScratch) {
    const TValue& value = At(ADepth);
    switch (value.Kind) {
      case vkConstant: BroadcastConstant(AScratch, value.Constant); return Reg(AScratch);
      case vkVariable: {
        int array = ArrayOf(value.Cell);
        if (array >= 0) return Mem(array);
        MovRax(static_cast<std::uint64_t>(value.Cell));
        BroadcastAtRax(AScratch);
        return Reg(AScratch);
      }
      case vkRegister: return Reg(ADepth);
      case vkMemory: break;
    }
    return Home(ADepth);
  }

  int Materialize(int ADepth) {
    int reg = WorkRegister(ADepth);
    if (At(ADepth).Kind != vkRegister) Load(reg, OperandOf(ADepth, reg));
    return reg;
  }

  void Settle(int ADepth, int AReg) {
    FStack.resize(static_cast<std::size_t>(ADepth));
    if (ADepth < RegisterDepths) {
      Load(ADepth, Reg(AReg));
      FStack.push_back({vkRegister});
    } else {
      Store(Home(ADepth), AReg);
      FStack.push_back({vkMemory});
    }
  }

  void PushConstant(double AValue, int ADepth) {
    FStack.resize(static_cast<std::size_t>(ADepth));
    FStack.push_back({vkConstant, AValue});
  }
  bool IsConstant(int ADepth) { return At(ADepth).Kind == vkConstant; }
  double ConstantAt(int ADepth) { return At(ADepth).Constant; }

  void SpillBelow(int ADepth) {
    for (int d = 0; d < ADepth; ++d)
      if (At(d).Kind == vkRegister) {
        Store(Home(d), d);
        At(d).Kind = vkMemory;
      }
  }

  // -- Entries ---------------------------------------------------------------------
  void Binary(std::uint8_t AOpcode, double (*AFold)(double, double)) {
    const int left = static_cast<int>(FStack.size()) - 2;
    if (IsConstant(left) && IsConstant(left + 1))
      return PushConstant(AFold(ConstantAt(left), ConstantAt(left + 1)), left);
    int reg = Materialize(left);
    Op(AOpcode, reg, reg, OperandOf(left + 1, Scratch2));
    Settle(left, reg);
  }
  bool Power();
  bool Function(std::int32_t AOpcode, int AParamCount);

  const TCommandList& FCommands;
  TCode& FCode;
  const int FLanes;
  const bool FAvx;
  std::vector<TValue> FStack;
};

// Only small integral constant exponents: the products of the scalar writer.
bool TBatchWriter::Power() {
  const int base = static_cast<int>(FStack.size()) - 2;
  const int exponent = base + 1;
  if (IsConstant(base) && IsConstant(exponent)) {
    PushConstant(FloatPowerValue(ConstantAt(base), ConstantAt(exponent)), base);
    return true;
  }
  if (!IsConstant(exponent) || base >= RegisterDepths) return false;
  double n = ConstantAt(exponent);
  if (!IsExpandedExponent(n)) return false;
  auto magnitude = static_cast<unsigned>(std::fabs(n));
  if (magnitude == 0) {
    PushConstant(1.0, base);
    return true;
  }
  int reg = Materialize(base);
  Load(Scratch, Reg(reg));
  int top = 31;
  while (!(magnitude & (1u << top))) --top;
  for (int bit = top - 1; bit >= 0; --bit) {
    Op(opMul, reg, reg, Reg(reg));
    if (magnitude & (1u << bit)) Op(opMul, reg, reg, Reg(Scratch));
  }
  if (n < 0) {
    BroadcastConstant(Scratch2, 1.0);
    Op(opDiv, reg, Scratch2, Reg(reg));
  } else if (magnitude & 1u) {
    BroadcastConstant(Scratch2, 0.0);  // -0 becomes +0, as in the power routine
    Op(opAdd, reg, reg, Reg(Scratch2));
  }
  Settle(base, reg);
  return true;
}

bool TBatchWriter::Function(std::int32_t AOpcode, int AParamCount) {
  const int depth = static_cast<int>(FStack.size()) - AParamCount;
  switch (AOpcode) {
    case 199:  // NEG: flip the sign bits
    case 209: {  // ABS: clear them
      bool negate = AOpcode == 199;
      if (IsConstant(depth)) {
        PushConstant(negate ? -ConstantAt(depth) : std::fabs(ConstantAt(depth)), depth);
        return true;
      }
      int reg = Materialize(depth);
      MovRax(negate ? 0x8000000000000000u : 0x7FFFFFFFFFFFFFFFu);
      BroadcastRax(Scratch2);
      Op(negate ? opXor : opAnd, reg, reg, Reg(Scratch2));
      Settle(depth, reg);
      return true;
    }
    case 217: {  // SQRT
      if (IsConstant(depth)) {
        PushConstant(std::sqrt(ConstantAt(depth)), depth);
        return true;
      }
      int reg = Materialize(depth);
      Sqrt(reg);
      Settle(depth, reg);
      return true;
    }
    case 222:  // PI
      PushConstant(M_PI, depth);
      return true;
    case 225:  // SUM
      Binary(opAdd, [](double A, double B) { return A + B; });
      return true;
  }
  const TLibraryCall* call = FindLibraryCall(AOpcode);
  if (!call) return false;
  if (IsConstant(depth)) {
    double value = call->Function(ConstantAt(depth));
    PushConstant(call->Reciprocal ? 1.0 / value : value, depth);
    return true;
  }
  const void* function = VectorFunction(call->Name, FLanes);
  if (!function) return false;
  SpillBelow(depth);
  Load(0, OperandOf(depth, 0));
  MovRax(reinterpret_cast<std::uintptr_t>(function));
  FCode.AddInsn(CallRax);
  if (call->Reciprocal) {
    BroadcastConstant(1, 1.0);
    Op(opDiv, 0, 1, Reg(0));
  }
  Settle(depth, 0);
  return true;
}

bool TBatchWriter::Write() {
  int depth = 0, maxDepth = 1;
  for (int i = 0; i < FCommands.Count(); ++i) {
    const TStackItem& item = *FCommands.GetUnchecked(i);
    if (item.ItemType == siExternalFunction) return false;  // host functions go point by point
    depth += item.ItemType == siConst || item.ItemType == siVariable ? 1 : item.ItemType == siOperation ? -1 : 1 - item.ParamCount;
    if (depth > maxDepth) maxDepth = depth;
  }
  // Entered with RSP = 8 (mod 16), six pushes: the frame is 8 (mod 16).
  const std::int32_t frame = (VectorBytes() * maxDepth + 15) / 16 * 16 + 8;

  for (const TInsn& insn : {PushRbp, MovRbpRsp, PushRbx, PushR12, PushR13, PushR14, PushR15}) FCode.AddInsn(insn);
  FCode.AddInsn(SubRspImm);
  FCode.AddCodeDWord(frame);
  for (const TInsn& insn : {MovRbxRdi, MovR12Rsi, MovR13Rdx, MovR14Rcx, MovR15R8}) FCode.AddInsn(insn);
  const std::int32_t again = FCode.Size();

  for (int i = 0; i < FCommands.Count(); ++i) {
    const TStackItem& item = *FCommands.GetUnchecked(i);
    switch (item.ItemType) {
      case siConst: FStack.push_back({vkConstant, item.Value}); break;
      case siVariable: FStack.push_back({vkVariable, 0.0, item.Operand}); break;
      case siOperation:
        switch (item.OpType) {
          case otAdd: Binary(opAdd, [](double A, double B) { return A + B; }); break;
          case otSub: Binary(opSub, [](double A, double B) { return A - B; }); break;
          case otMul: Binary(opMul, [](double A, double B) { return A * B; }); break;
          case otDiv: Binary(opDiv, [](double A, double B) { return A / B; }); break;
          case otPow:
            if (!Power()) return false;
            break;
          default: return false;
        }
        break;
      case siFunction:
        if (!Function(static_cast<std::int32_t>(item.Operand), item.ParamCount)) return false;
        break;
      case siExternalFunction: return false;
    }
  }
  if (FStack.empty())
    BroadcastConstant(0, 0.0);
  else
    Load(0, OperandOf(0, 0));
  // The results, then the next vector of every array.
  Store(Mem(r14), 0);
  for (const TInsn& insn : {AddRbxImm, AddR12Imm, AddR13Imm, AddR14Imm}) {
    FCode.AddInsn(insn);
    FCode.AddCodeByte(static_cast<std::uint8_t>(VectorBytes()));
  }
  FCode.AddInsn(DecR15);
  FCode.AddInsn(JnzRel32);
  FCode.AddCodeDWord(again - (FCode.Size() + 4));
  if (FAvx) FCode.AddInsn(VZeroUpper);
  FCode.AddInsn(AddRspImm);
  FCode.AddCodeDWord(frame);
  for (const TInsn& insn : {PopR15, PopR14, PopR13, PopR12, PopRbx, PopRbp}) FCode.AddInsn(insn);
  FCode.AddInsn(Ret);
  return true;
}

}  // namespace
}  // namespace quill::native

namespace quill {

static int GLaneLimit = 0;

int BatchLanes() noexcept {
  int lanes = __builtin_cpu_supports("avx2") ? 4 : 2;
  return GLaneLimit > 0 && GLaneLimit < lanes ? GLaneLimit : lanes;
}

void LimitBatchLanes(int ALanes) noexcept { GLaneLimit = ALanes; }

int WriteBatchRoutine(const TCommandList& ACommands, TCode& ACode) {
  int lanes = BatchLanes();
  return native::TBatchWriter(ACommands, ACode, lanes).Write() ? lanes : 0;
}

}  // namespace quill

#endif  // __x86_64__
