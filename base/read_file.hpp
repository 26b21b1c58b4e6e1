// Reading a whole file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace veltrane::base {

// The file's bytes, or nothing when it cannot be opened or read (missing, a folder, no access).
// Blocks the caller.
std::optional<std::string> read_file(const std::filesystem::path& file);

}  // namespace veltrane::base
