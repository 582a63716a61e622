// The x86-64 templates: the same design in long mode. Waiting values are
// 8-byte doubles on the processor stack; cells and call targets are absolute
// 64-bit immediates loaded into RAX, except the cells of x, y and z, which are
// the running thread's, read FS-relative. Host functions and FloatPower are called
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

#include <array>
#include <bit>
#include <cstring>

#include "backend/x87/CodeGen.h"
#include "backend/Analysis.h"
#include "backend/FloatPower.h"
#include "quill/Exceptions.h"

namespace quill {

using namespace x64;

constexpr int SlotSize = 8;     // bytes of one waiting value

// rsp += ABytes (negative: reserve).
static void AdjustRsp(TAssembler& AAsm, std::int32_t ABytes) {
  if (ABytes > 0) AAsm.Add(rsp, ABytes);
  if (ABytes < 0) AAsm.Sub(rsp, -ABytes);
}

// The result of a C call goes from XMM0 to ST0 through the red zone.
static void ResultToST0(TAssembler& AAsm) {
  AAsm.SseStore(movsd, Ptr(rsp, -8), xmm0);
  AAsm.Fld(Ptr(rsp, -8));
}

// Whether a call made with ADepth values waiting needs an 8-byte pad.
static bool NeedsPad(int ADepth) { return ADepth % 2 != 0; }

// The frame pointer, for the arena's unwind rule.
void TEmitter::Prologue() {
  FAsm.Push(rbp);
  FAsm.Mov(rbp, rsp);
}

// push-result and fetch come with nearly every entry. The assembler encodes
// each once; later routines append those bytes as one template, so the two
// cost no encoding work. A routine written with a listing goes through the
// assembler instruction by instruction, to list each.
struct TPairTemplates {
  TInsn PushResult;
  TInsn Fetch;
};

static TInsn Recorded(const TCode& ACode, std::int32_t AFrom, std::int32_t ATo, const char* AMnemonic) {
  if (ATo - AFrom > static_cast<std::int32_t>(sizeof TInsn{}.Bytes)) throw Exception("TEMPLATE TOO LONG");
  TInsn insn{{}, static_cast<std::uint8_t>(ATo - AFrom), AMnemonic};
  std::memcpy(insn.Bytes, ACode.Buffer() + AFrom, static_cast<std::size_t>(ATo - AFrom));
  return insn;
}

static const TPairTemplates& PairTemplates() {
  static const TPairTemplates templates = [] {
    TCode code;
    TAssembler a(code);
    a.Sub(rsp, SlotSize);  // push-result
    a.Fstp(Ptr(rsp));
    const std::int32_t split = code.Size();
    a.Fld(Ptr(rsp));  // fetch
    a.Add(rsp, SlotSize);
    return TPairTemplates{Recorded(code, 0, split, "sub  rsp, 8 / fstp qword [rsp]"),
                          Recorded(code, split, code.Size(), "fld  qword [rsp] / add  rsp, 8")};
  }();
  return templates;
}

// push-result: ST0 goes to a new 8-byte slot on the processor stack.
void TEmitter::PushResult() {
  const std::int32_t start = FAsm.Offset();
  if (FAsm.IsListing()) {
    FAsm.Sub(rsp, SlotSize);
    FAsm.Fstp(Ptr(rsp));
  } else {
    FCode.AddInsn(PairTemplates().PushResult);
  }
  PushWritten(start);
  ++FDepth;
  Reach(0);
}

// fetch: the top slot of the processor stack goes to ST0 and is released.
void TEmitter::Fetch() {
  FetchBegins();
  if (FAsm.IsListing()) {
    FAsm.Fld(Ptr(rsp));
    FAsm.Add(rsp, SlotSize);
  } else {
    FCode.AddInsn(PairTemplates().Fetch);
  }
  --FDepth;
}

void TEmitter::PushConst(double AValue) {
  FAsm.Mov(rax, std::bit_cast<std::uint64_t>(AValue));
  FAsm.Push(rax);
  ++FDepth;
  Reach(0);
}

// The loads of x, y and z, which a formula reads most, are encoded once as
// well: a cell's offset is the same on every thread.
static const std::array<TInsn, 3>& CellLoads() {
  static const std::array<TInsn, 3> loads = [] {
    TCode code;
    TAssembler a(code);
    std::array<TInsn, 3> recorded{};
    for (int cell = 0; cell < 3; ++cell) {
      const std::int32_t from = code.Size();
      a.Fld(FsPtr(CellOffset(cell)));
      recorded[static_cast<std::size_t>(cell)] = Recorded(code, from, code.Size(), "fld  qword fs:[cell]");
    }
    return recorded;
  }();
  return loads;
}

// The load through the assembler: a host variable's cell, or any cell while
// listing. Out of line, so that the copy of a recorded load sets up no frame
// for the encoders.
[[gnu::noinline]] static void AssembleLoad(TAssembler& AAsm, std::intptr_t ACell, int ACellIndex) {
  if (ACellIndex >= 0) return AAsm.Fld(FsPtr(CellOffset(ACellIndex)));
  AAsm.Mov(rax, static_cast<std::uint64_t>(ACell));
  AAsm.Fld(Ptr(rax));
}

void TEmitter::LoadVariable(std::intptr_t ACell) {
  const int cell = FCells.Find(ACell);
  if (cell >= 0 && !FAsm.IsListing()) return FCode.AddInsn(CellLoads()[static_cast<std::size_t>(cell)]);
  AssembleLoad(FAsm, ACell, cell);
}

// ST0 is the base, ST1 the exponent.
void TEmitter::CallPower() { CallEntryAt(reinterpret_cast<std::intptr_t>(&FloatPower), 2); }

// ST0 is the first argument, ST1 the second; they go through the red zone
// into XMM0 and XMM1 for double Entry(double...).
void TEmitter::CallEntryAt(std::intptr_t AEntry, int AArity) {
  const std::int32_t first = -SlotSize * AArity;
  for (int k = 0; k < AArity; ++k) FAsm.Fstp(Ptr(rsp, first + SlotSize * k));
  for (int k = 0; k < AArity; ++k) FAsm.Sse(movsd, static_cast<TXmm>(k), Ptr(rsp, first + SlotSize * k));
  Reach(2 * SlotSize);  // the red zone's slots; the pad and the return address below them
  bool pad = NeedsPad(FDepth);
  if (pad) FAsm.Sub(rsp, SlotSize);
  FAsm.Mov(rax, static_cast<std::uint64_t>(AEntry));
  FAsm.Call(rax);
  if (pad) FAsm.Add(rsp, SlotSize);
  ResultToST0(FAsm);
}

// The arguments lie on the processor stack in formula order, the last one on
// top: argument i at [rsp + 8 (n - 1 - i)]. The first eight go to XMM0-7. The
// rest must lie on the stack in order, the ninth at [rsp] at the call, so they
// are copied below the waiting values; the originals go after the call.
void TEmitter::CallExternal(std::intptr_t ACell, std::uint8_t AParamCount) {
  const int n = AParamCount;
  const int inRegisters = n < RegisterArguments ? n : RegisterArguments;
  for (int i = 0; i < inRegisters; ++i) FAsm.Sse(movsd, static_cast<TXmm>(i), Ptr(rsp, SlotSize * (n - 1 - i)));
  FDepth -= n;
  if (n <= RegisterArguments) {
    bool pad = NeedsPad(FDepth);
    Reach(2 * SlotSize);  // the pad, the return address; the red zone for the result
    AdjustRsp(FAsm, SlotSize * n - (pad ? SlotSize : 0));
    FAsm.Mov(rax, static_cast<std::uint64_t>(ACell));
    FAsm.Call(Ptr(rax));
    if (pad) FAsm.Add(rsp, SlotSize);
  } else {
    const int onStack = n - RegisterArguments;
    const bool pad = NeedsPad(FDepth + n + onStack);
    const std::int32_t reserve = SlotSize * onStack + (pad ? SlotSize : 0);
    Reach(SlotSize * n + reserve + SlotSize);  // the originals, their copies, the return address
    AdjustRsp(FAsm, -reserve);
    for (int j = 0; j < onStack; ++j) {
      int argument = RegisterArguments + j;
      FAsm.Mov(rax, Ptr(rsp, reserve + SlotSize * (n - 1 - argument)));
      FAsm.Mov(Ptr(rsp, SlotSize * j), rax);
    }
    FAsm.Mov(rax, static_cast<std::uint64_t>(ACell));
    FAsm.Call(Ptr(rax));
    AdjustRsp(FAsm, reserve + SlotSize * n);
  }
  ResultToST0(FAsm);
}

// ST0 goes to XMM0, where the C caller expects a double, leaving the x87
// register stack empty.
void TEmitter::Return() {
  Reach(SlotSize);  // the red zone's slot
  FAsm.Fstp(Ptr(rsp, -8));
  FAsm.Sse(movsd, xmm0, Ptr(rsp, -8));
  FAsm.Leave();
  FAsm.Ret();
}

}  // namespace quill
