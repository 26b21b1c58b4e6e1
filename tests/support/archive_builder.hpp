// Archives built by the tests, entry by entry, with libarchive: zip archives (stored or deflated)
// and xz-compressed tar archives, with a Unix mode (a link, an executable) when asked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::test {

struct ZipEntry {
  std::string name;
  std::string data;
  // The Unix mode in the entry's external attributes (file type bits included), when set. A link
  // (S_IFLNK) has its target as `data`.
  std::optional<std::uint32_t> unix_mode;
  // Bytes of a file on disk instead of `data` (large files are not held in memory).
  std::optional<std::filesystem::path> source;
};

// Writes a zip archive of `entries`, in order (names ending in "/" are folder entries), stored
// without compression when `store`, else deflated. Throws on failure.
void write_zip(const std::filesystem::path& archive, const std::vector<ZipEntry>& entries, bool store = false);

// The whole archive as bytes.
std::string zip_bytes(const std::vector<ZipEntry>& entries);

// Writes an xz-compressed tar archive of `entries`, in order (names ending in "/" are folders;
// entries without a mode are files of mode 0644). Throws on failure.
void write_tar_xz(const std::filesystem::path& archive, const std::vector<ZipEntry>& entries);
std::string tar_xz_bytes(const std::vector<ZipEntry>& entries);

// The SHA-256 of `bytes`, or of the file at `path`, as lower-case hex.
std::string sha256_hex(std::string_view bytes);
std::string sha256_of_file(const std::filesystem::path& path);

}  // namespace veltrane::test
