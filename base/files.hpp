// Reading a file whole (the one way the program reads a small file it does not parse as it goes),
// and a path as text.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

namespace veltrane::base {

// The path as UTF-8 text, invalid sequences replaced: for messages and documents.
std::string path_text(const std::filesystem::path& path);

// The file's bytes, at most `limit` of them (the rest is not read), or the system's error.
std::expected<std::string, std::error_code> read_whole_file(
    const std::filesystem::path& path, std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace veltrane::base
