// The libFuzzer entry of one target, chosen when it is built:
//   clang++ -fsanitize=fuzzer,address,undefined -DQUILL_FUZZ_TARGET=FuzzFormula ...
// (fuzz/fuzz.sh builds and runs all of them).
#include "fuzz/FuzzTargets.h"

#ifndef QUILL_FUZZ_TARGET
#error "define QUILL_FUZZ_TARGET as one of the functions of FuzzTargets.h"
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  quill::fuzz::QUILL_FUZZ_TARGET(AData, ASize);
  return 0;
}
