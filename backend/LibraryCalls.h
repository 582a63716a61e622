// The C library functions behind the transcendental built-ins, as the native
// model calls them: the library column of the built-in table.
#pragma once

#include <cstdint>

namespace quill {

using TLibraryFunction = double (*)(double);

// The C library function of a built-in, its name (also its name in the vector
// math library: _ZGVdN4v_sin, _ZGVbN2v_sin), and whether the built-in is the
// reciprocal of it.
struct TLibraryCall {
  std::int32_t Opcode;
  TLibraryFunction Function;
  const char* Name;
  bool Reciprocal;
};

// The row of a built-in computed by a library call, or null (computed in line).
const TLibraryCall* FindLibraryCall(std::int32_t AOpcode) noexcept;

}  // namespace quill
