// The native code model: the command list compiled as a compiler would write
// it. The values of the postfix stack live in XMM registers by stack depth,
// value d in XMMd for d < 11 (XMM11-13 hold the arguments, XMM14 and XMM15 are
// scratch); deeper values live in home slots of the routine's frame. Constants
// and variables are not loaded when pushed but when an operation needs them,
// so "x*2" becomes one load and one MULSD with the constant; operations on
// constants are folded while the code is written (built-ins are pure, host
// functions are not folded).
//
// Every operation is the one C++ would perform on doubles, in the same order,
// with the same library functions, so the results are those of the formula
// written in C++ and compiled without fast-math, bit for bit; "^" with a small
// integral constant exponent becomes multiplications, which may round
// differently from FloatPower.
//
// Frame, when the routine calls anything or runs out of registers:
//   [rsp + 0]                outgoing stack arguments of host calls (9th on)
//   [rsp + 8 maxOut + 8 d]   home slot of stack depth d
//   [FSincosBase + 16 k]     sine and cosine of the k-th fused pair
// RSP is 16-byte aligned after the prologue, so every call is aligned. A
// routine with a frame keeps a frame pointer (push rbp / mov rbp, rsp ...
// leave), so that the arena's one unwind rule, CFA = RBP + 16, holds at every
// call; a leaf calls nothing, so nothing unwinds through it.
//
// Constants other than +0 are read from a pool behind the routine's ret,
// RIP-relative, as a compiler reads them from its constant section.
//
// A sine and a cosine of the same variable, with no host call between them
// that might change it, come from one call of sincos, as g++ fuses them; its
// results are those of sin and cos.
#if defined(__x86_64__)

#include "backend/NativeCodeGen.h"
#include "backend/NativeStack.h"

#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "backend/CodeGen.h"
#include "backend/FloatPower.h"
#include "evaluator/QuillEvaluator.h"
#include "rtl/Exceptions.h"

namespace quill::native {
namespace {

// The routine is double f(double x, double y, double z), called with the
// values just stored in the cells _x, _y and _z. Until the first call the
// stack uses XMM0-10 and the arguments wait in XMM11-13; reading x is then a
// register move instead of a load of the cell just written.
constexpr int ScalarDepths = 11;
constexpr int FirstArgumentCopy = 11;
const double* const ArgumentCells[3] = {&_x, &_y, &_z};

// SSE2 opcodes, after the 0F escape. Prefix F2: scalar double; 66: packed.
enum : std::uint8_t {
  opMovLoad = 0x10,  // movsd  xmm, xmm/m64
  opMovStore = 0x11, // movsd  m64, xmm
  opSqrt = 0x51,     // sqrtsd
  opAnd = 0x54,      // andpd  (66)
  opXor = 0x57,      // xorpd  (66)
  opAdd = 0x58,      // addsd
  opMul = 0x59,      // mulsd
  opSub = 0x5C,      // subsd
  opDiv = 0x5E,      // divsd
  opMovAligned = 0x28, // movapd (66)
};
constexpr std::uint8_t ScalarDouble = 0xF2;
constexpr std::uint8_t PackedDouble = 0x66;

//                               bytes                     mnemonic
constexpr TInsn MovRaxImm  = {{0x48, 0xB8}, 2,              "mov  rax, imm64"};
constexpr TInsn CallRax    = {{0xFF, 0xD0}, 2,              "call rax"};
constexpr TInsn CallAtRax  = {{0xFF, 0x10}, 2,              "call qword [rax]"};
constexpr TInsn SubRspImm  = {{0x48, 0x81, 0xEC}, 3,        "sub  rsp, imm32"};
constexpr TInsn ProbeTop   = {{0x48, 0x83, 0x0C, 0x24, 0x00}, 5, "or   qword [rsp], 0"};
constexpr TInsn LeaRdiRsp  = {{0x48, 0x8D, 0xBC, 0x24}, 4,  "lea  rdi, [rsp+disp32]"};
constexpr TInsn LeaRsiRsp  = {{0x48, 0x8D, 0xB4, 0x24}, 4,  "lea  rsi, [rsp+disp32]"};
constexpr TInsn PushRbp    = {{0x55}, 1,                    "push rbp"};
constexpr TInsn MovRbpRsp  = {{0x48, 0x89, 0xE5}, 3,        "mov  rbp, rsp"};
constexpr TInsn Leave      = {{0xC9}, 1,                    "leave"};
constexpr TInsn Ret        = {{0xC3}, 1,                    "ret"};

}  // namespace

const TLibraryCall* FindLibraryCall(std::int32_t AOpcode) noexcept {
  static const TLibraryCall calls[] = {
      {200, static_cast<TLibraryFunction>(&std::sin), "sin", false},      // SIN
      {201, static_cast<TLibraryFunction>(&std::cos), "cos", false},      // COS
      {202, static_cast<TLibraryFunction>(&std::tan), "tan", false},      // TG
      {203, static_cast<TLibraryFunction>(&std::tan), "tan", true},       // CTG    1 / tan x
      {204, static_cast<TLibraryFunction>(&std::cos), "cos", true},       // SEC    1 / cos x
      {205, static_cast<TLibraryFunction>(&std::sin), "sin", true},       // COSEC  1 / sin x
      {206, static_cast<TLibraryFunction>(&std::atan), "atan", false},    // ARCTG
      {207, static_cast<TLibraryFunction>(&std::asin), "asin", false},    // ARCSIN
      {208, static_cast<TLibraryFunction>(&std::acos), "acos", false},    // ARCCOS
      {214, static_cast<TLibraryFunction>(&std::log), "log", false},      // LN
      {215, static_cast<TLibraryFunction>(&std::log10), "log10", false},  // LOG10
      {216, static_cast<TLibraryFunction>(&std::log2), "log2", false},    // LOG2
      {224, static_cast<TLibraryFunction>(&std::exp), "exp", false},      // EXP
  };
  for (const TLibraryCall& call : calls)
    if (call.Opcode == AOpcode) return &call;
  return nullptr;
}

namespace {

class TNativeWriter {
public:
  TNativeWriter(const TCommandList& ACommands, TCode& ACode) : FCommands(ACommands), FCode(ACode) {}

  void Write();

private:
  // -- Encoding ------------------------------------------------------------------
  // prefix [REX] 0F opcode ModRM [SIB disp]
  void Sse(std::uint8_t APrefix, std::uint8_t AOpcode, int AReg, int ARm, std::uint8_t AMod, bool AWide = false) {
    FCode.AddCodeByte(APrefix);
    std::uint8_t rex = static_cast<std::uint8_t>(0x40 | (AWide ? 8 : 0) | ((AReg & 8) ? 4 : 0) | ((ARm & 8) ? 1 : 0));
    if (rex != 0x40) FCode.AddCodeByte(rex);
    FCode.AddCodeByte(0x0F);
    FCode.AddCodeByte(AOpcode);
    FCode.AddCodeByte(static_cast<std::uint8_t>(AMod | ((AReg & 7) << 3) | (ARm & 7)));
  }
  // op xmmA, xmmB
  void SseRegisters(std::uint8_t APrefix, std::uint8_t AOpcode, int AReg, int ARm) { Sse(APrefix, AOpcode, AReg, ARm, 0xC0); }
  // op xmmA, [rax]
  void SseAtRax(std::uint8_t AOpcode, int AReg) { Sse(ScalarDouble, AOpcode, AReg, 0, 0x00); }
  // op xmmA, [rsp + disp]
  void SseAtRsp(std::uint8_t AOpcode, int AReg, std::int32_t ADisp) {
    bool near = ADisp <= 127;
    Sse(ScalarDouble, AOpcode, AReg, 4, near ? 0x40 : 0x80);
    FCode.AddCodeByte(0x24);  // SIB: base rsp
    if (near)
      FCode.AddCodeByte(static_cast<std::uint8_t>(ADisp));
    else
      FCode.AddCodeDWord(ADisp);
  }
  void MovRax(std::uint64_t AImmediate) {
    FCode.AddInsn(MovRaxImm);
    FCode.AddCodeQWord(AImmediate);
  }
  // movq xmmA, rax
  void MovqFromRax(int AReg) { Sse(PackedDouble, 0x6E, AReg, 0, 0xC0, true); }

  // -- Values ----------------------------------------------------------------------
  std::int32_t Home(int ADepth) const { return FHomeBase + 8 * ADepth; }
  static int WorkRegister(int ADepth) { return ADepth < ScalarDepths ? ADepth : Scratch; }

  // The register that still holds the argument of a cell of x, y or z, or -1.
  int ArgumentRegister(std::intptr_t ACell) const {
    if (!FArgumentsLive) return -1;
    for (int i = 0; i < 3; ++i)
      if (ACell == reinterpret_cast<std::intptr_t>(ArgumentCells[i])) return FirstArgumentCopy + i;
    return -1;
  }
  void EmitCall(const TInsn& ACall) {
    FCode.AddInsn(ACall);
    FArgumentsLive = false;  // the callee may change any XMM register, and a host function the cells
  }

  // op xmmA, [rip + disp32] with the pool's slot of AValue.
  void SseAtConstant(std::uint8_t AOpcode, int AReg, double AValue) {
    Sse(ScalarDouble, AOpcode, AReg, 5, 0x00);
    FPoolUses.push_back({FCode.Size(), Bits(AValue)});
    FCode.AddCodeDWord(0);  // patched by WritePool
  }
  void WritePool();

  void LoadConstant(int AReg, double AValue) {
    if (Bits(AValue) == 0)
      SseRegisters(PackedDouble, opXor, AReg, AReg);
    else
      SseAtConstant(opMovLoad, AReg, AValue);
  }

  // XMM AReg := the value at depth ADepth.
  void LoadTo(int AReg, int ADepth) {
    const TValue& value = FStack[static_cast<std::size_t>(ADepth)];
    switch (value.Kind) {
      case vkConstant: LoadConstant(AReg, value.Constant); break;
      case vkVariable:
        if (int argument = ArgumentRegister(value.Cell); argument >= 0) {
          SseRegisters(PackedDouble, opMovAligned, AReg, argument);
        } else {
          MovRax(static_cast<std::uint64_t>(value.Cell));
          SseAtRax(opMovLoad, AReg);
        }
        break;
      case vkRegister:
        if (AReg != ADepth) SseRegisters(PackedDouble, opMovAligned, AReg, ADepth);
        break;
      case vkMemory: SseAtRsp(opMovLoad, AReg, Home(ADepth)); break;
    }
  }

  // XMM AReg := XMM AReg op the value at depth ADepth.
  void Apply(std::uint8_t AOpcode, int AReg, int ADepth) {
    const TValue& value = FStack[static_cast<std::size_t>(ADepth)];
    switch (value.Kind) {
      case vkConstant:
        if (Bits(value.Constant) == 0) {
          LoadConstant(Scratch2, value.Constant);
          SseRegisters(ScalarDouble, AOpcode, AReg, Scratch2);
        } else {
          SseAtConstant(AOpcode, AReg, value.Constant);
        }
        break;
      case vkVariable:
        if (int argument = ArgumentRegister(value.Cell); argument >= 0) {
          SseRegisters(ScalarDouble, AOpcode, AReg, argument);
        } else {
          MovRax(static_cast<std::uint64_t>(value.Cell));
          SseAtRax(AOpcode, AReg);
        }
        break;
      case vkRegister: SseRegisters(ScalarDouble, AOpcode, AReg, ADepth); break;
      case vkMemory: SseAtRsp(AOpcode, AReg, Home(ADepth)); break;
    }
  }

  // The value computed in XMM AReg becomes the value at depth ADepth.
  void Settle(int ADepth, int AReg) {
    FStack.resize(static_cast<std::size_t>(ADepth));
    if (ADepth < ScalarDepths) {
      if (AReg != ADepth) SseRegisters(PackedDouble, opMovAligned, ADepth, AReg);
      FStack.push_back({vkRegister});
    } else {
      SseAtRsp(opMovStore, AReg, Home(ADepth));
      FStack.push_back({vkMemory});
    }
  }

  // Loads the value at ADepth into its work register, unless it is there.
  int Materialize(int ADepth) {
    int reg = WorkRegister(ADepth);
    if (!(FStack[static_cast<std::size_t>(ADepth)].Kind == vkRegister)) LoadTo(reg, ADepth);
    return reg;
  }

  void PushConstant(double AValue, int ADepth) {
    FStack.resize(static_cast<std::size_t>(ADepth));
    FStack.push_back({vkConstant, AValue});
  }

  bool IsConstant(int ADepth) const { return FStack[static_cast<std::size_t>(ADepth)].Kind == vkConstant; }
  double ConstantAt(int ADepth) const { return FStack[static_cast<std::size_t>(ADepth)].Constant; }

  // Every XMM register is the callee's to change: the values below ADepth go
  // to their home slots first. Before a host function, which may write the
  // host's cells, variables still to be read are read now, in formula order.
  void SpillBelow(int ADepth, bool AReadVariables) {
    for (int d = 0; d < ADepth; ++d) {
      TValue& value = FStack[static_cast<std::size_t>(d)];
      if (value.Kind == vkRegister) {
        SseAtRsp(opMovStore, d, Home(d));
        value.Kind = vkMemory;
      } else if (value.Kind == vkVariable && AReadVariables) {
        LoadTo(Scratch2, d);
        SseAtRsp(opMovStore, Scratch2, Home(d));
        value.Kind = vkMemory;
      }
    }
  }

  // -- Entries ---------------------------------------------------------------------
  void Binary(std::uint8_t AOpcode, double (*AFold)(double, double));
  void Power();
  void Function(std::int32_t AOpcode, int AParamCount);
  void Mask(std::uint8_t AOpcode, std::uint64_t AMask, int ADepth);
  void CallLibrary(const TLibraryCall& ACall, int ADepth);
  void FindSincosPairs();
  bool FusedTrigonometry(int AIndex, std::int32_t AOpcode, int ADepth);
  void Reciprocal(int AReg);
  void CallHost(std::intptr_t ACell, int AParamCount);
  void Prologue();
  void Epilogue();

  const TCommandList& FCommands;
  TCode& FCode;
  std::vector<TValue> FStack;  // the postfix stack while the code is written
  std::int32_t FHomeBase = 0;  // offset of the home slot of depth 0
  std::int32_t FFrame = 0;     // bytes reserved by the prologue below the frame pointer
  bool FFramed = false;        // the prologue pushed RBP
  bool FArgumentsLive = true;  // XMM11-13 still hold x, y and z as passed
  bool FArgumentRead[3] = {};  // which of x, y and z the formula reads

  // A command whose sine or cosine comes from sincos: the pair's slots, and
  // whether this command makes the call (the first of the pair) or reads.
  struct TSincosUse {
    int Pair;
    bool Calls;
  };
  std::unordered_map<int, TSincosUse> FSincos;  // by command index

  // The displacements to patch when the pool is written, with their constant.
  struct TPoolUse {
    std::int32_t DisplacementAt;
    std::uint64_t Bits;
  };
  std::vector<TPoolUse> FPoolUses;
  int FSincosPairs = 0;
  std::int32_t FSincosBase = 0;
};

// The sine family (SIN, COSEC) and the cosine family (COS, SEC): 0 and 1,
// the order of sincos's results; -1 for any other opcode.
static int TrigonometricFamily(std::int32_t AOpcode) {
  switch (AOpcode) {
    case 200: case 205: return 0;
    case 201: case 204: return 1;
    default: return -1;
  }
}

// Pairs each sine-family function of a variable with the next cosine-family
// function of the same variable, or the other way round, unless a host call
// comes between them.
void TNativeWriter::FindSincosPairs() {
  struct TOpen {
    int Index;
    int Family;
  };
  std::unordered_map<std::intptr_t, TOpen> open;  // the unpaired use, by cell
  for (int i = 1; i < FCommands.Count(); ++i) {
    const TStackItem& item = *FCommands.GetUnchecked(i);
    if (item.ItemType == siExternalFunction) {
      open.clear();
      continue;
    }
    const TStackItem& argument = *FCommands.GetUnchecked(i - 1);
    if (item.ItemType != siFunction || argument.ItemType != siVariable) continue;
    const int family = TrigonometricFamily(static_cast<std::int32_t>(item.Operand));
    if (family < 0) continue;
    auto found = open.find(argument.Operand);
    if (found != open.end() && found->second.Family != family) {
      FSincos[found->second.Index] = {FSincosPairs, true};
      FSincos[i] = {FSincosPairs, false};
      ++FSincosPairs;
      open.erase(found);
    } else if (found == open.end()) {
      open[argument.Operand] = {i, family};
    }
  }
}

// 1 / the value in AReg, in AReg.
void TNativeWriter::Reciprocal(int AReg) {
  LoadConstant(Scratch2, 1.0);
  SseRegisters(ScalarDouble, opDiv, Scratch2, AReg);
  SseRegisters(PackedDouble, opMovAligned, AReg, Scratch2);
}

// The function at command AIndex if it belongs to a sincos pair: the first of
// the pair calls sincos, the second reads its slot without loading the variable.
bool TNativeWriter::FusedTrigonometry(int AIndex, std::int32_t AOpcode, int ADepth) {
  auto use = FSincos.find(AIndex);
  if (use == FSincos.end()) return false;
  const std::int32_t slots = FSincosBase + 16 * use->second.Pair;
  const std::int32_t result = slots + 8 * TrigonometricFamily(AOpcode);
  int reg = WorkRegister(ADepth);
  if (use->second.Calls) {
    SpillBelow(ADepth, false);
    LoadTo(0, ADepth);
    FCode.AddInsn(LeaRdiRsp);
    FCode.AddCodeDWord(slots);
    FCode.AddInsn(LeaRsiRsp);
    FCode.AddCodeDWord(slots + 8);
    MovRax(reinterpret_cast<std::uintptr_t>(&::sincos));
    EmitCall(CallRax);
  }
  FStack.resize(static_cast<std::size_t>(ADepth));
  SseAtRsp(opMovLoad, reg, result);
  if (AOpcode == 204 || AOpcode == 205) Reciprocal(reg);
  Settle(ADepth, reg);
  return true;
}

void TNativeWriter::Binary(std::uint8_t AOpcode, double (*AFold)(double, double)) {
  const int left = static_cast<int>(FStack.size()) - 2;
  if (IsConstant(left) && IsConstant(left + 1)) return PushConstant(AFold(ConstantAt(left), ConstantAt(left + 1)), left);
  int reg = Materialize(left);
  Apply(AOpcode, reg, left + 1);
  Settle(left, reg);
}

// x^n with a small integral constant n: square and multiply, from the highest
// bit down; a negative n takes the reciprocal. Otherwise FloatPower.
void TNativeWriter::Power() {
  const int base = static_cast<int>(FStack.size()) - 2;
  const int exponent = base + 1;
  if (IsConstant(base) && IsConstant(exponent))
    return PushConstant(FloatPowerValue(ConstantAt(base), ConstantAt(exponent)), base);
  if (IsConstant(exponent) && base < ScalarDepths) {
    double n = ConstantAt(exponent);
    if (IsExpandedExponent(n)) {
      auto magnitude = static_cast<unsigned>(std::fabs(n));
      if (magnitude == 0) return PushConstant(1.0, base);
      int reg = Materialize(base);
      int top = 31;
      while (!(magnitude & (1u << top))) --top;
      if (magnitude & ((1u << top) - 1))  // a set bit below the top multiplies by the base
        SseRegisters(PackedDouble, opMovAligned, Scratch, reg);
      for (int bit = top - 1; bit >= 0; --bit) {
        SseRegisters(ScalarDouble, opMul, reg, reg);
        if (magnitude & (1u << bit)) SseRegisters(ScalarDouble, opMul, reg, Scratch);
      }
      if (n < 0) {
        Reciprocal(reg);
      } else if (magnitude & 1u) {
        // The power routine gives +0 for a zero base, the product of an odd
        // number of -0 gives -0: adding +0 turns it into +0, nothing else.
        LoadConstant(Scratch2, 0.0);
        SseRegisters(ScalarDouble, opAdd, reg, Scratch2);
      }
      return Settle(base, reg);
    }
  }
  SpillBelow(base, false);
  LoadTo(0, base);
  LoadTo(1, exponent);
  MovRax(reinterpret_cast<std::uintptr_t>(&FloatPower));
  EmitCall(CallRax);
  Settle(base, 0);
}

// NEG and ABS flip or clear the sign bit, as C++ does for -x and fabs(x).
void TNativeWriter::Mask(std::uint8_t AOpcode, std::uint64_t AMask, int ADepth) {
  int reg = Materialize(ADepth);
  MovRax(AMask);
  MovqFromRax(Scratch2);
  SseRegisters(PackedDouble, AOpcode, reg, Scratch2);
  Settle(ADepth, reg);
}

void TNativeWriter::CallLibrary(const TLibraryCall& ACall, int ADepth) {
  SpillBelow(ADepth, false);  // library functions do not touch the host's cells
  LoadTo(0, ADepth);
  MovRax(reinterpret_cast<std::uintptr_t>(ACall.Function));
  EmitCall(CallRax);
  int result = 0;
  if (ACall.Reciprocal) {
    LoadConstant(1, 1.0);
    SseRegisters(ScalarDouble, opDiv, 1, 0);
    result = 1;
  }
  Settle(ADepth, result);
}

void TNativeWriter::Function(std::int32_t AOpcode, int AParamCount) {
  const int depth = static_cast<int>(FStack.size()) - AParamCount;
  switch (AOpcode) {
    case 199:  // NEG
      if (IsConstant(depth)) return PushConstant(-ConstantAt(depth), depth);
      return Mask(opXor, 0x8000000000000000u, depth);
    case 209:  // ABS
      if (IsConstant(depth)) return PushConstant(std::fabs(ConstantAt(depth)), depth);
      return Mask(opAnd, 0x7FFFFFFFFFFFFFFFu, depth);
    case 217: {  // SQRT
      if (IsConstant(depth)) return PushConstant(std::sqrt(ConstantAt(depth)), depth);
      int reg = Materialize(depth);
      SseRegisters(ScalarDouble, opSqrt, reg, reg);
      return Settle(depth, reg);
    }
    case 222:  // PI
      return PushConstant(M_PI, depth);
    case 225:  // SUM
      return Binary(opAdd, [](double A, double B) { return A + B; });
  }
  const TLibraryCall* call = FindLibraryCall(AOpcode);
  if (!call) throw Exception("UNSUPPORTED FUNCTION");
  if (IsConstant(depth)) {
    double value = call->Function(ConstantAt(depth));
    return PushConstant(call->Reciprocal ? 1.0 / value : value, depth);
  }
  CallLibrary(*call, depth);
}

// The first eight arguments go to XMM0-7 in formula order, the rest to the
// outgoing area, the ninth at [rsp]. Stack arguments first: they need only the
// scratch registers, and the register moves run upwards (argument i comes from
// XMM(d+i), d+i >= i), so no move overwrites an argument still to be moved.
void TNativeWriter::CallHost(std::intptr_t ACell, int AParamCount) {
  const int depth = static_cast<int>(FStack.size()) - AParamCount;
  SpillBelow(depth, true);
  for (int i = 8; i < AParamCount; ++i) {
    LoadTo(Scratch2, depth + i);
    SseAtRsp(opMovStore, Scratch2, 8 * (i - 8));
  }
  for (int i = 0; i < AParamCount && i < 8; ++i) LoadTo(i, depth + i);
  MovRax(static_cast<std::uint64_t>(ACell));
  EmitCall(CallAtRax);
  Settle(depth, 0);
}

// The frame: outgoing arguments, then a home slot per depth; its size keeps
// RSP 16-byte aligned after the prologue (it is 8 mod 16 at entry, 0 after
// push rbp). A frame
// larger than a page is touched page by page, so that it grows into the
// stack's guard page in order.
void TNativeWriter::Prologue() {
  int depth = 0, maxDepth = 0, maxOutgoing = 0;
  bool calls = false;
  for (int i = 0; i < FCommands.Count(); ++i) {
    const TStackItem& item = *FCommands.GetUnchecked(i);
    switch (item.ItemType) {
      case siConst: ++depth; break;
      case siVariable:
        ++depth;
        for (int a = 0; a < 3; ++a)
          if (item.Operand == reinterpret_cast<std::intptr_t>(ArgumentCells[a])) FArgumentRead[a] = true;
        break;
      case siOperation:
        if (item.OpType == otPow) {
          // A power of a register value with a small integral constant
          // exponent is multiplied out, as Power does; any other calls. The
          // list is checked: a power has its two operands before it.
          const TStackItem& exponent = *FCommands.GetUnchecked(i - 1);
          const bool expanded = depth - 2 < ScalarDepths && exponent.ItemType == siConst &&
                                IsExpandedExponent(exponent.Value);
          calls = calls || !expanded;
        }
        depth -= 1;
        break;
      case siFunction:
        depth += 1 - item.ParamCount;
        calls = calls || FindLibraryCall(static_cast<std::int32_t>(item.Operand));
        break;
      case siExternalFunction:
        depth += 1 - item.ParamCount;
        calls = true;
        if (item.ParamCount > 8 && item.ParamCount - 8 > maxOutgoing) maxOutgoing = item.ParamCount - 8;
        break;
    }
    if (depth > maxDepth) maxDepth = depth;
  }
  // The arguments x, y and z arrive in XMM0-2, where the stack's first values
  // go: they move to their copies, which serve until the first call.
  for (int i = 0; i < 3; ++i)
    if (FArgumentRead[i]) SseRegisters(PackedDouble, opMovAligned, FirstArgumentCopy + i, i);
  if (!calls && maxDepth <= ScalarDepths) return;  // a leaf that fits the registers
  FHomeBase = 8 * maxOutgoing;
  FSincosBase = FHomeBase + 8 * maxDepth;
  FFrame = FSincosBase + 16 * FSincosPairs;
  if (FFrame % 16 != 0) FFrame += 8;
  FFramed = true;
  FCode.AddInsn(PushRbp);
  FCode.AddInsn(MovRbpRsp);
  std::int32_t left = FFrame;
  for (; left > 4096; left -= 4096) {
    FCode.AddInsn(SubRspImm);
    FCode.AddCodeDWord(4096);
    FCode.AddInsn(ProbeTop);
  }
  FCode.AddInsn(SubRspImm);
  FCode.AddCodeDWord(left);
}

void TNativeWriter::Epilogue() {
  if (FStack.empty())
    LoadConstant(0, 0.0);
  else
    LoadTo(0, 0);
  if (FFramed) FCode.AddInsn(Leave);
  FCode.AddInsn(Ret);
  WritePool();
}

// Each constant once, 8-byte aligned after the ret (int3 fills the gap).
void TNativeWriter::WritePool() {
  if (FPoolUses.empty()) return;
  while (FCode.Size() % 8 != 0) FCode.AddCodeByte(0xCC);
  std::unordered_map<std::uint64_t, std::int32_t> slots;
  for (const TPoolUse& use : FPoolUses) {
    auto [slot, added] = slots.try_emplace(use.Bits, FCode.Size());
    if (added) FCode.AddCodeQWord(use.Bits);
    FCode.PatchDWord(use.DisplacementAt, slot->second - (use.DisplacementAt + 4));
  }
}

void TNativeWriter::Write() {
  FindSincosPairs();
  Prologue();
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
          case otPow: Power(); break;
          default: throw Exception("OPERATION NOT SUPPORTED");
        }
        break;
      case siFunction:
        if (!TEmitter::FindBuiltin(static_cast<std::int32_t>(item.Operand))) throw Exception("UNSUPPORTED FUNCTION");
        if (!FusedTrigonometry(i, static_cast<std::int32_t>(item.Operand), static_cast<int>(FStack.size()) - 1))
          Function(static_cast<std::int32_t>(item.Operand), item.ParamCount);
        break;
      case siExternalFunction: CallHost(item.Operand, item.ParamCount); break;
    }
  }
  Epilogue();
}

}  // namespace
}  // namespace quill::native

namespace quill {

void WriteNativeRoutine(const TCommandList& ACommands, TCode& ACode) { native::TNativeWriter(ACommands, ACode).Write(); }

}  // namespace quill

#endif  // __x86_64__
