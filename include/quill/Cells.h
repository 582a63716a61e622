// The cells of x, y and z: formulas read them, Evaluate writes them, and the
// writers recognise them.
//
// On x86-64 and AArch64 every thread has its own three cells (initial-exec
// TLS): every evaluator of one thread shares that thread's cells, and
// evaluations on different threads do not meet. Initial-exec TLS lies at an
// offset from the thread pointer (FS, TPIDR_EL0) that is fixed when the
// library is loaded and is the same on every thread, so a routine reads the
// cells of whichever thread runs it at that offset; a library loaded with
// dlopen gets its few bytes from glibc's reserve of static TLS.
//
// Elsewhere the three cells are shared by the whole process (on i386 the
// routine's bytes address them absolutely): evaluations of x, y and z on
// several threads at once interfere there.
#pragma once

#include "quill/Targets.h"

// Per thread where the native model runs: its routines, and the x87 model's
// on x86-64, read the cells at an offset from the thread pointer.
#define QUILL_THREAD_CELLS QUILL_HAS_NATIVE

namespace quill {

// Thread-local data of the library at a fixed offset from the thread pointer.
#define QUILL_INITIAL_EXEC [[gnu::tls_model("initial-exec")]]

#if QUILL_THREAD_CELLS
extern thread_local constinit double _x QUILL_INITIAL_EXEC, _y QUILL_INITIAL_EXEC, _z QUILL_INITIAL_EXEC;
#else
extern double _x, _y, _z;
#endif

}  // namespace quill
