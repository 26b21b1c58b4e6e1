/*
 * Splits the held environment's PATH on ':', appends the name to each absolute entry, and returns
 * every candidate that exists, in PATH order; the process-wide locator reads the process
 * environment.
 */
#include "platform/program_locator.hpp"

#include <filesystem>
#include <system_error>

namespace veltrane::platform {

std::vector<std::string> SystemProgramLocator::locate(std::string_view name) const {
  std::vector<std::string> found;
  if (name.empty() || name.find('/') != std::string_view::npos) return found;
  const std::string path = environment_.get("PATH").value_or("");
  std::size_t start = 0;
  // `<=` lets a last, empty entry be visited; after it, start passes the size and the loop ends.
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view entry = std::string_view(path).substr(start, end - start);
    start = end + 1;
    if (!entry.starts_with('/')) continue;
    std::string candidate(entry);
    if (!candidate.ends_with('/')) candidate += '/';
    candidate += name;
    std::error_code error;
    // A check that errors only skips the entry.
    if (std::filesystem::exists(candidate, error)) found.push_back(std::move(candidate));
  }
  return found;
}

const ProgramLocator& system_program_locator() {
  static const SystemProgramLocator locator(process_environment());
  return locator;
}

}  // namespace veltrane::platform
