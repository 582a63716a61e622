// Looking into texts that the library writes: listings, SVG, messages.
#pragma once

#include <cstddef>
#include <string>

namespace quill::testing {

// The occurrences of APart in AText, overlapping ones each counted.
inline int Count(const std::string& AText, const std::string& APart) {
  int count = 0;
  for (std::size_t at = AText.find(APart); at != std::string::npos; at = AText.find(APart, at + 1)) ++count;
  return count;
}

}  // namespace quill::testing
