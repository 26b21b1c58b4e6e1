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

// The connected shares, sorted by server, share and path, without repeats, at most 50. Reads the
// system's table of connections and never touches a share, so a dead server cannot block the
// caller. Never fails: any failure gives the empty list.
std::vector<Mount> list_network_mounts();

}  // namespace veltrane::helper
