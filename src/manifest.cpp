/*
 * Builds the log sentence that names the storage roots seen on this computer.
 */
#include "src/manifest.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace veltrane::helper {

// For ["A", "B"] this gives "storage roots seen: A, B".
std::string describe_seen_roots(const std::vector<std::string>& root_names) {
  if (root_names.empty()) return "no storage roots seen";
  return fmt::format("storage roots seen: {}", fmt::join(root_names, ", "));
}

}  // namespace veltrane::helper
