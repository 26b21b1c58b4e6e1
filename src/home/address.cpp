#include "src/home/address.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/url.hpp"

namespace veltrane::helper {

std::string workspace_folder_name(std::string_view address) {
  std::string text;
  std::optional<std::uint16_t> port;
  if (auto url = base::parse_url(address)) {
    // A URL without a host leaves the text empty, which ends up as "workspace".
    text = url->host.value_or("");
    if (url->port && url->port != base::default_port(url->scheme)) port = url->port;
  } else {
    text.assign(address);
  }
  std::string slug = make_slug(text);
  const auto first = slug.find_first_not_of("-.");
  slug = first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of("-.") - first + 1);
  if (slug.empty()) slug = "workspace";
  // The port is appended after stripping, so its '-' is never removed.
  if (port) slug = fmt::format("{}-{}", slug, *port);
  return slug;
}

WorkspaceFolder workspace_folder(const std::filesystem::path& home, std::string_view address) {
  return {home, home / "workspaces" / workspace_folder_name(address)};
}

std::expected<std::string, std::string> normalize_workspace_address(std::string_view typed) {
  const std::string_view trimmed = base::trim_white_space(typed);
  if (trimmed.empty()) {
    return std::unexpected(fmt::format("Name the workspace, for example {}", kExampleWorkspaceAddress));
  }
  std::string candidate;
  // Text that already has "://" keeps its own scheme and is rejected below unless that scheme is
  // http or https.
  if (trimmed.find("://") != std::string_view::npos) {
    candidate.assign(trimmed);
  } else if (trimmed.starts_with("localhost") || trimmed.starts_with("127.0.0.1")) {
    candidate = fmt::format("http://{}", trimmed);
  } else {
    candidate = fmt::format("https://{}", trimmed);
  }
  const auto url = base::parse_url(candidate);
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host || url->host->empty()) {
    // The message quotes the text as typed, before trimming.
    return std::unexpected(fmt::format("{} is not a web address", typed));
  }
  // Path, query and anything else beyond the host and port are dropped.
  std::string out = fmt::format("{}://{}", url->scheme, *url->host);
  if (url->port && url->port != base::default_port(url->scheme)) out += fmt::format(":{}", *url->port);
  return out;
}

}  // namespace veltrane::helper
