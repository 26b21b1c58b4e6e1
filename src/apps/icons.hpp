// The icons of the app list: each program's icon is extracted once, stored in the `icons` folder
// of the helper home as a PNG named by the hash of its bytes, and remembered by a marker file
// named by the program's path and modification time, so that a later list costs one small file
// read per app. Nothing here ever removes an icon or a marker.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/icon_extractor.hpp"
#include "src/apps/apps.hpp"

namespace veltrane::helper {

// The largest PNG kept, in bytes.
inline constexpr std::size_t kMostIconBytes = 65'536;

// The bytes of the PNG with icon id `id` in the `icons` folder of `home`; none when `id` is not an
// icon id (the disk is then not touched) or the file cannot be read. Takes no lock: icon files only
// ever appear whole, through a rename.
std::optional<std::string> read_app_icon(const std::filesystem::path& home, std::string_view id);

// Sets the `icon` of every app from its marker, first extracting, in one run of `extractor`, the
// icons of the programs that have no marker yet. Under a process-wide lock held for the whole
// refresh (other refreshes wait); never fails. A run that fails, or outlasts `extractor.limit`,
// writes no marker, so its programs are tried again next time. A program whose path holds a line
// break gets no icon: it would break the extractor's line pairs apart.
void refresh_app_icons(const std::filesystem::path& home, std::vector<App>& apps,
                       const platform::IconExtractor& extractor = platform::system_icon_extractor());

// The first 16 bytes of the SHA-256 of `bytes` as 32 lower-case hexadecimal characters.
std::string icon_hash(std::string_view bytes);

// Exactly 32 characters, each 0-9 or a-f.
bool is_icon_id(std::string_view text);

// Writes `bytes` to `target` through a fresh temporary file beside it and a rename; false on failure (the
// temporary file is then removed).
bool write_icon_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace veltrane::helper
