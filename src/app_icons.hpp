// The icons of the app list: each program's icon is extracted once, stored in the `icons` folder
// of the helper home as a PNG named by the hash of its bytes, and remembered by a marker file
// named by the program's path and modification time, so that a later list costs one small file
// read per app.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::helper {

// The bytes of the PNG with icon id `id` in the `icons` folder of `home`; none when `id` is not an
// icon id (the disk is then not touched) or the file cannot be read. Takes no lock: icon files only
// ever appear whole, through a rename.
std::optional<std::string> read_app_icon(const std::filesystem::path& home, std::string_view id);

}  // namespace veltrane::helper
