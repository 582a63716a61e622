// The index error shared by every instantiation of the list template.
#include "rtl/List.h"

namespace quill {

void ListIndexError(int AIndex) {
  throw EListError(Format("List index out of bounds (%d)", {AIndex}));
}

}  // namespace quill
