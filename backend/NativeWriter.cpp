// The native code model: the command list compiled as a compiler would write
// it, by one value-stack writer with two lane policies.
//
//   scalar (1 lane)   double f(double x, double y, double z), per point: SSE2
//                     scalar arithmetic and the C library's functions
//   vector (2 or 4)   void f(const double* x, const double* y, const double* z,
//                     double* results, size_t vectors), a batch: 2 lanes in XMM
//                     with SSE2, 4 in YMM with AVX2, the vector math library
//
// The values of the postfix stack live in vector registers by stack depth,
// value d in register d below the policy's register depths (XMM14 and XMM15
// are scratch); deeper values live in home slots of the routine's frame.
// Constants and variables are not loaded when pushed but when an operation
// needs them, so "x*2" becomes one load and one MULSD with the constant;
// operations on constants are folded while the code is written (built-ins are
// pure, host functions are not folded).
//
// Every operation is the one C++ would perform on doubles, in the same order,
// with the same library functions, so the results are those of the formula
// written in C++ and compiled without fast-math, bit for bit; "^" with a small
// integral constant exponent becomes multiplications, which may round
// differently from FloatPower.
//
// Scalar frame, when the routine calls anything or runs out of registers:
//   [rsp + 0]                outgoing stack arguments of host calls (9th on)
//   [rsp + 8 maxOut + 8 d]   home slot of stack depth d
//   [FSincosBase + 16 k]     sine and cosine of the k-th fused pair
// RSP is 16-byte aligned after the prologue, so every call is aligned. A
// routine with a frame keeps a frame pointer (push rbp / mov rbp, rsp ...
// leave), so that the code arena's one unwind rule, CFA = RBP + 16, holds at
// every call; a leaf calls nothing, so nothing unwinds through it.
// Until the first call the scalar stack uses XMM0-10 and the arguments wait in
// XMM11-13: reading x is then a register move instead of a load of the cell
// just written. A sine and a cosine of the same variable, with no host call
// between them that might change it, come from one call of sincos, as g++
// fuses them; its results are those of sin and cos.
//
// Vector routine:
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
//
// Constants are read from a pool behind the routine's ret, RIP-relative, as a
// compiler reads them from its constant section.
#if defined(__x86_64__)

#include "backend/NativeCodeGen.h"

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "backend/Analysis.h"
#include "backend/Assembler_x64.h"
#include "backend/FloatPower.h"
#include "backend/LibraryCalls.h"
#include "evaluator/QuillEvaluator.h"
#include "evaluator/Cells.h"
#include "symbols/Builtins.h"

namespace quill::native {
namespace {

using namespace x64;

constexpr TXmm Scratch = xmm14;           // the work register of deeper values
constexpr TXmm Scratch2 = xmm15;          // constants, masks, operands
constexpr int ScalarDepths = NativeAnalysisOptions.RegisterDepths;  // scalar: depths in XMM0-10
constexpr TXmm FirstArgumentCopy = xmm11; // scalar: x, y, z wait in XMM11-13
constexpr int VectorDepths = 14;          // vector: depths in registers 0-13
constexpr std::int32_t PageSize = 4096;   // frames larger than this are probed page by page

// The vector math library's entry, by lanes: _ZGVdN4v_sin (AVX2), _ZGVbN2v_sin (SSE2).
const void* VectorFunction(const char* AName, int ALanes) {
  static void* const library = dlopen("libmvec.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!library) return nullptr;
  std::string symbol = std::string(ALanes == 4 ? "_ZGVdN4v_" : "_ZGVbN2v_") + AName;
  return dlsym(library, symbol.c_str());
}

double FromBits(std::uint64_t ABits) {
  double value;
  std::memcpy(&value, &ABits, sizeof value);
  return value;
}

bool IsPositiveZero(double AValue) {
  std::uint64_t bits;
  std::memcpy(&bits, &AValue, sizeof bits);
  return bits == 0;
}

enum TValueKind : std::uint8_t {
  vkConstant,  // not loaded: Constant
  vkVariable,  // not loaded: the double in the cell at Cell
  vkRegister,  // in the register of its depth
  vkMemory,    // in the home slot of its depth
};

struct TValue {
  TValueKind Kind;
  double Constant = 0.0;
  std::intptr_t Cell = 0;
};

// The arithmetic the writer uses, in the lane policy's form.
enum TArith : std::uint8_t { arAdd, arSub, arMul, arDiv, arSqrt, arAnd, arXor };
constexpr TSseOp ScalarOps[] = {addsd, subsd, mulsd, divsd, sqrtsd, andpd, xorpd};
constexpr TSseOp PackedOps[] = {addpd, subpd, mulpd, divpd, sqrtpd, andpd, xorpd};

class TNativeWriter {
public:
  TNativeWriter(const TCommandList& ACommands, const TAnalysis& AAnalysis, TCode& ACode, int ALanes, bool AListing)
      : FCommands(ACommands), FAnalysis(AAnalysis), FAsm(ACode, AListing), FLanes(ALanes),
        FRegisterDepths(ALanes == 1 ? ScalarDepths : VectorDepths) {}

  // Writes the routine; false when the vector policy cannot compute the
  // formula lane-parallel (the caller then goes point by point).
  bool Write();
  // The most bytes below its entry's stack pointer that the routine written
  // uses itself: the saved registers, the frame, a call's return address.
  std::size_t StackUse() const;
  std::string Listing() const { return FAsm.Listing(); }

private:
  bool IsVector() const { return FLanes > 1; }
  bool IsAvx() const { return FLanes == 4; }
  std::int32_t SlotBytes() const { return 8 * FLanes; }

  // -- Lane policy: one instruction per operation, chosen by lanes --------------------
  // ADest := ASource1 op ASource2. SSE has two operands only: when ASource2
  // is ADest itself, the result is formed in ASource1, which is lost.
  void Arith(TArith AOp, TXmm ADest, TXmm ASource1, const TRm& ASource2) {
    const TSseOp op = IsVector() ? PackedOps[AOp] : ScalarOps[AOp];
    if (IsAvx()) return FAsm.Avx(op, ADest, ASource1, ASource2);
    if (ADest != ASource1 && !ASource2.IsMemory && ASource2.Number == ADest) {
      FAsm.Sse(op, ASource1, ASource2);
      return Move(ADest, ASource1);
    }
    Move(ADest, ASource1);
    FAsm.Sse(op, ADest, ASource2);
  }
  void Move(TXmm ADest, TXmm ASource) {
    if (ADest == ASource) return;
    if (IsAvx()) return FAsm.Avx(movapd, ADest, ADest, ASource);
    FAsm.Sse(movapd, ADest, ASource);
  }
  void Load(TXmm ADest, const TRm& ASource) {
    if (!ASource.IsMemory) return Move(ADest, static_cast<TXmm>(ASource.Number));
    if (IsAvx()) return FAsm.Avx(movupd, ADest, ADest, ASource);
    FAsm.Sse(IsVector() ? movupd : movsd, ADest, ASource);
  }
  void Store(const TMem& ADest, TXmm ASource) {
    if (IsAvx()) return FAsm.AvxStore(movupd, ADest, ASource);
    FAsm.SseStore(IsVector() ? movupd : movsd, ADest, ASource);
  }
  // Every lane of ADest := the double at ASource.
  void Broadcast(TXmm ADest, const TMem& ASource) {
    if (IsAvx()) return FAsm.Vbroadcastsd(ADest, ASource);
    FAsm.Sse(movsd, ADest, ASource);
    if (IsVector()) FAsm.Sse(unpcklpd, ADest, ADest);
  }
  void LoadConstant(TXmm ADest, double AValue) {
    if (IsPositiveZero(AValue)) return Arith(arXor, ADest, ADest, ADest);
    Broadcast(ADest, FAsm.Constant(AValue));
  }

  // -- Values ------------------------------------------------------------------------
  TValue& At(int ADepth) { return FStack[static_cast<std::size_t>(ADepth)]; }
  TMem Home(int ADepth) const { return Ptr(rsp, FHomeBase + SlotBytes() * ADepth); }
  TXmm WorkRegister(int ADepth) const { return ADepth < FRegisterDepths ? static_cast<TXmm>(ADepth) : Scratch; }
  bool IsConstant(int ADepth) { return At(ADepth).Kind == vkConstant; }
  double ConstantAt(int ADepth) { return At(ADepth).Constant; }

  // Where the value of a cell is found without loading it: the scalar
  // policy's argument register (until the first call), the vector policy's
  // array; otherwise the cell itself, broadcast.
  bool DirectOperand(std::intptr_t ACell, TRm& AOperand) const {
    const double* const cells[3] = {&_x, &_y, &_z};
    for (int i = 0; i < 3; ++i) {
      if (ACell != reinterpret_cast<std::intptr_t>(cells[i])) continue;
      if (IsVector()) {
        static constexpr TReg arrays[3] = {rbx, r12, r13};
        AOperand = Ptr(arrays[i]);
        return true;
      }
      if (!FArgumentsLive) return false;
      AOperand = static_cast<TXmm>(FirstArgumentCopy + i);
      return true;
    }
    return false;
  }

  // The value at ADepth as an operand; what must be loaded first goes to
  // AScratch (a scalar constant is read from the pool in place).
  TRm OperandOf(int ADepth, TXmm AScratch) {
    const TValue& value = At(ADepth);
    switch (value.Kind) {
      case vkConstant:
        if (!IsVector() && !IsPositiveZero(value.Constant)) return FAsm.Constant(value.Constant);
        LoadConstant(AScratch, value.Constant);
        return AScratch;
      case vkVariable: {
        TRm operand = AScratch;
        if (DirectOperand(value.Cell, operand)) return operand;
        FAsm.Mov(rax, static_cast<std::uint64_t>(value.Cell));
        if (!IsVector()) return Ptr(rax);
        Broadcast(AScratch, Ptr(rax));
        return AScratch;
      }
      case vkRegister: return static_cast<TXmm>(ADepth);
      case vkMemory: break;
    }
    return Home(ADepth);
  }

  void LoadTo(TXmm AReg, int ADepth) { Load(AReg, OperandOf(ADepth, AReg)); }

  // Loads the value at ADepth into its work register, unless it is there.
  TXmm Materialize(int ADepth) {
    TXmm reg = WorkRegister(ADepth);
    if (At(ADepth).Kind != vkRegister) LoadTo(reg, ADepth);
    return reg;
  }

  // The value computed in AReg becomes the value at depth ADepth.
  void Settle(int ADepth, TXmm AReg) {
    FStack.resize(static_cast<std::size_t>(ADepth));
    if (ADepth < FRegisterDepths) {
      Move(static_cast<TXmm>(ADepth), AReg);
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

  // Every vector register is the callee's to change: the values below ADepth
  // go to their home slots first. Before a host function, which may write the
  // host's cells, variables still to be read are read now, in formula order.
  void SpillBelow(int ADepth, bool AReadVariables) {
    for (int d = 0; d < ADepth; ++d) {
      TValue& value = At(d);
      if (value.Kind == vkRegister) {
        Store(Home(d), static_cast<TXmm>(d));
        value.Kind = vkMemory;
      } else if (value.Kind == vkVariable && AReadVariables) {
        LoadTo(Scratch2, d);
        Store(Home(d), Scratch2);
        value.Kind = vkMemory;
      }
    }
  }

  void Call(const void* AFunction) {
    FAsm.Mov(rax, reinterpret_cast<std::uintptr_t>(AFunction));
    FAsm.Call(rax);
    FArgumentsLive = false;  // the callee may change any vector register
  }

  // 1 / the value in AReg, in AReg.
  void Reciprocal(TXmm AReg) {
    LoadConstant(Scratch2, 1.0);
    Arith(arDiv, AReg, Scratch2, AReg);
  }

  // -- Entries -------------------------------------------------------------------------
  void Binary(TArith AOp, double (*AFold)(double, double));
  bool Power();
  bool Function(int AIndex, std::int32_t AOpcode, int AParamCount);
  bool CallLibrary(const TLibraryCall& ACall, int ADepth);
  void FusedTrigonometry(const TSincosUse& AUse, std::int32_t AOpcode, int ADepth);
  void CallHost(std::intptr_t ACell, int AParamCount);
  void AllocateFrame(std::int32_t ABytes);
  void Prologue();
  void Epilogue();

  const TCommandList& FCommands;
  const TAnalysis& FAnalysis;
  TAssembler FAsm;
  const int FLanes;
  const int FRegisterDepths;
  std::vector<TValue> FStack;  // the postfix stack while the code is written
  std::int32_t FHomeBase = 0;  // offset of the home slot of depth 0
  std::int32_t FFrame = 0;     // bytes reserved by the prologue below the saved registers; 0: no frame
  std::int32_t FSincosBase = 0;
  bool FArgumentsLive = true;  // scalar: XMM11-13 still hold x, y and z as passed
  TLabel FAgain;               // vector: the top of the loop
};

void TNativeWriter::Binary(TArith AOp, double (*AFold)(double, double)) {
  const int left = static_cast<int>(FStack.size()) - 2;
  if (IsConstant(left) && IsConstant(left + 1)) return PushConstant(AFold(ConstantAt(left), ConstantAt(left + 1)), left);
  TXmm reg = Materialize(left);
  Arith(AOp, reg, reg, OperandOf(left + 1, Scratch2));
  Settle(left, reg);
}

// x^n with a small integral constant n: square and multiply, from the highest
// bit down; a negative n takes the reciprocal. Otherwise FloatPower, which
// has no vector form.
bool TNativeWriter::Power() {
  const int base = static_cast<int>(FStack.size()) - 2;
  const int exponent = base + 1;
  if (IsConstant(base) && IsConstant(exponent)) {
    PushConstant(FloatPowerValue(ConstantAt(base), ConstantAt(exponent)), base);
    return true;
  }
  if (IsConstant(exponent) && base < FRegisterDepths && IsExpandedExponent(ConstantAt(exponent))) {
    const double n = ConstantAt(exponent);
    auto magnitude = static_cast<unsigned>(std::fabs(n));
    if (magnitude == 0) {
      PushConstant(1.0, base);
      return true;
    }
    TXmm reg = Materialize(base);
    int top = 31;
    while (!(magnitude & (1u << top))) --top;
    if (magnitude & ((1u << top) - 1)) Move(Scratch, reg);  // a set bit below the top multiplies by the base
    for (int bit = top - 1; bit >= 0; --bit) {
      Arith(arMul, reg, reg, reg);
      if (magnitude & (1u << bit)) Arith(arMul, reg, reg, Scratch);
    }
    if (n < 0) {
      Reciprocal(reg);
    } else if (magnitude & 1u) {
      // The power routine gives +0 for a zero base, the product of an odd
      // number of -0 gives -0: adding +0 turns it into +0, nothing else.
      LoadConstant(Scratch2, 0.0);
      Arith(arAdd, reg, reg, Scratch2);
    }
    Settle(base, reg);
    return true;
  }
  if (IsVector()) return false;
  SpillBelow(base, false);
  LoadTo(xmm0, base);
  LoadTo(xmm1, exponent);
  Call(reinterpret_cast<const void*>(&FloatPower));
  Settle(base, xmm0);
  return true;
}

// A library function of the value at ADepth; library functions do not touch
// the host's cells.
bool TNativeWriter::CallLibrary(const TLibraryCall& ACall, int ADepth) {
  const void* function = IsVector() ? VectorFunction(ACall.Name, FLanes) : reinterpret_cast<const void*>(ACall.Function);
  if (!function) return false;
  SpillBelow(ADepth, false);
  LoadTo(xmm0, ADepth);
  Call(function);
  if (ACall.Reciprocal) {
    LoadConstant(xmm1, 1.0);
    Arith(arDiv, xmm1, xmm1, xmm0);
    Settle(ADepth, xmm1);
  } else {
    Settle(ADepth, xmm0);
  }
  return true;
}

// The first of a pair calls sincos into the pair's slots; both read their
// slot, the second without loading the variable again.
void TNativeWriter::FusedTrigonometry(const TSincosUse& AUse, std::int32_t AOpcode, int ADepth) {
  const std::int32_t slots = FSincosBase + 16 * AUse.Pair;
  TXmm reg = WorkRegister(ADepth);
  if (AUse.Calls) {
    SpillBelow(ADepth, false);
    LoadTo(xmm0, ADepth);
    FAsm.Lea(rdi, Ptr(rsp, slots));
    FAsm.Lea(rsi, Ptr(rsp, slots + 8));
    Call(reinterpret_cast<const void*>(&::sincos));
  }
  FStack.resize(static_cast<std::size_t>(ADepth));
  FAsm.Sse(movsd, reg, Ptr(rsp, slots + 8 * TrigonometricFamily(AOpcode)));
  if (FindLibraryCall(AOpcode)->Reciprocal) Reciprocal(reg);
  Settle(ADepth, reg);
}

bool TNativeWriter::Function(int AIndex, std::int32_t AOpcode, int AParamCount) {
  const int depth = static_cast<int>(FStack.size()) - AParamCount;
  switch (AOpcode) {
    case fnNeg:  // flip or clear the sign bit, as C++ does for -x and fabs(x)
    case fnAbs: {
      const bool negate = AOpcode == fnNeg;
      if (IsConstant(depth)) {
        PushConstant(negate ? -ConstantAt(depth) : std::fabs(ConstantAt(depth)), depth);
        return true;
      }
      TXmm reg = Materialize(depth);
      LoadConstant(Scratch2, FromBits(negate ? 0x8000000000000000u : 0x7FFFFFFFFFFFFFFFu));
      Arith(negate ? arXor : arAnd, reg, reg, Scratch2);
      Settle(depth, reg);
      return true;
    }
    case fnSqrt: {
      if (IsConstant(depth)) {
        PushConstant(std::sqrt(ConstantAt(depth)), depth);
        return true;
      }
      TXmm reg = Materialize(depth);
      Arith(arSqrt, reg, reg, reg);
      Settle(depth, reg);
      return true;
    }
    case fnPi: PushConstant(M_PI, depth); return true;
    case fnSum: Binary(arAdd, [](double A, double B) { return A + B; }); return true;
    default: break;
  }
  const TLibraryCall* call = FindLibraryCall(AOpcode);  // the analysis let only built-ins through
  if (IsConstant(depth)) {
    const double value = call->Function(ConstantAt(depth));
    PushConstant(call->Reciprocal ? 1.0 / value : value, depth);
    return true;
  }
  if (!IsVector()) {
    auto use = FAnalysis.Sincos.find(AIndex);
    if (use != FAnalysis.Sincos.end()) {
      FusedTrigonometry(use->second, AOpcode, depth);
      return true;
    }
  }
  return CallLibrary(*call, depth);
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
    Store(Ptr(rsp, 8 * (i - 8)), Scratch2);
  }
  for (int i = 0; i < AParamCount && i < 8; ++i) LoadTo(static_cast<TXmm>(i), depth + i);
  FAsm.Mov(rax, static_cast<std::uint64_t>(ACell));
  FAsm.Call(Ptr(rax));
  FArgumentsLive = false;  // a host function may change the cells as well
  Settle(depth, xmm0);
}

// A frame larger than a page is touched page by page, so that it grows into
// the stack's guard page in order.
void TNativeWriter::AllocateFrame(std::int32_t ABytes) {
  std::int32_t left = ABytes;
  for (; left > PageSize; left -= PageSize) {
    FAsm.Sub(rsp, PageSize);
    FAsm.Or(Ptr(rsp), 0);
  }
  if (left > 0) FAsm.Sub(rsp, left);
  FFrame = ABytes;
}

// Scalar: the arguments x, y and z arrive in XMM0-2, where the stack's first
// values go: they move to their copies. The frame (outgoing arguments, a home
// slot per depth, the sincos slots) keeps RSP 16-byte aligned after the
// prologue (it is 8 mod 16 at entry, 0 after push rbp). A leaf that fits the
// registers has none.
// Vector: RSP is 8 mod 16 after six pushes, and so is the frame.
void TNativeWriter::Prologue() {
  if (IsVector()) {
    FAsm.Push(rbp);
    FAsm.Mov(rbp, rsp);
    for (TReg reg : {rbx, r12, r13, r14, r15}) FAsm.Push(reg);
    AllocateFrame((SlotBytes() * FAnalysis.MaxDepth + 15) / 16 * 16 + 8);
    FAsm.Mov(rbx, rdi);
    FAsm.Mov(r12, rsi);
    FAsm.Mov(r13, rdx);
    FAsm.Mov(r14, rcx);
    FAsm.Mov(r15, r8);
    FAgain = FAsm.NewLabel();
    FAsm.Bind(FAgain);
    return;
  }
  for (int i = 0; i < 3; ++i)
    if (FAnalysis.ArgumentRead[i]) Move(static_cast<TXmm>(FirstArgumentCopy + i), static_cast<TXmm>(i));
  if (!FAnalysis.Calls && FAnalysis.MaxDepth <= ScalarDepths) return;
  FHomeBase = 8 * FAnalysis.MaxStackArguments;
  FSincosBase = FHomeBase + 8 * FAnalysis.MaxDepth;
  std::int32_t frame = FSincosBase + 16 * FAnalysis.SincosPairs;
  if (frame % 16 != 0) frame += 8;
  FAsm.Push(rbp);
  FAsm.Mov(rbp, rsp);
  AllocateFrame(frame);
}

// The result into register 0 (+0 for an empty list). Vector: stored, and the
// next vector of every array, until the count runs out.
void TNativeWriter::Epilogue() {
  if (FStack.empty())
    LoadConstant(xmm0, 0.0);
  else
    LoadTo(xmm0, 0);
  if (IsVector()) {
    Store(Ptr(r14), xmm0);
    for (TReg reg : {rbx, r12, r13, r14}) FAsm.Add(reg, SlotBytes());
    FAsm.Dec(r15);
    FAsm.Jcc(ccNotZero, FAgain);
    if (IsAvx()) FAsm.Vzeroupper();
  }
  if (IsVector()) {
    FAsm.Add(rsp, FFrame);
    for (TReg reg : {r15, r14, r13, r12, rbx, rbp}) FAsm.Pop(reg);
  } else if (FFrame > 0) {
    FAsm.Leave();
  }
  FAsm.Ret();
  FAsm.WritePool();
  FAsm.Finish();
}

bool TNativeWriter::Write() {
  if (IsVector() && !FAnalysis.HostCalls.empty()) return false;  // host functions go point by point
  Prologue();
  for (int i = 0; i < FCommands.Count(); ++i) {
    const TStackItem& item = *FCommands.GetUnchecked(i);
    bool written = true;
    switch (item.ItemType) {
      case siConst: FStack.push_back({vkConstant, item.Value}); break;
      case siVariable: FStack.push_back({vkVariable, 0.0, item.Operand}); break;
      case siOperation:
        switch (item.OpType) {
          case otAdd: Binary(arAdd, [](double A, double B) { return A + B; }); break;
          case otSub: Binary(arSub, [](double A, double B) { return A - B; }); break;
          case otMul: Binary(arMul, [](double A, double B) { return A * B; }); break;
          case otDiv: Binary(arDiv, [](double A, double B) { return A / B; }); break;
          default: written = Power(); break;  // the analysis let only otPow through
        }
        break;
      case siFunction: written = Function(i, static_cast<std::int32_t>(item.Operand), item.ParamCount); break;
      case siExternalFunction: CallHost(item.Operand, item.ParamCount); break;
    }
    if (!written) return false;
  }
  Epilogue();
  return true;
}

std::size_t TNativeWriter::StackUse() const {
  if (IsVector()) return 5 * 8 + static_cast<std::size_t>(FFrame) + 8;
  return static_cast<std::size_t>(FFrame) + (FAnalysis.Calls ? 8 : 0);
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

std::size_t WriteNativeRoutine(const TCommandList& ACommands, const TAnalysis& AAnalysis, TCode& ACode,
                               std::string* AListing) {
  native::TNativeWriter writer(ACommands, AAnalysis, ACode, 1, AListing != nullptr);
  writer.Write();
  if (AListing) *AListing = writer.Listing();
  return writer.StackUse();
}

int WriteBatchRoutine(const TCommandList& ACommands, TCode& ACode, std::size_t& AStackUse, std::string* AListing) {
  TAnalysis analysis;
  Analyze(ACommands, {true, native::VectorDepths, false}, analysis);
  const int lanes = BatchLanes();
  // A frame beyond the bound goes point by point, where the scalar routine's
  // smaller frame serves.
  if (static_cast<std::size_t>(8 * lanes) * static_cast<std::size_t>(analysis.MaxDepth) > TQuillEvaluator::MaxRoutineStack)
    return 0;
  native::TNativeWriter writer(ACommands, analysis, ACode, lanes, AListing != nullptr);
  if (!writer.Write()) return 0;
  if (AListing) *AListing = writer.Listing();
  AStackUse = writer.StackUse();
  return lanes;
}

}  // namespace quill

#endif  // __x86_64__
