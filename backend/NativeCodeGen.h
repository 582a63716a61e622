// The native code model (x86-64): the command list compiled the way a compiler
// would write it, with SSE2 scalar arithmetic and the C library's functions.
#pragma once

#include "backend/Code.h"
#include "frontend/CommandList.h"

namespace quill {

#if defined(__x86_64__)
// Writes a routine double f() for a checked command list.
void WriteNativeRoutine(const TCommandList& ACommands, TCode& ACode);
#endif

}  // namespace quill
