// What the code arena knows of a processor that has no folder of its own: no
// instruction to ask with, no unwind information. The portable model needs
// no code memory.
#include "rtl/ExecutableMemory.h"

namespace quill {

const TProcessorFacts ProcessorFacts = {0x00, nullptr, nullptr};

}  // namespace quill
