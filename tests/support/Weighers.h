// Host functions whose value tells the positions of their arguments apart:
// formula argument i counts i + 1 times, so a call that passes the arguments
// in another order, or loses one, gives another sum. The tests choose
// arguments whose weighted sums are exact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quill/QuillEvaluator.h"

namespace quill::testing {

// The sum of (i + 1) * AArgs[i].
inline double WeightedSum(const std::vector<double>& AArgs) {
  double sum = 0;
  for (std::size_t i = 0; i < AArgs.size(); ++i) sum += static_cast<double>(i + 1) * AArgs[i];
  return sum;
}

template <std::size_t... I>
auto MakeWeigher(std::index_sequence<I...>) {
  return [](TDoubleAt<I>... AArgs) { return (0.0 + ... + (static_cast<double>(I + 1) * AArgs)); };
}

// A callable of N doubles for AddFunc: their weighted sum.
template <std::size_t N>
auto Weigher() {
  return MakeWeigher(std::make_index_sequence<N>());
}

// The weighted sum as a raw host function of the target's own convention.
// On i386 the first parameter lies at the lowest address, where the last
// formula argument is.
template <class TIndexes>
struct TRawWeigher;
template <std::size_t... I>
struct TRawWeigher<std::index_sequence<I...>> {
  static constexpr std::size_t N = sizeof...(I);
#if defined(__i386__)
  static double __attribute__((stdcall, force_align_arg_pointer)) Call(TDoubleAt<I>... AArgs) {
    return (0.0 + ... + (static_cast<double>(N - I) * AArgs));
  }
#else
  static double Call(TDoubleAt<I>... AArgs) { return (0.0 + ... + (static_cast<double>(I + 1) * AArgs)); }
#endif
};

// Registers the raw weigher of N arguments under AName.
template <std::size_t N>
void AddRawWeigher(TQuillEvaluator& AEvaluator, const std::string& AName) {
  AEvaluator.AddFunc(AName, reinterpret_cast<void*>(&TRawWeigher<std::make_index_sequence<N>>::Call),
                     static_cast<std::uint8_t>(N));
}

}  // namespace quill::testing
