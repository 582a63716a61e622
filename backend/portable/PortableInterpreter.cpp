// The portable model's interpreter: one dispatch loop, threaded through label
// addresses (per point each instruction's own, for blocks a table by Op),
// written once over a lane policy.
//
//   scalar   one point: the accumulator is a double in a machine register,
//            the frame an array of doubles on the C stack
//   block    Block points: the accumulator and every slot are blocks of
//            doubles, each instruction a loop the compiler may vectorise;
//            a spill swaps the accumulator's block with the slot's
//
// Every operation is written once, on doubles, and each policy applies it to
// its lanes in the same order, so a block computes what points do.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "backend/FloatPower.h"
#include "backend/portable/Portable.h"
#include "symbols/Cells.h"

namespace quill {
namespace {

// Loops whose iterations are independent however the blocks lie.
#if defined(__clang__)
#define QUILL_INDEPENDENT_ITERATIONS _Pragma("clang loop vectorize(assume_safety)")
#else
#define QUILL_INDEPENDENT_ITERATIONS _Pragma("GCC ivdep")
#endif

// Any double, to expand a pack of N of them.
template <std::size_t>
using TArgumentDouble = double;

// -- Operations, on doubles --------------------------------------------------------
// The operations computed in line are TAdd... TSqrt of the shared walk
// (backend/Walker.h), the ones folding computes; the power is FloatPower's.
struct TPow { static double Do(double A, double B) { return FloatPowerValue(A, B); } };

// x^n multiplied out as the native model does (MultiplyOut).
struct TPowerSteps {
  double Base;
  double Power;
  void Square() { Power = Power * Power; }
  void MultiplyByBase() { Power = Power * Base; }
  void Reciprocal() { Power = 1.0 / Power; }
  void AddPositiveZero() { Power = Power + 0.0; }
};

double MultipliedPower(double ABase, std::int32_t AExponent) {
  if (AExponent == 2) return ABase * ABase;  // the most common, without the loop
  TPowerSteps steps{ABase, ABase};  // the compiler never writes x^0
  MultiplyOut(AExponent, steps);
  return steps.Power;
}

// Sine and cosine of a value by one call where the C library has it: glibc's
// sincos gives exactly sin and cos, as the native model relies on too.
inline void SineAndCosine(double AValue, double* ASine, double* ACosine) {
#if defined(__GLIBC__)
  ::sincos(AValue, ASine, ACosine);
#else
  *ASine = std::sin(AValue);
  *ACosine = std::cos(AValue);
#endif
}

// The value of the cell of x, y or z now.
double ArgumentCell(std::uint32_t AArgument) { return AArgument == 0 ? _x : AArgument == 1 ? _y : _z; }

// -- Host calls ----------------------------------------------------------------------
// A raw host function is called with the target's host convention from C++,
// without generated code.

#if defined(__i386__)
// i386: the arguments in formula order on the stack (the first at the
// highest address), removed by the callee, the result in ST0: a stdcall
// function taking one structure that holds them last first.
template <std::size_t N>
struct TStackArguments {
  double Values[N];
};

template <std::size_t N>
double CallRaw(const void* AFunction, const double* AArgs) {
  if constexpr (N == 0) {
    using TFunction = double(__attribute__((stdcall)) *)();
    return reinterpret_cast<TFunction>(const_cast<void*>(AFunction))();
  } else {
    TStackArguments<N> block;
    for (std::size_t i = 0; i < N; ++i) block.Values[N - 1 - i] = AArgs[i];
    using TFunction = double(__attribute__((stdcall)) *)(TStackArguments<N>);
    return reinterpret_cast<TFunction>(const_cast<void*>(AFunction))(block);
  }
}

template <std::size_t... N>
constexpr auto RawCallers(std::index_sequence<N...>) {
  return std::array<double (*)(const void*, const double*), sizeof...(N)>{&CallRaw<N>...};
}

double CallAddress(const void* AFunction, const double* AArgs, std::uint32_t ACount) {
  static constexpr auto callers = RawCallers(std::make_index_sequence<256>());
  return callers[ACount](AFunction, AArgs);
}
#else
// Register conventions (x86-64, AArch64, RISC-V...): arguments are placed in
// order, in registers and then on the stack, and the caller removes them. A
// call with more arguments than the callee takes places the first ones where
// a call with exactly as many would, so counts above the register arguments
// share a few sizes and the callee never reads the rest.
template <std::size_t... I>
double CallWith(const void* AFunction, const double* AArgs, std::index_sequence<I...>) {
  using TFunction = double (*)(TArgumentDouble<I>...);
  return reinterpret_cast<TFunction>(const_cast<void*>(AFunction))(AArgs[I]...);
}

template <std::size_t N>
double CallRaw(const void* AFunction, const double* AArgs) {
  return CallWith(AFunction, AArgs, std::make_index_sequence<N>());
}

double CallAddress(const void* AFunction, const double* AArgs, std::uint32_t ACount) {
  static constexpr double (*exact[])(const void*, const double*) = {
      &CallRaw<0>, &CallRaw<1>, &CallRaw<2>, &CallRaw<3>, &CallRaw<4>,
      &CallRaw<5>, &CallRaw<6>, &CallRaw<7>, &CallRaw<8>};
  static_assert(std::size(exact) == RegisterArguments + 1, "each count that fits the registers exactly");
  if (ACount <= RegisterArguments) return exact[ACount](AFunction, AArgs);
  double padded[255] = {};
  std::copy(AArgs, AArgs + ACount, padded);
  if (ACount <= 16) return CallRaw<16>(AFunction, padded);
  if (ACount <= 32) return CallRaw<32>(AFunction, padded);
  if (ACount <= 64) return CallRaw<64>(AFunction, padded);
  if (ACount <= 128) return CallRaw<128>(AFunction, padded);
  return CallRaw<255>(AFunction, padded);
}
#endif


// -- Operand shapes ------------------------------------------------------------------
enum TKind : std::uint8_t { kAcc, kR, kK, kV };
constexpr TKind LeftOf[shCount] = {kAcc, kAcc, kAcc, kR, kK, kV, kR, kR, kK, kR, kV};
constexpr TKind RightOf[shCount] = {kR, kK, kV, kAcc, kAcc, kAcc, kR, kK, kR, kV, kR};

// -- Scalar lanes --------------------------------------------------------------------
class TScalarLanes {
public:
  // A point goes from one instruction to the next through its Handler.
  static constexpr bool Threaded = true;
  // Where Execute tells its handlers' addresses, by Op (ThreadPortableCode):
  // those that go on, and those that return the accumulator.
  static inline std::atomic<const void* const*> Handlers{nullptr};
  static inline std::atomic<const void* const*> Returning{nullptr};
  // The frame: an array on the C stack, or a larger one the caller passes
  // (AHeapFrame) for a program whose frame does not fit.
  struct TFrame {
    static constexpr std::uint32_t LocalSlots = 32;
    double Local[LocalSlots];
  };
  TScalarLanes(TFrame& AFrame, double* AHeapFrame, double AX, double AY, double AZ)
      : F(AHeapFrame ? AHeapFrame : AFrame.Local) {
    F[0] = AX;
    F[1] = AY;
    F[2] = AZ;
  }

  template <TKind AKind>
  [[gnu::always_inline]] double Get(const TPortableInsn& AInsn, std::uint32_t ASlot) const {
    if constexpr (AKind == kAcc) return Acc;
    else if constexpr (AKind == kR) return F[ASlot];
    else if constexpr (AKind == kK) return AInsn.Imm.K;
    else return *AInsn.Imm.Cell;
  }
  template <class TOp, TPortableShape AShape>
  [[gnu::always_inline]] void Binary(const TPortableInsn& AInsn) {
    const double left = Get<LeftOf[AShape]>(AInsn, AInsn.A);
    const double right = Get<RightOf[AShape]>(AInsn, AInsn.B);
    if constexpr (AShape >= shRR) F[AInsn.Spill] = Acc;
    Acc = TOp::Do(left, right);
  }
  template <class TOp, TKind AKind>
  [[gnu::always_inline]] void Unary(const TPortableInsn& AInsn) {
    const double value = Get<AKind>(AInsn, AInsn.A);
    if constexpr (AKind != kAcc) F[AInsn.Spill] = Acc;
    Acc = TOp::Do(value);
  }
  template <TKind AKind>
  [[gnu::always_inline]] void Load(const TPortableInsn& AInsn) {
    const double value = Get<AKind>(AInsn, AInsn.A);
    F[AInsn.Spill] = Acc;
    Acc = value;
  }
  template <TKind AKind>
  [[gnu::always_inline]] void Copy(const TPortableInsn& AInsn) { F[AInsn.B] = Get<AKind>(AInsn, AInsn.A); }
  [[gnu::always_inline]] void Library(const TPortableInsn& AInsn, bool AReciprocal) {
    const double value = AInsn.Imm.Function(Acc);
    Acc = AReciprocal ? 1.0 / value : value;
  }
  [[gnu::always_inline]] void LibraryR(const TPortableInsn& AInsn) {
    const double value = F[AInsn.A];
    F[AInsn.Spill] = Acc;
    Acc = AInsn.Imm.Function(value);
  }
  [[gnu::always_inline]] void Power(const TPortableInsn& AInsn) {
    Acc = MultipliedPower(Acc, static_cast<std::int32_t>(AInsn.A));
  }
  [[gnu::always_inline]] void PowerR(const TPortableInsn& AInsn) {
    const double value = F[AInsn.A];
    F[AInsn.Spill] = Acc;
    Acc = MultipliedPower(value, static_cast<std::int32_t>(AInsn.B));
  }
  [[gnu::always_inline]] void Sincos(const TPortableInsn& AInsn) { SineAndCosine(F[AInsn.A], &F[AInsn.B], &F[AInsn.B + 1]); }
  // The fused instructions: what the pair computes, in its order.
  template <class TOp2, class TOp1, TPortableShape AShape>
  [[gnu::always_inline]] void Into(const TPortableInsn& AInsn) {
    Acc = TOp2::Do(Acc, TOp1::Do(Get<LeftOf[AShape]>(AInsn, AInsn.A), Get<RightOf[AShape]>(AInsn, AInsn.B)));
  }
  template <class TOp1, TPortableShape AShape1, class TOp2, TPortableShape AShape2>
  [[gnu::always_inline]] void Then(const TPortableInsn& AInsn) {
    const double value = TOp1::Do(Get<LeftOf[AShape1]>(AInsn, AInsn.A), Get<RightOf[AShape1]>(AInsn, AInsn.B));
    if constexpr (AShape1 >= shRR) F[AInsn.Spill] = Acc;
    Acc = AShape2 == shAccK ? TOp2::Do(value, AInsn.Imm.K) : TOp2::Do(AInsn.Imm.K, value);
  }
  template <class TOp2>
  [[gnu::always_inline]] void IntoLibrary(const TPortableInsn& AInsn) {
    Acc = TOp2::Do(Acc, AInsn.Imm.Function(F[AInsn.A]));
  }
  template <class TOp3, class TOp1, class TOp2, TPortableShape AShape2>
  [[gnu::always_inline]] void IntoThen(const TPortableInsn& AInsn) {
    const double value = TOp1::Do(F[AInsn.A], F[AInsn.B]);
    Acc = TOp3::Do(Acc, AShape2 == shAccK ? TOp2::Do(value, AInsn.Imm.K) : TOp2::Do(AInsn.Imm.K, value));
  }
  template <class TUnary, class TOp2, class TOp1, TPortableShape AShape>
  [[gnu::always_inline]] void UnaryInto(const TPortableInsn& AInsn) {
    Into<TOp2, TOp1, AShape>(AInsn);
    Acc = TUnary::Do(Acc);
  }
  template <class TOp2, class TOp1, TPortableShape AShape1, class TOp3, TPortableShape AShape3>
  [[gnu::always_inline]] void Shifted(const TPortableInsn& AInsn) {
    const double k = AInsn.Imm.K, k3 = (&AInsn)[1].Imm.K;
    const double left = AShape1 == shRK ? TOp1::Do(F[AInsn.A], k) : TOp1::Do(k, F[AInsn.A]);
    const double right = AShape3 == shRK ? TOp3::Do(F[AInsn.B], k3) : TOp3::Do(k3, F[AInsn.B]);
    F[AInsn.Spill] = Acc;
    Acc = TOp2::Do(left, right);
  }
  [[gnu::always_inline]] void Call(const TPortableInsn& AInsn) {
    Acc = CallPortableHost(*AInsn.Imm.Host, F + AInsn.B);
  }
  [[gnu::always_inline]] void LoadArgument(const TPortableInsn& AInsn) { F[AInsn.B] = ArgumentCell(AInsn.A); }
  // A point computes only the value its condition chooses: it jumps.
  [[gnu::always_inline]] bool If(const TPortableInsn&) const { return Acc == 0.0; }
  [[gnu::always_inline]] bool Else(const TPortableInsn&) const { return true; }
  [[gnu::always_inline]] void EndIf(const TPortableInsn&) const {}
  [[gnu::always_inline]] double Finish() const { return Acc; }

private:
  double* F;         // the frame
  double Acc = 0.0;  // the accumulator
};

// -- Block lanes ---------------------------------------------------------------------
constexpr std::size_t Block = 64;  // points per block

[[gnu::always_inline]] inline double At(const double* AValues, std::size_t AIndex) { return AValues[AIndex]; }
[[gnu::always_inline]] inline double At(double AValue, std::size_t) { return AValue; }

class TBlockLanes {
public:
  static constexpr bool Threaded = false;  // through the table, by Op
  struct TFrame {};  // the caller's blocks
  TBlockLanes(TFrame&, double** ASlots, double* AAcc, const double* const* AColumns)
      : FSlots(ASlots), FAcc(AAcc), FColumns(AColumns) {}

  template <TKind AKind>
  [[gnu::always_inline]] auto Get(const TPortableInsn& AInsn, std::uint32_t ASlot) const {
    if constexpr (AKind == kAcc) return static_cast<const double*>(FAcc);
    else if constexpr (AKind == kR) return static_cast<const double*>(FSlots[ASlot]);
    else if constexpr (AKind == kK) return AInsn.Imm.K;
    else return FColumns[AInsn.Column];
  }
  // A new value: the accumulator's block becomes the spill slot's, and the
  // slot's old block, whose value nobody reads again, takes the new value.
  [[gnu::always_inline]] void Spill(const TPortableInsn& AInsn) { std::swap(FSlots[AInsn.Spill], FAcc); }

  template <class TOp, TPortableShape AShape>
  [[gnu::always_inline]] void Binary(const TPortableInsn& AInsn) {
    const auto left = Get<LeftOf[AShape]>(AInsn, AInsn.A);
    const auto right = Get<RightOf[AShape]>(AInsn, AInsn.B);
    if constexpr (AShape >= shRR) Spill(AInsn);
    double* acc = FAcc;
QUILL_INDEPENDENT_ITERATIONS
    for (std::size_t i = 0; i < Block; ++i) acc[i] = TOp::Do(At(left, i), At(right, i));
  }
  template <class TOp, TKind AKind>
  [[gnu::always_inline]] void Unary(const TPortableInsn& AInsn) {
    const auto value = Get<AKind>(AInsn, AInsn.A);
    if constexpr (AKind != kAcc) Spill(AInsn);
    double* acc = FAcc;
QUILL_INDEPENDENT_ITERATIONS
    for (std::size_t i = 0; i < Block; ++i) acc[i] = TOp::Do(At(value, i));
  }
  template <TKind AKind>
  [[gnu::always_inline]] void Load(const TPortableInsn& AInsn) {
    const auto value = Get<AKind>(AInsn, AInsn.A);
    Spill(AInsn);
    for (std::size_t i = 0; i < Block; ++i) FAcc[i] = At(value, i);
  }
  template <TKind AKind>
  [[gnu::always_inline]] void Copy(const TPortableInsn& AInsn) {
    const auto value = Get<AKind>(AInsn, AInsn.A);
    for (std::size_t i = 0; i < Block; ++i) FSlots[AInsn.B][i] = At(value, i);
  }
  [[gnu::always_inline]] void Library(const TPortableInsn& AInsn, bool AReciprocal) {
    for (std::size_t i = 0; i < Block; ++i) {
      const double value = AInsn.Imm.Function(FAcc[i]);
      FAcc[i] = AReciprocal ? 1.0 / value : value;
    }
  }
  [[gnu::always_inline]] void LibraryR(const TPortableInsn& AInsn) {
    const double* value = FSlots[AInsn.A];
    Spill(AInsn);
    for (std::size_t i = 0; i < Block; ++i) FAcc[i] = AInsn.Imm.Function(value[i]);
  }
  [[gnu::always_inline]] void Power(const TPortableInsn& AInsn) {
    for (std::size_t i = 0; i < Block; ++i) FAcc[i] = MultipliedPower(FAcc[i], static_cast<std::int32_t>(AInsn.A));
  }
  [[gnu::always_inline]] void PowerR(const TPortableInsn& AInsn) {
    const double* value = FSlots[AInsn.A];
    Spill(AInsn);
    for (std::size_t i = 0; i < Block; ++i) FAcc[i] = MultipliedPower(value[i], static_cast<std::int32_t>(AInsn.B));
  }
  [[gnu::always_inline]] void Sincos(const TPortableInsn& AInsn) {
    const double* value = FSlots[AInsn.A];
    double* sine = FSlots[AInsn.B];
    double* cosine = FSlots[AInsn.B + 1];
    for (std::size_t i = 0; i < Block; ++i) SineAndCosine(value[i], &sine[i], &cosine[i]);
  }
  template <class TOp2, class TOp1, TPortableShape AShape>
  [[gnu::always_inline]] void Into(const TPortableInsn& AInsn) {
    const auto left = Get<LeftOf[AShape]>(AInsn, AInsn.A);
    const auto right = Get<RightOf[AShape]>(AInsn, AInsn.B);
    double* acc = FAcc;
QUILL_INDEPENDENT_ITERATIONS
    for (std::size_t i = 0; i < Block; ++i) acc[i] = TOp2::Do(acc[i], TOp1::Do(At(left, i), At(right, i)));
  }
  template <class TOp1, TPortableShape AShape1, class TOp2, TPortableShape AShape2>
  [[gnu::always_inline]] void Then(const TPortableInsn& AInsn) {
    const auto left = Get<LeftOf[AShape1]>(AInsn, AInsn.A);
    const auto right = Get<RightOf[AShape1]>(AInsn, AInsn.B);
    if constexpr (AShape1 >= shRR) Spill(AInsn);
    const double k = AInsn.Imm.K;
    double* acc = FAcc;
QUILL_INDEPENDENT_ITERATIONS
    for (std::size_t i = 0; i < Block; ++i) {
      const double value = TOp1::Do(At(left, i), At(right, i));
      acc[i] = AShape2 == shAccK ? TOp2::Do(value, k) : TOp2::Do(k, value);
    }
  }
  template <class TOp2>
  [[gnu::always_inline]] void IntoLibrary(const TPortableInsn& AInsn) {
    const double* value = FSlots[AInsn.A];
    for (std::size_t i = 0; i < Block; ++i) FAcc[i] = TOp2::Do(FAcc[i], AInsn.Imm.Function(value[i]));
  }
  template <class TOp3, class TOp1, class TOp2, TPortableShape AShape2>
  [[gnu::always_inline]] void IntoThen(const TPortableInsn& AInsn) {
    const double* left = FSlots[AInsn.A];
    const double* right = FSlots[AInsn.B];
    const double k = AInsn.Imm.K;
    double* acc = FAcc;
QUILL_INDEPENDENT_ITERATIONS
    for (std::size_t i = 0; i < Block; ++i) {
      const double value = TOp1::Do(left[i], right[i]);
      acc[i] = TOp3::Do(acc[i], AShape2 == shAccK ? TOp2::Do(value, k) : TOp2::Do(k, value));
    }
  }
  template <class TUnary, class TOp2, class TOp1, TPortableShape AShape>
  [[gnu::always_inline]] void UnaryInto(const TPortableInsn& AInsn) {
    const auto left = Get<LeftOf[AShape]>(AInsn, AInsn.A);
    const auto right = Get<RightOf[AShape]>(AInsn, AInsn.B);
    double* acc = FAcc;
QUILL_INDEPENDENT_ITERATIONS
    for (std::size_t i = 0; i < Block; ++i) acc[i] = TUnary::Do(TOp2::Do(acc[i], TOp1::Do(At(left, i), At(right, i))));
  }
  template <class TOp2, class TOp1, TPortableShape AShape1, class TOp3, TPortableShape AShape3>
  [[gnu::always_inline]] void Shifted(const TPortableInsn& AInsn) {
    const double* first = FSlots[AInsn.A];
    const double* second = FSlots[AInsn.B];
    const double k = AInsn.Imm.K, k3 = (&AInsn)[1].Imm.K;
    Spill(AInsn);
    double* acc = FAcc;
QUILL_INDEPENDENT_ITERATIONS
    for (std::size_t i = 0; i < Block; ++i) {
      const double left = AShape1 == shRK ? TOp1::Do(first[i], k) : TOp1::Do(k, first[i]);
      const double right = AShape3 == shRK ? TOp3::Do(second[i], k3) : TOp3::Do(k3, second[i]);
      acc[i] = TOp2::Do(left, right);
    }
  }
  // A program that calls the host never runs in blocks.
  [[gnu::always_inline]] void Call(const TPortableInsn&) { __builtin_trap(); }
  [[gnu::always_inline]] void LoadArgument(const TPortableInsn&) { __builtin_trap(); }
  // A block computes both values (it calls no host function) and picks lane
  // by lane: what each point would have computed.
  [[gnu::always_inline]] bool If(const TPortableInsn& AInsn) {
    std::copy(FAcc, FAcc + Block, FSlots[AInsn.A]);
    return false;
  }
  [[gnu::always_inline]] bool Else(const TPortableInsn& AInsn) {
    std::copy(FAcc, FAcc + Block, FSlots[AInsn.A]);
    return false;
  }
  [[gnu::always_inline]] void EndIf(const TPortableInsn& AInsn) {
    const double* condition = FSlots[AInsn.A];
    const double* first = FSlots[AInsn.B];
    double* acc = FAcc;
QUILL_INDEPENDENT_ITERATIONS
    for (std::size_t i = 0; i < Block; ++i) acc[i] = condition[i] != 0.0 ? first[i] : acc[i];
  }
  [[gnu::always_inline]] double* Finish() const { return FAcc; }

private:
  double** FSlots;  // each slot's block; x, y and z point into the caller's arrays and are never written
  double* FAcc;     // the accumulator's block
  const double* const* FColumns;  // the host variables' blocks, by Column
};

// -- The dispatch loop ---------------------------------------------------------------
// Each handler ends in its own indirect jump to the next instruction's
// handler, so the processor predicts each from where it stands. Per point the
// jump goes to the instruction's Handler, one load less than the table by
// Op; a call without code (ACode null) only tells the tables. The lanes are
// made here, from arguments that arrive in registers, and their address never
// escapes, so that the compiler keeps the accumulator and the frame pointer
// in registers.
//
// Per point each instruction has a second handler that returns the
// accumulator instead of going on: the instruction before the Return takes
// it, which saves a dispatch on every point. The Return stays where it is,
// for the jumps that end on it and for blocks, which dispatch by Op and never
// reach a returning handler.

// The handlers' addresses in Op order, each label as QUILL_PORTABLE_ADDRESS
// takes it.
#define QUILL_PORTABLE_LABELS                                                                                  \
  QUILL_PORTABLE_BINARIES(QUILL_PORTABLE_LABEL2) QUILL_PORTABLE_UNARIES(QUILL_PORTABLE_LABEL2)                 \
  QUILL_PORTABLE_OTHERS(QUILL_PORTABLE_LABEL1) QUILL_PORTABLE_INTO(QUILL_PORTABLE_LABEL3)                      \
  QUILL_PORTABLE_THEN(QUILL_PORTABLE_LABEL4T) QUILL_PORTABLE_INTO_LIBRARY(QUILL_PORTABLE_LABEL1L)              \
  QUILL_PORTABLE_INTO_THEN(QUILL_PORTABLE_LABEL4I) QUILL_PORTABLE_UNARY_INTO(QUILL_PORTABLE_LABEL4U)              \
  QUILL_PORTABLE_SHIFTED(QUILL_PORTABLE_LABEL5S)
#define QUILL_PORTABLE_LABEL2(Op, Shape) QUILL_PORTABLE_ADDRESS(h##Op##Shape),
#define QUILL_PORTABLE_LABEL1(Name) QUILL_PORTABLE_ADDRESS(h##Name),
#define QUILL_PORTABLE_LABEL3(Op2, Op1, Shape) QUILL_PORTABLE_ADDRESS(h##Op2##Acc##Op1##Shape),
#define QUILL_PORTABLE_LABEL4T(Op1, Shape1, Op2, Shape2) QUILL_PORTABLE_ADDRESS(h##Op1##Shape1##Op2##Shape2),
#define QUILL_PORTABLE_LABEL1L(Op2) QUILL_PORTABLE_ADDRESS(h##Op2##AccLibraryR),
#define QUILL_PORTABLE_LABEL4I(Op3, Op1, Op2, Shape2) QUILL_PORTABLE_ADDRESS(h##Op3##Acc##Op1##RR##Op2##Shape2),
#define QUILL_PORTABLE_LABEL4U(Unary, Op2, Op1, Shape) QUILL_PORTABLE_ADDRESS(h##Unary##Acc##Op2##Acc##Op1##Shape),
#define QUILL_PORTABLE_LABEL5S(Op2, Op1, Shape1, Op3, Shape3) QUILL_PORTABLE_ADDRESS(h##Op2##Op1##Shape1##Op3##Shape3),

template <class TLanes, class... TArgs>
auto Execute(const TPortableInsn* ACode, TArgs... AArgs) {
  typename TLanes::TFrame frame;
  TLanes ALanes(frame, AArgs...);
#define QUILL_PORTABLE_ADDRESS(ALabel) &&ALabel
  static const void* const handlers[] = {QUILL_PORTABLE_LABELS};
#undef QUILL_PORTABLE_ADDRESS
  static_assert(sizeof handlers / sizeof handlers[0] == poCount, "one handler per instruction");
#define QUILL_PORTABLE_ADDRESS(ALabel) &&ALabel##Return
  static const void* const returning[] = {QUILL_PORTABLE_LABELS};
#undef QUILL_PORTABLE_ADDRESS
  static_assert(sizeof returning / sizeof returning[0] == poCount, "one returning handler per instruction");
  if constexpr (!TLanes::Threaded) {
    (void)returning;
  } else {
    if (!ACode) [[unlikely]] {
      TLanes::Handlers.store(handlers, std::memory_order_relaxed);
      TLanes::Returning.store(returning, std::memory_order_relaxed);
      return ALanes.Finish();
    }
  }
  const TPortableInsn* ip = ACode;
#define QUILL_PORTABLE_HANDLER (TLanes::Threaded ? ip->Handler : handlers[ip->Op])
#define QUILL_PORTABLE_NEXT \
  ++ip;                     \
  goto* QUILL_PORTABLE_HANDLER
  goto* QUILL_PORTABLE_HANDLER;

// A handler (ALabel) that computes AStatement and goes on, and its returning
// twin, which blocks never reach.
#define QUILL_PORTABLE_HANDLE(ALabel, ...)         \
  ALabel : __VA_ARGS__;                            \
  QUILL_PORTABLE_NEXT;                             \
  ALabel##Return : if constexpr (TLanes::Threaded) { \
    __VA_ARGS__;                                   \
    return ALanes.Finish();                        \
  }                                                \
  else __builtin_unreachable();

#define QUILL_PORTABLE_BINARY(Op, Shape) \
  QUILL_PORTABLE_HANDLE(h##Op##Shape, ALanes.template Binary<T##Op, sh##Shape>(*ip))
  QUILL_PORTABLE_BINARIES(QUILL_PORTABLE_BINARY)
#undef QUILL_PORTABLE_BINARY
#define QUILL_PORTABLE_UNARY(Op, Shape) \
  QUILL_PORTABLE_HANDLE(h##Op##Shape, ALanes.template Unary<T##Op, k##Shape>(*ip))
  QUILL_PORTABLE_UNARIES(QUILL_PORTABLE_UNARY)
#undef QUILL_PORTABLE_UNARY
  QUILL_PORTABLE_HANDLE(hLoadR, ALanes.template Load<kR>(*ip))
  QUILL_PORTABLE_HANDLE(hLoadK, ALanes.template Load<kK>(*ip))
  QUILL_PORTABLE_HANDLE(hLoadV, ALanes.template Load<kV>(*ip))
  QUILL_PORTABLE_HANDLE(hStore, ALanes.template Copy<kAcc>(*ip))
  QUILL_PORTABLE_HANDLE(hCopyR, ALanes.template Copy<kR>(*ip))
  QUILL_PORTABLE_HANDLE(hCopyK, ALanes.template Copy<kK>(*ip))
  QUILL_PORTABLE_HANDLE(hCopyV, ALanes.template Copy<kV>(*ip))
  QUILL_PORTABLE_HANDLE(hLibrary, ALanes.Library(*ip, false))
  QUILL_PORTABLE_HANDLE(hLibraryReciprocal, ALanes.Library(*ip, true))
  QUILL_PORTABLE_HANDLE(hLibraryR, ALanes.LibraryR(*ip))
  QUILL_PORTABLE_HANDLE(hPower, ALanes.Power(*ip))
  QUILL_PORTABLE_HANDLE(hPowerR, ALanes.PowerR(*ip))
  QUILL_PORTABLE_HANDLE(hSincos, ALanes.Sincos(*ip))
  QUILL_PORTABLE_HANDLE(hCall, ALanes.Call(*ip))
  QUILL_PORTABLE_HANDLE(hLoadArgument, ALanes.LoadArgument(*ip))
  QUILL_PORTABLE_HANDLE(hEndIf, ALanes.EndIf(*ip))
hIf:
  if (ALanes.If(*ip)) {
    ip = ACode + ip->B;
    goto* QUILL_PORTABLE_HANDLER;
  }
  QUILL_PORTABLE_NEXT;
hElse:
  if (ALanes.Else(*ip)) {
    ip = ACode + ip->B;
    goto* QUILL_PORTABLE_HANDLER;
  }
  QUILL_PORTABLE_NEXT;
hReturn:
  return ALanes.Finish();
// Never followed by a Return (ThreadPortableCode does not take them), or
// never run.
hIfReturn:
hElseReturn:
hReturnReturn:
hOperand:
hOperandReturn:
  __builtin_trap();
#define QUILL_PORTABLE_INTO_HANDLER(Op2, Op1, Shape) \
  QUILL_PORTABLE_HANDLE(h##Op2##Acc##Op1##Shape, ALanes.template Into<T##Op2, T##Op1, sh##Shape>(*ip))
  QUILL_PORTABLE_INTO(QUILL_PORTABLE_INTO_HANDLER)
#undef QUILL_PORTABLE_INTO_HANDLER
#define QUILL_PORTABLE_THEN_HANDLER(Op1, Shape1, Op2, Shape2)  \
  QUILL_PORTABLE_HANDLE(h##Op1##Shape1##Op2##Shape2,           \
                        ALanes.template Then<T##Op1, sh##Shape1, T##Op2, sh##Shape2>(*ip))
  QUILL_PORTABLE_THEN(QUILL_PORTABLE_THEN_HANDLER)
#undef QUILL_PORTABLE_THEN_HANDLER
#define QUILL_PORTABLE_INTO_LIBRARY_HANDLER(Op2) \
  QUILL_PORTABLE_HANDLE(h##Op2##AccLibraryR, ALanes.template IntoLibrary<T##Op2>(*ip))
  QUILL_PORTABLE_INTO_LIBRARY(QUILL_PORTABLE_INTO_LIBRARY_HANDLER)
#undef QUILL_PORTABLE_INTO_LIBRARY_HANDLER
#define QUILL_PORTABLE_INTO_THEN_HANDLER(Op3, Op1, Op2, Shape2)  \
  QUILL_PORTABLE_HANDLE(h##Op3##Acc##Op1##RR##Op2##Shape2,       \
                        ALanes.template IntoThen<T##Op3, T##Op1, T##Op2, sh##Shape2>(*ip))
  QUILL_PORTABLE_INTO_THEN(QUILL_PORTABLE_INTO_THEN_HANDLER)
#undef QUILL_PORTABLE_INTO_THEN_HANDLER
#define QUILL_PORTABLE_UNARY_INTO_HANDLER(Unary, Op2, Op1, Shape) \
  QUILL_PORTABLE_HANDLE(h##Unary##Acc##Op2##Acc##Op1##Shape,      \
                        ALanes.template UnaryInto<T##Unary, T##Op2, T##Op1, sh##Shape>(*ip))
  QUILL_PORTABLE_UNARY_INTO(QUILL_PORTABLE_UNARY_INTO_HANDLER)
#undef QUILL_PORTABLE_UNARY_INTO_HANDLER
// Two words: the handler steps over the Operand.
#define QUILL_PORTABLE_SHIFTED_HANDLER(Op2, Op1, Shape1, Op3, Shape3)                                           \
  QUILL_PORTABLE_HANDLE(h##Op2##Op1##Shape1##Op3##Shape3,                                                      \
                        ALanes.template Shifted<T##Op2, T##Op1, sh##Shape1, T##Op3, sh##Shape3>(*ip); ++ip)
  QUILL_PORTABLE_SHIFTED(QUILL_PORTABLE_SHIFTED_HANDLER)
#undef QUILL_PORTABLE_SHIFTED_HANDLER
#undef QUILL_PORTABLE_HANDLE
#undef QUILL_PORTABLE_NEXT
#undef QUILL_PORTABLE_HANDLER
}
#undef QUILL_PORTABLE_LABELS
#undef QUILL_PORTABLE_LABEL2
#undef QUILL_PORTABLE_LABEL1
#undef QUILL_PORTABLE_LABEL3
#undef QUILL_PORTABLE_LABEL4T
#undef QUILL_PORTABLE_LABEL1L
#undef QUILL_PORTABLE_LABEL4I
#undef QUILL_PORTABLE_LABEL4U
#undef QUILL_PORTABLE_LABEL5S

}  // namespace

// Every host call of a program goes through this one function, never inlined
// or cloned, and not as a tail call: while a host function runs, a frame of
// it is on the stack, which tells that the program runs.
[[gnu::noinline, gnu::noclone]] double CallPortableHost(const THostTarget& ATarget, const double* AArgs) {
  const double result =
      ATarget.Invoke ? ATarget.Invoke(ATarget.Context, AArgs) : CallAddress(*ATarget.Cell, AArgs, ATarget.ParamCount);
  asm volatile("" ::: "memory");  // keeps the calls above from being tail calls
  return result;
}

namespace {

// Fills the tables of handler addresses once.
const void* const* ScalarHandlers(bool AReturning) {
  static const bool told = [] {
    Execute<TScalarLanes>(nullptr, static_cast<double*>(nullptr), 0.0, 0.0, 0.0);
    return true;
  }();
  (void)told;
  return (AReturning ? TScalarLanes::Returning : TScalarLanes::Handlers).load(std::memory_order_relaxed);
}

}  // namespace

void ThreadPortableCode(TPortableProgram& AProgram) {
  const void* const* handlers = ScalarHandlers(false);
  std::vector<TPortableInsn>& code = AProgram.Code;
  for (TPortableInsn& insn : code) {
    insn.Handler = handlers[insn.Op];
    if (insn.Op == poCall) insn.Imm.Host = &AProgram.Calls[insn.A];
  }
  // The Return is the last instruction, and nothing but a jump goes to it
  // from elsewhere than the instruction before it.
  std::size_t before = code.size() - 1;  // the instruction before it
  if (before > 0 && code[before - 1].Op == poOperand) --before;
  if (before > 0 && code[before - 1].Op != poIf && code[before - 1].Op != poElse)
    code[before - 1].Handler = ScalarHandlers(true)[code[before - 1].Op];
  AProgram.Context = code.data();
  if (AProgram.Run == &InterpretPortable && AProgram.FrameSlots > TScalarLanes::TFrame::LocalSlots) {
    AProgram.Run = &InterpretPortableOnHeap;
    AProgram.Context = &AProgram;
  }
}

// One point through the interpreter, whose frame is its own array.
double InterpretPortable(const void* ACode, double AX, double AY, double AZ) {
  return Execute<TScalarLanes>(static_cast<const TPortableInsn*>(ACode), static_cast<double*>(nullptr), AX, AY, AZ);
}

// A frame too large for the interpreter's own array: on the heap.
double InterpretPortableOnHeap(const void* AProgram, double AX, double AY, double AZ) {
  const auto& program = *static_cast<const TPortableProgram*>(AProgram);
  std::unique_ptr<double[]> frame(new double[program.FrameSlots]);
  return Execute<TScalarLanes>(program.Code.data(), frame.get(), AX, AY, AZ);
}

namespace {

// -- Fused forms ---------------------------------------------------------------------
// A program of one operation on x, y, z and constants, or of one and then
// another with a constant (x*2+1), costs a call and a few dispatches in the
// interpreter, as much as the operations themselves: such a program runs as
// one function that computes the same operations in the same order, so the
// results are the interpreter's. There is a function for each operation,
// shape and variable, so that a point reads nothing but its constants, from
// the code it is called with.
using TFusedOperations = std::tuple<TAdd, TSub, TMul, TDiv>;
// The first operation's operands: a variable and the constant, the constant
// and a variable, or two variables (x, y or z each, by slot).
struct TFusedFirst {
  TPortableShape Shape;
  std::uint32_t A, B;  // the slots it reads (the constant's is unused)
};
constexpr TFusedFirst FusedFirsts[] = {
    {shRK, 0, 0}, {shRK, 1, 0}, {shRK, 2, 0}, {shKR, 0, 0}, {shKR, 0, 1}, {shKR, 0, 2},
    {shRR, 0, 0}, {shRR, 0, 1}, {shRR, 0, 2}, {shRR, 1, 0}, {shRR, 1, 1}, {shRR, 1, 2},
    {shRR, 2, 0}, {shRR, 2, 1}, {shRR, 2, 2}};
constexpr TPortableShape FusedSecondShapes[] = {shAccK, shKAcc};
constexpr std::size_t FusedOperationCount = std::tuple_size_v<TFusedOperations>;
constexpr std::size_t FusedSecondCount = 1 + FusedOperationCount * std::size(FusedSecondShapes);  // 0: none

// An operand of the first operation: x, y or z by its slot, or the constant.
template <TKind AKind, std::uint32_t ASlot>
[[gnu::always_inline]] inline double FusedOperand(const TPortableInsn& AInsn, double AX, double AY, double AZ) {
  if constexpr (AKind == kK) return AInsn.Imm.K;
  else if constexpr (ASlot == 0) return AX;
  else if constexpr (ASlot == 1) return AY;
  else return AZ;
}

template <class TOp1, TFusedFirst AFirst, class TOp2, TPortableShape AShape2>
double RunFused(const void* ACode, double AX, double AY, double AZ) {
  const auto* code = static_cast<const TPortableInsn*>(ACode);
  double acc = TOp1::Do(FusedOperand<LeftOf[AFirst.Shape], AFirst.A>(code[0], AX, AY, AZ),
                        FusedOperand<RightOf[AFirst.Shape], AFirst.B>(code[0], AX, AY, AZ));
  if constexpr (!std::is_void_v<TOp2>) {
    if constexpr (AShape2 == shAccK) acc = TOp2::Do(acc, code[1].Imm.K);
    else acc = TOp2::Do(code[1].Imm.K, acc);
  }
  return acc;
}

// The fused form of index AIndex: first operation, its operands, then the
// second operation and its shape (0: none).
template <std::size_t AIndex>
constexpr TPortableRun FusedRunAt() {
  constexpr std::size_t first = AIndex / (std::size(FusedFirsts) * FusedSecondCount);
  constexpr TFusedFirst operands = FusedFirsts[AIndex / FusedSecondCount % std::size(FusedFirsts)];
  constexpr std::size_t second = AIndex % FusedSecondCount;
  using TOp1 = std::tuple_element_t<first, TFusedOperations>;
  if constexpr (second == 0) {
    return &RunFused<TOp1, operands, void, shAccK>;
  } else {
    using TOp2 = std::tuple_element_t<(second - 1) / std::size(FusedSecondShapes), TFusedOperations>;
    return &RunFused<TOp1, operands, TOp2, FusedSecondShapes[(second - 1) % std::size(FusedSecondShapes)]>;
  }
}

template <std::size_t... I>
constexpr std::array<TPortableRun, sizeof...(I)> FusedRuns(std::index_sequence<I...>) {
  return {FusedRunAt<I>()...};
}

// The operation (AOperation) and shape of an arithmetic instruction AOp;
// false for the others.
bool FusedArithmetic(std::uint16_t AOp, std::size_t& AOperation, TPortableShape& AShape) {
  if (AOp > poDivVR) return false;  // Add, Sub, Mul, Div come first, in this order
  AOperation = static_cast<std::size_t>(AOp - poAddAccR) / shCount;
  AShape = static_cast<TPortableShape>((AOp - poAddAccR) % shCount);
  return true;
}

// The index in FusedFirsts of the first instruction's operands, or -1.
int FusedFirstIndex(const TPortableInsn& AInsn, TPortableShape AShape) {
  const bool slotA = AShape != shKR, slotB = AShape != shRK;
  for (std::size_t i = 0; i < std::size(FusedFirsts); ++i)
    if (FusedFirsts[i].Shape == AShape && (!slotA || FusedFirsts[i].A == AInsn.A) &&
        (!slotB || FusedFirsts[i].B == AInsn.B))
      return static_cast<int>(i);
  return -1;  // another shape, or a slot other than x, y and z: the fused form has no frame
}

}  // namespace

TPortableRun PortableRunOf(const TPortableProgram& AProgram) {
  static constexpr auto fused =
      FusedRuns(std::make_index_sequence<FusedOperationCount * std::size(FusedFirsts) * FusedSecondCount>());
  const std::vector<TPortableInsn>& code = AProgram.Code;
  if (code.size() < 2 || code.size() > 3 || code.back().Op != poReturn) return &InterpretPortable;
  std::size_t first = 0, second = 0;
  TPortableShape shape1, shape2;
  if (!FusedArithmetic(code[0].Op, first, shape1)) return &InterpretPortable;
  const int operands = FusedFirstIndex(code[0], shape1);
  if (operands < 0) return &InterpretPortable;
  std::size_t secondIndex = 0;
  if (code.size() == 3) {
    if (!FusedArithmetic(code[1].Op, second, shape2) || (shape2 != shAccK && shape2 != shKAcc))
      return &InterpretPortable;
    secondIndex = 1 + second * std::size(FusedSecondShapes) + (shape2 == shKAcc ? 1 : 0);
  }
  return fused[(first * std::size(FusedFirsts) + static_cast<std::size_t>(operands)) * FusedSecondCount + secondIndex];
}

// Whole blocks straight from the caller's columns; the others through
// TColumnBlocks' buffers.
void RunPortableBatch(const TPortableProgram& AProgram, std::span<const TCellColumn> AColumns, std::size_t AStart,
                      double* AResults, std::size_t ACount) {
  if (ACount == 0) return;
  const std::size_t slots = AProgram.FrameSlots;
  // The temporaries' blocks and the accumulator's.
  std::unique_ptr<double[]> storage(new double[(slots + 1) * Block]);
  std::unique_ptr<double*[]> blocks(new double*[slots]);
  TColumnBlocks columns(AProgram.Slots, AColumns, ACount, Block);
  for (std::size_t start = 0; start < ACount; start += Block) {
    const std::size_t count = std::min(Block, ACount - start);
    for (std::size_t s = TPortableProgram::ArgumentSlots; s < slots; ++s) blocks[s] = storage.get() + s * Block;
    const double* const* rows = columns.Blocks(AStart + start, count, Block);
    // Read one by one (relaxed atomic loads are never merged): Blocks has
    // just stored them one by one, and one wider load of two would wait for
    // both stores to leave the store buffer.
    for (std::size_t a = 0; a < TPortableProgram::ArgumentSlots; ++a)
      blocks[a] = const_cast<double*>(__atomic_load_n(&rows[a], __ATOMIC_RELAXED));  // read only
    const double* results =
        Execute<TBlockLanes>(AProgram.Code.data(), blocks.get(), storage.get() + slots * Block, rows + 3);
    std::copy(results, results + count, AResults + start);
  }
}

// -- Listing -------------------------------------------------------------------------

std::string PortableListing(const TPortableProgram& AProgram) {
  static const char* const names[] = {
#define QUILL_PORTABLE_NAME2(Op, Shape) #Op " " #Shape,
      QUILL_PORTABLE_BINARIES(QUILL_PORTABLE_NAME2) QUILL_PORTABLE_UNARIES(QUILL_PORTABLE_NAME2)
#undef QUILL_PORTABLE_NAME2
#define QUILL_PORTABLE_NAME1(Name) #Name,
      QUILL_PORTABLE_OTHERS(QUILL_PORTABLE_NAME1)
#undef QUILL_PORTABLE_NAME1
#define QUILL_PORTABLE_NAME3(Op2, Op1, Shape) #Op2 " Acc," #Op1 " " #Shape,
      QUILL_PORTABLE_INTO(QUILL_PORTABLE_NAME3)
#undef QUILL_PORTABLE_NAME3
#define QUILL_PORTABLE_NAME4(Op1, Shape1, Op2, Shape2) #Op1 " " #Shape1 "," #Op2 " " #Shape2,
      QUILL_PORTABLE_THEN(QUILL_PORTABLE_NAME4)
#undef QUILL_PORTABLE_NAME4
#define QUILL_PORTABLE_NAME1(Op2) #Op2 " Acc,LibraryR",
      QUILL_PORTABLE_INTO_LIBRARY(QUILL_PORTABLE_NAME1)
#undef QUILL_PORTABLE_NAME1
#define QUILL_PORTABLE_NAME4(Op3, Op1, Op2, Shape2) #Op3 " Acc," #Op1 " RR," #Op2 " " #Shape2,
      QUILL_PORTABLE_INTO_THEN(QUILL_PORTABLE_NAME4)
#undef QUILL_PORTABLE_NAME4
#define QUILL_PORTABLE_NAME4(Unary, Op2, Op1, Shape) #Unary " Acc," #Op2 " Acc," #Op1 " " #Shape,
      QUILL_PORTABLE_UNARY_INTO(QUILL_PORTABLE_NAME4)
#undef QUILL_PORTABLE_NAME4
#define QUILL_PORTABLE_NAME5(Op2, Op1, Shape1, Op3, Shape3) #Op2 " " #Op1 " " #Shape1 "," #Op3 " " #Shape3,
      QUILL_PORTABLE_SHIFTED(QUILL_PORTABLE_NAME5)
#undef QUILL_PORTABLE_NAME5
  };
  static_assert(std::size(names) == poCount, "one name per instruction");
  // The instructions whose immediate is a constant; the others hold an address.
  auto hasConstant = [](std::uint16_t AOp) {
    if (AOp == poLoadK || AOp == poCopyK || AOp == poOperand || AOp >= poAddAddRKAddRK) return true;
    if (AOp >= poAddAccRAddAccK && AOp < poAddAccLibraryR) return true;  // Op1 Shape1,Op2 K
    if (AOp >= poNegAccAddAccAddRR) return (AOp - poNegAccAddAccAddRR) / 3 % 3 != 0;  // Unary Acc,Op2 Acc,Op1 RK, KR
    if (AOp >= poAddAccAddRRAddAccK) return true;                          // Op3 Acc,Op1 RR,Op2 K
    if (AOp >= poAddAccAddRR && AOp < poAddAccRAddAccK) return (AOp - poAddAccAddRR) % 3 != 0;  // RK, KR
    if (AOp >= poNegAcc) return false;
    const int shape = (AOp - poAddAccR) % shCount;
    return shape == shAccK || shape == shKAcc || shape == shRK || shape == shKR;
  };
  std::string listing;
  char line[160];
  for (const TPortableInsn& insn : AProgram.Code) {
    int length = std::snprintf(line, sizeof line, "%-22s spill=%u a=%u b=%u", names[insn.Op], insn.Spill, insn.A, insn.B);
    if (insn.Op == poCall)  // its Host is the program's own storage
      std::snprintf(line + length, sizeof line - static_cast<std::size_t>(length), "\n");
    else if (hasConstant(insn.Op))
      std::snprintf(line + length, sizeof line - static_cast<std::size_t>(length), " k=%.17g\n", insn.Imm.K);
    else
      std::snprintf(line + length, sizeof line - static_cast<std::size_t>(length), " imm=%p\n",
                    reinterpret_cast<const void*>(insn.Imm.Cell));
    listing += line;
  }
  return listing;
}

}  // namespace quill
