/*
 * Turns the system's text table of network connections into a sorted, deduplicated and capped list
 * of Mount records. list_network_mounts gets the lines from the platform layer. parse_mount_lines
 * splits each line into a local name and a remote name and normalizes the remote through
 * parse_unc_remote. finish_mount_list then orders and trims the result, and mount_to_json
 * serializes one record.
 */
#include "src/apps/network_drives.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "platform/mounts.hpp"

namespace veltrane::helper {

namespace {

// The cap is applied after sorting and deduplication, so the records kept are the first 50 in sort
// order.
constexpr std::size_t kMostMounts = 50;

}  // namespace

base::Json mount_to_json(const Mount& mount) {
  base::Json out = base::Json::object();
  out["server"] = mount.server;
  out["share"] = mount.share;
  out["path"] = mount.path;
  return out;
}

std::optional<std::pair<std::string, std::string>> parse_unc_remote(std::string_view remote) {
  std::string text(base::trim_white_space(remote));
  std::replace(text.begin(), text.end(), '\\', '/');
  if (const auto scheme = text.find("://"); scheme != std::string::npos) text = "//" + text.substr(scheme + 3);

  std::string_view server_part;
  std::string_view rest;
  const std::string_view view = text;
  if (view.starts_with("//")) {
    const std::string_view after = view.substr(2);
    const auto slash = after.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    server_part = after.substr(0, slash);
    rest = after.substr(slash + 1);
  } else {
    // Without a leading "//" the form is "host:/export": the server comes before the first colon
    // and the share after it.
    const auto colon = view.find(':');
    // A drive path such as "C:/x" has one character before its colon.
    if (colon == std::string_view::npos || colon < 2) return std::nullopt;
    server_part = view.substr(0, colon);
    rest = view.substr(colon + 1);
  }

  // Keeping only what follows the last '@' drops a user part, and trailing dots are removed next,
  // so "Bob@NAS." becomes the server "nas".
  if (const auto at = server_part.rfind('@'); at != std::string_view::npos) server_part = server_part.substr(at + 1);
  server_part = base::trim_white_space(server_part);
  while (!server_part.empty() && server_part.back() == '.') server_part.remove_suffix(1);
  std::string server = base::to_lower_ascii(server_part);
  // The share is lower-cased like the server, so "Media" and "media" count as the same share when
  // repeats are removed.
  std::string share = base::to_lower_ascii(base::trim_slashes(base::trim_white_space(rest)));
  if (server.empty() || share.empty()) return std::nullopt;
  return std::pair{std::move(server), std::move(share)};
}

std::vector<Mount> parse_mount_lines(std::string_view text) {
  std::vector<Mount> mounts;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Lines ending in CRLF are accepted by dropping a final '\r'.
    if (line.ends_with('\r')) line.remove_suffix(1);

    std::string_view local;
    std::string_view remote = line;
    // A line without a tab is treated entirely as the remote name, with an empty local name.
    if (const auto tab = line.find('\t'); tab != std::string_view::npos) {
      local = line.substr(0, tab);
      remote = line.substr(tab + 1);
    }
    local = base::trim_white_space(local);
    remote = base::trim_white_space(remote);

    std::string path;
    if (local.empty()) {
      path = remote;
    } else if (base::count_code_points(local) == 2 && local.ends_with(':')) {
      path = std::string(local) + "\\";
    } else {
      path = local;
    }
    auto parsed = parse_unc_remote(remote);
    // Lines whose remote names no server and share are skipped.
    if (!parsed) continue;
    mounts.push_back(Mount{std::move(parsed->first), std::move(parsed->second), std::move(path)});
  }
  return mounts;
}

std::vector<Mount> finish_mount_list(std::vector<Mount> mounts) {
  std::sort(mounts.begin(), mounts.end());
  // std::unique removes only adjacent repeats, which is why the sort must come first. Equality
  // compares all three fields, so one share reached through two paths is kept twice.
  mounts.erase(std::unique(mounts.begin(), mounts.end()), mounts.end());
  if (mounts.size() > kMostMounts) mounts.resize(kMostMounts);
  return mounts;
}

std::vector<Mount> list_network_mounts() {
  return finish_mount_list(parse_mount_lines(platform::read_network_mount_lines()));
}

}  // namespace veltrane::helper
