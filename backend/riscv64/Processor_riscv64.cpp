// What the code arena needs to know of riscv64, where it holds no routine of
// the library's own (the portable model needs none) but runs what a host or
// a test writes there.
#include <cstring>

#include "rtl/ExecutableMemory.h"

namespace quill {

static void WriteReturnOf(std::uint8_t* ATo, std::uint8_t AValue) {
  const std::uint32_t code[] = {std::uint32_t{AValue} << 20 | 10u << 7 | 0x13u,  // li   a0, value
                                0x00008067u};                                    // ret
  std::memcpy(ATo, code, sizeof code);
}

// All-zero words are an illegal instruction.
const TProcessorFacts ProcessorFacts = {0x00, &WriteReturnOf, nullptr};

}  // namespace quill
