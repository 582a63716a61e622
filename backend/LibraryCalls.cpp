// The library column of the built-in table, expanded.
#include "backend/LibraryCalls.h"

#include <cmath>
#include <cstddef>
#include <iterator>

#include "symbols/Builtins.h"

namespace quill {

// The names of the library column; `none` stands for no function.
namespace library {
using namespace std;
constexpr std::nullptr_t none = nullptr;
// The extended level's "!": 1 where the value is 0, else 0 (NaN is true, as in C++).
double LogicalNot(double AValue) { return AValue == 0.0 ? 1.0 : 0.0; }
}  // namespace library

// In the order of the built-in table's rows.
static const TLibraryCall Calls[] = {
#define QUILL_LIBRARY_ROW(Id, Name, Code, Arity, X87, Library, Reciprocal) \
  {fn##Id, static_cast<TLibraryFunction>(library::Library), #Library, Reciprocal},
    QUILL_BUILTINS(QUILL_LIBRARY_ROW)
};
static_assert(std::size(Calls) == BuiltinCount, "one row per built-in, in the table's order");
static const TLibraryCall ExtendedCalls[] = {
    QUILL_EXTENDED_BUILTINS(QUILL_LIBRARY_ROW)
#undef QUILL_LIBRARY_ROW
};
static_assert(std::size(ExtendedCalls) == ExtendedBuiltinCount, "one row per extended built-in, in the table's order");

const TLibraryCall* FindLibraryCall(std::int32_t AOpcode) noexcept {
  const TBuiltin* builtin = FindBuiltin(AOpcode);
  if (!builtin) return nullptr;
  const TLibraryCall& call =
      IsExtendedBuiltin(AOpcode) ? ExtendedCalls[builtin - ExtendedBuiltins] : Calls[builtin - Builtins];
  return call.Function ? &call : nullptr;
}

}  // namespace quill
