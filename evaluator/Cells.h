// The cells of x, y and z, shared by every evaluator of the process: formulas
// read them, Evaluate writes them, and the native writers recognise them.
#pragma once

namespace quill {

extern double _x, _y, _z;

}  // namespace quill
