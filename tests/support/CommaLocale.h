// A locale with a decimal comma, for tests of locale independence.
#pragma once

#include <string>

namespace quill::testing {

// Sets de_DE.UTF-8 for the C library and as the C++ global locale, built from
// the system's locale sources into a temporary folder when it is not
// installed; the classic locale comes back however the test ends. Active()
// tells whether a locale with a decimal comma could be set.
class TCommaLocale {
public:
  TCommaLocale();
  ~TCommaLocale();
  TCommaLocale(const TCommaLocale&) = delete;
  TCommaLocale& operator=(const TCommaLocale&) = delete;
  bool Active() const { return FActive; }

private:
  std::string FFolder;
  bool FActive = false;
};

}  // namespace quill::testing
