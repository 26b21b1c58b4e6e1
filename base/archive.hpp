// Unpacking a downloaded archive (runtimes and servers) into a folder, over libarchive: zip
// archives and xz-compressed tar archives, through one reader.
//
// Entry names are outside input and are read by the Windows rules, as text, on every build: "/"
// and "\" both separate, and a name holding a NUL, beginning with a drive ("C:") or a root, or
// climbing above the destination at any point is skipped. Nothing is ever written through a link
// found in the destination: folders are walked one component at a time without following links,
// and files are opened without following one, so no entry can land outside the destination.
// A symbolic-link entry is created only when its target is relative and stays inside the
// destination ("../lib/x" from "bin/npm"): climbing only at its start, never above the top, so
// that neither it nor a chain of such links leads out. Other links, hard links and special files
// are skipped.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::base {

// Bounds of one unpacking: an archive that would exceed them fails.
struct ArchiveLimits {
  std::uint64_t total_bytes = 4ULL << 30;  // every file's bytes together
  std::uint64_t entries = 200'000;
};

// The relative path of an entry name as its plain components ("." dropped, ".." applied), or
// none when the entry is skipped. A name that comes to nothing (only "." parts) gives an empty
// list: the destination itself.
std::optional<std::vector<std::string>> archive_entry_components(std::string_view name);

// Whether a link at `link` (its components) to `target` stays inside the destination: relative,
// ".." only at its start and no higher than the destination, nothing empty after the climb.
bool link_target_stays_inside(const std::vector<std::string>& link, std::string_view target);

// Unpacks every entry of the zip or tar.xz `archive` under `destination`, in the archive's order,
// creating the destination and missing folders. Entries overwrite files of the same name; other
// files stay. A file entry whose Unix mode has an execute bit gets its owner's execute bit; no
// other attribute or time is set. Blocking.
// Errors: the system's text (opening the archive, creating folders, files or links, writing; a
// link on the way gives the system's text for a link loop), "not a zip or tar.xz archive: {}"
// (the first entry cannot be read), the reader's text (a damaged entry, a checksum mismatch),
// "the archive holds more than {} entries", "the archive unpacks to more than {} bytes". What was
// written before an error stays.
std::expected<void, std::string> extract_archive(const std::filesystem::path& archive,
                                                 const std::filesystem::path& destination, ArchiveLimits limits = {});

}  // namespace veltrane::base
