/*
 * Builds the thread rows the relay posts as notices, and picks the localized text for an agent
 * session that would not open.
 */
#include "agent-host/src/relay/notices.hpp"

#include <array>
#include <utility>

#include "agent-host/src/messages.hpp"
#include "agent-host/src/tools/brands.hpp"
#include "base/text.hpp"

namespace veltrane::host {
namespace {

using base::Json;

// The command that signs each coding tool in, for the tools that have one.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kLoginCommands = {{
    {"claude", "claude auth login"},
    {"codex", "codex login"},
    {"cursor", "agent login"},
    {"grok", "grok login"},
}};

}  // namespace

Json fresh_context_notice_row() {
  return Json{{"role", "notice"}, {"notice_kind", "fresh_context"}, {"content", kFreshContextNotice}};
}

Json plain_notice_row(std::string_view text) { return Json{{"role", "notice"}, {"content", text}}; }

// Walks from the newest row back: an assistant row met first gives false, and a fresh-context
// notice met first gives true. No such row, an empty span included, gives false.
bool fresh_notice_is_latest(std::span<const Json> rows) {
  for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
    std::string_view role = base::text_at(*row, "role");
    if (role == "assistant") return false;
    if (role == "notice" && base::text_at(*row, "notice_kind") == "fresh_context") return true;
  }
  return false;
}

std::string setup_failure_notice(std::string_view locale, std::string_view code, std::string_view message) {
  if (code == "signed_out") {
    // Example: "claude: not signed in" gives "claude". A message without ":" is taken whole, and a
    // tool id not in kLoginCommands falls through to the general failure.
    std::string_view tool = base::trim_white_space(message.substr(0, message.find(':')));
    for (const auto& [id, command] : kLoginCommands) {
      if (tool != id) continue;
      const std::string name = brand_display_name(id);
      const MessageParam params[] = {{"tool", name}, {"command", command}};
      return localize_message(locale, message_keys::kSignedOut, params);
    }
  } else if (code == "tools_unreachable") {
    return localize_message(locale, message_keys::kToolsUnreachable);
  }
  return localize_message(locale, message_keys::kSetupFailed);
}

}  // namespace veltrane::host
