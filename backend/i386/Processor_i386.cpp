// What the code arena needs to know of i386. Host functions must not throw
// there: routines have no unwind information.
#include <cstring>

#include "rtl/ExecutableMemory.h"

namespace quill {

static void WriteReturnOf(std::uint8_t* ATo, std::uint8_t AValue) {
  const std::uint8_t code[] = {0xB8, AValue, 0, 0, 0,  // mov  eax, value
                               0xC3};                  // ret
  std::memcpy(ATo, code, sizeof code);
}

const TProcessorFacts ProcessorFacts = {0xCC /* int3 */, &WriteReturnOf, nullptr};

}  // namespace quill
