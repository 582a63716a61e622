// The thunk of a host callable: called as a plain function of doubles, it
// hands its closure to the invoker with every argument where the caller put
// it, in registers and, past the eighth, on the stack.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "backend/Thunk.h"
#include "quill/HostFunctions.h"

namespace quill {
namespace {

struct TRecorder {
  std::vector<double> Args;
};

double Record(TRecorder* ARecorder, double A, double B) {
  ARecorder->Args = {A, B};
  return A - B;
}

template <class TFunction>
TFunction* EntryAs(const void* AEntry) {
  return reinterpret_cast<TFunction*>(const_cast<void*>(AEntry));
}

// Both thunks stay alive to the end: under qemu-user a thunk written where
// another was released might run as the old code.
TEST(Thunk, HandsTheClosureAndTheArgumentsToTheInvoker) {
  TRecorder recorder;
  TCodeBlock thunk;
  WriteThunk(thunk, &recorder, reinterpret_cast<const void*>(&Record));
  ASSERT_TRUE(thunk);
  EXPECT_EQ(EntryAs<double(double, double)>(thunk.Entry())(1.5, 0.25), 1.25);
  EXPECT_EQ(recorder.Args, (std::vector<double>{1.5, 0.25}));

  // A capturing callable of ten arguments, through the closure the evaluator
  // makes for AddFunc: two arguments come on the stack.
  std::vector<double> seen;
  auto callable = [&seen](double A, double B, double C, double D, double E, double F, double G, double H, double I,
                          double J) {
    seen = {A, B, C, D, E, F, G, H, I, J};
    return A * J;
  };
  TClosureOf<decltype(callable), 10> closure(callable);
  ASSERT_NE(closure.Entry(), nullptr) << "this target writes thunks";
  using TTen = double(double, double, double, double, double, double, double, double, double, double);
  EXPECT_EQ(EntryAs<TTen>(closure.Entry())(1, 2, 3, 4, 5, 6, 7, 8, 9, 10), 10);
  EXPECT_EQ(seen, (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

}  // namespace
}  // namespace quill
