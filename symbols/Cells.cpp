// The cells of x, y and z.
#include "symbols/Cells.h"

namespace quill {

#if QUILL_THREAD_CELLS
thread_local constinit double _x QUILL_INITIAL_EXEC = 0.0;
thread_local constinit double _y QUILL_INITIAL_EXEC = 0.0;
thread_local constinit double _z QUILL_INITIAL_EXEC = 0.0;
#else
double _x = 0.0;
double _y = 0.0;
double _z = 0.0;
#endif

}  // namespace quill
