// The pool's pure rules over texts (which MCP servers are the host's own, what a Claude adapter's
// version error says), in a file of their own so the parsers' fuzz build needs none of the pool.
#include "agent-host/src/agent/pool.hpp"
#include "base/text.hpp"

#include "agent-host/src/agent/acp.hpp"

namespace veltrane::host {

namespace {

// Counts space and the ASCII controls tab through carriage return as white space; every other
// byte, including non-ASCII ones, is kept.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string normalize_mcp_url(std::string_view url) {
  std::string_view text = trim(url);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return base::to_lower_ascii(text);
}

// The exact name "veltrane" always counts and the session server's name never does, both before
// the URL is looked at. For tasks, any casing of "veltrane", or it followed by "-" or "_" and
// more, counts too. Otherwise only an object entry whose "url" string normalizes to session_url
// counts; session_url itself is compared as given, so it only matches when already normalized.
bool is_own_mcp_server(std::string_view name, const nlohmann::ordered_json& entry, bool task,
                       std::string_view session_url) {
  if (name == "veltrane") return true;
  if (name == kSessionMcpServerName) return false;
  if (task) {
    const std::string lower = base::to_lower_ascii(name);
    if (lower == "veltrane") return true;
    // Index 8 is the byte right after the eight-letter prefix; size > 8 guarantees it exists, so
    // "veltrane-" alone counts.
    if (lower.size() > 8 && lower.starts_with("veltrane") && (lower[8] == '-' || lower[8] == '_'))
      return true;
  }
  if (!entry.is_object()) return false;
  auto url = entry.find("url");
  if (url == entry.end() || !url->is_string()) return false;
  return normalize_mcp_url(url->get_ref<const std::string&>()) == session_url;
}

// E.g. "Claude Code 1.0.3 does not support this model; version 1.0.9 or newer is required" gives
// ("1.0.3", "1.0.9"). Any missing phrase or empty version gives none.
std::optional<std::pair<std::string, std::string>> parse_claude_version_error(std::string_view text) {
  constexpr std::string_view marker = "Claude Code ";
  const auto at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view after = text.substr(at + marker.size());

  const auto unsupported = after.find(" does not support this model");
  if (unsupported == std::string_view::npos) return std::nullopt;
  const std::string_view installed = trim(after.substr(0, unsupported));

  constexpr std::string_view version = "version ";
  // "version " is searched from the start of `after`, not after the unsupported phrase, so its
  // first occurrence anywhere past the marker is used.
  const auto from = after.find(version);
  if (from == std::string_view::npos) return std::nullopt;
  const std::string_view rest = after.substr(from + version.size());
  const auto newer = rest.find(" or newer is required");
  if (newer == std::string_view::npos) return std::nullopt;
  const std::string_view required = trim(rest.substr(0, newer));

  if (installed.empty() || required.empty()) return std::nullopt;
  return std::pair{std::string(installed), std::string(required)};
}

}  // namespace veltrane::host
