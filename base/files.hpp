// Reading a file whole (the one way the program reads a small file it does not parse as it goes),
// and a path as text.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

#include "base/process.hpp"

namespace veltrane::base {

// The path as UTF-8 text, invalid sequences replaced: for messages and documents.
std::string path_text(const std::filesystem::path& path);

// Whether a folder is at `path` (following links); false on any error.
bool is_existing_dir(const std::filesystem::path& path);

// The file's bytes, at most `limit` of them (the rest is not read), or the system's error.
std::expected<std::string, std::error_code> read_whole_file(
    const std::filesystem::path& path, std::size_t limit = std::numeric_limits<std::size_t>::max());

// The bytes of a file that another program may have put in place (a secret, a token, anything
// read to be sent on): opened without following a link, read only when it is a regular file of at
// most `limit` bytes. Errors (the reason, to follow "could not read {file}: "): "it is a link",
// "it is not a regular file", "it is larger than {limit} bytes", or the system's error text.
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit);

// Takes an exclusive `flock` on `path` (created 0600 when missing, never through a link) and
// answers the close-on-exec descriptor that holds it: the lock lasts until the descriptor closes,
// and the kernel drops it when the process dies. With `wait` false a lock that another open file
// holds fails at once with `std::errc::resource_unavailable_try_again`; with `wait` true the call
// waits for it. The file is never deleted here (deleting it would let two holders lock two files).
std::expected<UniqueFd, std::error_code> lock_file(const std::filesystem::path& path, bool wait);

}  // namespace veltrane::base
