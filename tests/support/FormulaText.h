// Building long formula texts in tests.
#pragma once

#include <cstddef>
#include <string>

namespace quill::testing {

// AText ACount times over.
inline std::string Repeat(const std::string& AText, int ACount) {
  std::string result;
  result.reserve(AText.size() * static_cast<std::size_t>(ACount));
  for (int i = 0; i < ACount; ++i) result += AText;
  return result;
}

// ACore inside ADepth prefixes and suffixes: Nested("(", "1", ")", 2) is "((1))".
inline std::string Nested(const std::string& APrefix, const std::string& ACore, const std::string& ASuffix,
                          int ADepth) {
  return Repeat(APrefix, ADepth) + ACore + Repeat(ASuffix, ADepth);
}

}  // namespace quill::testing
