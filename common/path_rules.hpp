// How paths and path lists are written on a system: the Windows rules that the product targets,
// and the POSIX rules of the build that runs here. Code picks the rules through a `PathStyle`
// value (the host's is `kHostPathStyle`), never through #ifdef, so the Windows rules stay
// unit-tested on any build.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime_traits.hpp"

namespace veltrane::common {

enum class PathStyle { Windows, Posix };

// The rules of the computer this build runs on, and its key in a workspace's per-system lists
// (a storage root's path for this computer is the root's member under this key), which the
// platform decides.
inline constexpr PathStyle kHostPathStyle = PathStyle::Posix;
inline constexpr std::string_view kHostSystemKey = platform::kHostRuntimeTraits.system_key;

// The style that a system key's paths are written in: "windows" gives Windows, any other key
// POSIX.
PathStyle path_style_of(std::string_view system_key);

// Splits a path-list variable such as PATH into its entries. Windows: entries are separated by
// ";" outside double quotes and the quotes are removed. POSIX: separated by ":". Empty entries
// are kept; an empty text is one empty entry.
std::vector<std::string> split_path_list(std::string_view text, PathStyle style);

// Joins entries into a path-list text, the reverse of split_path_list. Windows: an entry holding
// ";" is enclosed in double quotes, and an entry holding a double quote cannot be joined. POSIX:
// an entry holding ":" cannot be joined. Nothing when an entry cannot be joined.
std::optional<std::string> join_path_list(const std::vector<std::string>& entries,
                                          PathStyle style);

// True when `text` names a place without reference to a current folder or drive. Windows: a
// drive letter followed by a separator ("C:\Work"), a UNC path ("\\server\share\x") or a device
// or verbatim path ("\\.\", "\\?\"); "C:Work", "\Work" and "Work\x" are not. POSIX: a leading
// "/".
bool is_full_path(std::string_view text, PathStyle style);

// True when `a` and `b` name the same place. Windows: both are split into a prefix (drive, UNC
// share, device or a verbatim form), a root and names ("\" and "/" separate, repeated and
// trailing separators count once, "." is dropped except as the first component of a relative
// path, ".." is kept as it is), then compared: drive letters without regard to case, everything
// else byte for byte. POSIX: the same with "/" as the only separator and no prefixes. Reads
// nothing from the disk.
bool same_path(std::string_view a, std::string_view b, PathStyle style);

// True when a folder part or a drive makes `text` more than a bare program name.
bool has_folder_part(std::string_view text, PathStyle style);

}  // namespace veltrane::common
