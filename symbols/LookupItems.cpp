// Construction of the lookup entries.
#include "symbols/LookupItems.h"

#include "quill/Messages.h"
#include "quill/Exceptions.h"

namespace quill {

// The count is tested before anything is set, so a refused entry is never made.
static std::uint8_t CheckedParamCount(std::uint8_t AParamCount) {
  if (AParamCount > TIntFunction::MaxParamCount) throw Exception(ErrTooManyParams);
  return AParamCount;
}

TIntFunction::TIntFunction(const std::string& AName, std::int32_t ACode, std::uint8_t AParamCount)
    : TAbstractFunction(AName, CheckedParamCount(AParamCount)), Code(ACode) {}

}  // namespace quill
