// The network shares this computer has connected, for the workspace manifest's `mounts`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace veltrane::helper {

// One connected network share.
struct Mount {
  std::string server;  // lower-case ASCII, no user part, no trailing dots; never empty
  std::string share;   // the share and folders below it, "/"-separated, lower-case ASCII; never empty
  std::string path;    // where this computer reaches it

  auto operator<=>(const Mount&) const = default;
  bool operator==(const Mount&) const = default;
};

// {"server", "share", "path"} in that order.
base::Json mount_to_json(const Mount& mount);

// A remote name ("\\server\share", "//server/share/folder", "smb://nas/media", "host:/export")
// split into server and share as the record holds them; none when it names no share.
std::optional<std::pair<std::string, std::string>> parse_unc_remote(std::string_view remote);

// The records of "local name, tab, remote name" lines, in line order; lines naming no share are
// skipped. The path is the local name, with a backslash after a drive ("Z:"), or the remote name
// as written when there is no local name.
std::vector<Mount> parse_mount_lines(std::string_view text);

// Sorted by server, share and path (bytes), repeats removed, the first 50 kept.
std::vector<Mount> finish_mount_list(std::vector<Mount> mounts);

// The connected shares, sorted by server, share and path, without repeats, at most 50. Reads the
// system's table of connections and never touches a share, so a dead server cannot block the
// caller. Never fails: any failure gives the empty list.
std::vector<Mount> list_network_mounts();

}  // namespace veltrane::helper
