// What the code arena needs to know of x86-64.
#include <cstring>

#include "backend/Unwind.h"
#include "rtl/ExecutableMemory.h"

namespace quill {

static void WriteReturnOf(std::uint8_t* ATo, std::uint8_t AValue) {
  const std::uint8_t code[] = {0xB8, AValue, 0, 0, 0,  // mov  eax, value
                               0xC3};                  // ret
  std::memcpy(ATo, code, sizeof code);
}

static void WriteUnwindInfo(std::uint8_t* ATo, const std::uint8_t* AStart, std::size_t ASize) {
  constexpr std::uint8_t Rbp = 6, ReturnAddress = 16;  // DWARF numbers
  WriteFrameRecordUnwind(ATo, AStart, ASize, Rbp, ReturnAddress);
}

const TProcessorFacts ProcessorFacts = {0xCC /* int3 */, &WriteReturnOf, &WriteUnwindInfo};

}  // namespace quill
