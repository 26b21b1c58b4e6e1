// Unpacking a zip archive (downloaded runtimes and servers) into a folder, over libzip.
//
// Entry names are outside input and are read by the Windows rules, as text, on every build: "/"
// and "\" both separate, and a name holding a NUL, beginning with a drive ("C:") or a root, or
// climbing above the destination at any point is skipped. Entries that are symbolic links (by
// their Unix mode) are skipped too, and nothing is ever written through a link found in the
// destination: folders are walked one component at a time without following links, and files are
// opened without following one, so no entry can land outside the destination.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::base {

// The relative path of an entry name as its plain components ("." dropped, ".." applied), or
// none when the entry is skipped. A name that comes to nothing (only "." parts) gives an empty
// list: the destination itself.
std::optional<std::vector<std::string>> zip_entry_components(std::string_view name);

// Unpacks every entry of `archive` under `destination`, in the central directory's order,
// creating the destination and missing folders. Entries overwrite files of the same name; other
// files stay. A file entry whose Unix mode has an execute bit gets its owner's execute bit; no
// other attribute or time is set. Blocking.
// Errors: the system's text (opening the archive, creating folders or files, writing; a link on
// the way gives the system's text for a link loop), "not a zip archive: {}" (the central
// directory cannot be read), the zip reader's text (opening an entry, a CRC mismatch). What was
// written before an error stays.
std::expected<void, std::string> extract_zip(const std::filesystem::path& archive,
                                             const std::filesystem::path& destination);

}  // namespace veltrane::base
