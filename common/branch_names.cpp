/*
 * Tests the name byte by byte against a fixed ASCII set, so any byte outside ASCII counts as
 * invalid.
 */
#include "common/branch_names.hpp"

#include <algorithm>

namespace veltrane::common {

bool has_invalid_branch_char(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' || c == '_';
    return !allowed;
  });
}

}  // namespace veltrane::common
