/*
 * Turns one network share into the JSON object the manifest publishes.
 */
#include "src/network_drives.hpp"

namespace veltrane::helper {

// Keys are set in the order server, share, path.
base::Json mount_to_json(const Mount& mount) {
  base::Json out = base::Json::object();
  out["server"] = mount.server;
  out["share"] = mount.share;
  out["path"] = mount.path;
  return out;
}

}  // namespace veltrane::helper
