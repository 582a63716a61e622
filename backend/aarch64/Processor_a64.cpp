// What the code arena needs to know of AArch64.
#include <cstring>

#include "backend/Unwind.h"
#include "rtl/ExecutableMemory.h"

namespace quill {

static void WriteReturnOf(std::uint8_t* ATo, std::uint8_t AValue) {
  const std::uint32_t code[] = {0x52800000u | std::uint32_t{AValue} << 5,  // movz w0, #value
                                0xD65F03C0u};                              // ret
  std::memcpy(ATo, code, sizeof code);
}

static void WriteUnwindInfo(std::uint8_t* ATo, const std::uint8_t* AStart, std::size_t ASize) {
  constexpr std::uint8_t X29 = 29, X30 = 30;  // the frame pointer and the link register
  WriteFrameRecordUnwind(ATo, AStart, ASize, X29, X30);
}

// All-zero words are udf #0.
const TProcessorFacts ProcessorFacts = {0x00, &WriteReturnOf, &WriteUnwindInfo};

}  // namespace quill
