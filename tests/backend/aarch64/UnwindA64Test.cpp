// Unwinding through a routine in the code arena on AArch64: a routine that
// keeps a frame record (stp x29, x30 / mov x29, sp) and calls C++ lets a C++
// exception through to its caller, and a walk of the stack from inside the
// call passes through it to the frames above.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

#include "backend/aarch64/Assembler_a64.h"
#include "rtl/ExecutableMemory.h"
#include "rtl/Stack.h"

namespace quill::a64 {
namespace {

// double routine(void* AArgument, double (*AFunction)(void*)): calls
// AFunction(AArgument) from a frame as the native routines keep it, with
// stack below the frame record, so that SP and the CFA part.
using TRoutine = double(void*, double (*)(void*));

const TCodeBlock& Routine() {
  static TCodeBlock block;  // written once: under qemu-user new code must not replace released code
  if (!block) {
    TCode code;
    TAssembler a(code);
    a.Stp(x29, x30, PreIndex(sp, -16));
    a.Mov(x29, sp);
    a.Sub(sp, sp, 32);
    a.Str(xzr, Ptr(sp));
    a.Blr(x1);
    a.Mov(sp, x29);
    a.Ldp(x29, x30, PostIndex(sp, 16));
    a.Ret();
    a.Finish();
    block.Assign(code.Buffer(), static_cast<std::size_t>(code.Size()));
  }
  return block;
}

double CallRoutine(void* AArgument, double (*AFunction)(void*)) {
  return reinterpret_cast<TRoutine*>(const_cast<std::uint8_t*>(Routine().Entry()))(AArgument, AFunction);
}

double Returns(void*) { return 2.5; }

double Throws(void*) { throw std::runtime_error("from the host"); }

TEST(UnwindA64, ExceptionsPassThroughTheRoutine) {
  EXPECT_EQ(CallRoutine(nullptr, &Returns), 2.5);
  try {
    CallRoutine(nullptr, &Throws);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "from the host");
  }
  EXPECT_EQ(CallRoutine(nullptr, &Returns), 2.5);  // and the routine runs again
}

// What the callee sees of the stack: whether it returns into the routine,
// and whether a frame below this test's returns into code that is not on
// the stack at all (the walk must pass through the routine to answer no).
struct TProbe {
  std::uintptr_t Above;
  bool IntoRoutine = false;
  bool IntoOther = true;
};

double Probe(void* AProbe) {
  auto& probe = *static_cast<TProbe*>(AProbe);
  const auto begin = reinterpret_cast<std::uintptr_t>(Routine().Entry());
  probe.IntoRoutine = StackReturnsInto(begin, begin + Routine().Size(), probe.Above);
  probe.IntoOther = StackReturnsInto(1, 2, probe.Above);
  return 0;
}

TEST(UnwindA64, TheStackWalkPassesThroughTheRoutine) {
  TProbe probe;
  probe.Above = StackPointer();
  CallRoutine(&probe, &Probe);
  EXPECT_TRUE(probe.IntoRoutine);
  EXPECT_FALSE(probe.IntoOther);
}

}  // namespace
}  // namespace quill::a64
