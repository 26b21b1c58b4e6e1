/*
 * Holds the setup texts: a fixed table of coding tools looked up by exact id, where an empty cell
 * reads as absent, and the sentences that turn an installer's "code:detail" error text into a
 * SetupFailure with a code for programs and a message for people. The adapter classifier sends
 * Node-related codes either to the missing-Node failure or on to the runtime classifier, so one
 * installer error can pass through three of these functions before it becomes a failure.
 */
#include "agent-host/src/setup/texts.hpp"

#include <array>

#include <fmt/format.h>

namespace veltrane::host {

namespace {

struct ToolTexts {
  std::string_view id;
  std::string_view display_name;
  std::string_view login_command;   // empty: none
  std::string_view status_command;  // empty: none
};

// Each id appears once in the table. An empty command means the tool has none, as the last row
// shows, and the readers below turn that into nullopt.
constexpr std::array kTools{
    ToolTexts{"claude", "Claude Code", "claude auth login", "claude auth status"},
    ToolTexts{"codex", "Codex", "codex login", "codex login status"},
    ToolTexts{"cursor", "Cursor", "agent login", "agent status"},
    ToolTexts{"grok", "Grok Build", "grok login", "grok models"},
    ToolTexts{"antigravity", "Antigravity", "", ""},
};

// A linear, case-sensitive walk that returns nullptr for an unknown id. Each reader below turns
// that nullptr into nullopt.
const ToolTexts* find_tool(std::string_view tool) {
  for (const auto& entry : kTools) {
    if (entry.id == tool) return &entry;
  }
  return nullptr;
}

// Turns an empty table cell into nullopt, so a tool without a sign-in command yields no command
// rather than an empty one.
std::optional<std::string> non_empty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// An installer's error text: the code before the first colon (the whole text without one) and
// the detail after it, untrimmed (the whole text without a colon).
struct InstallError {
  std::string_view code;
  std::string_view detail;
};

InstallError split_install_error(std::string_view error) {
  auto colon = error.find(':');
  // Without a colon, the whole text serves as both code and detail. For example, "disk full"
  // matches no known code and ends up as the detail of a generic failure.
  if (colon == std::string_view::npos) return {error, error};
  return {error.substr(0, colon), error.substr(colon + 1)};
}

}  // namespace

void report_progress(const SetupProgress& progress, std::string_view phase, const base::Json& detail) {
  // An empty SetupProgress means no one listens. Calling an empty std::function would throw
  // std::bad_function_call, so the call is skipped.
  if (progress) progress(phase, detail);
}

base::Json progress_detail(std::uint64_t bytes, std::uint64_t size_mb) {
  base::Json detail = base::Json::object();
  detail["bytes"] = bytes;
  detail["size_mb"] = size_mb;
  return detail;
}

std::optional<std::string> tool_display_name(std::string_view tool) {
  const auto* entry = find_tool(tool);
  return entry ? non_empty(entry->display_name) : std::nullopt;
}

std::optional<std::string> tool_login_command(std::string_view tool) {
  const auto* entry = find_tool(tool);
  return entry ? non_empty(entry->login_command) : std::nullopt;
}

std::optional<std::string> tool_status_command(std::string_view tool) {
  const auto* entry = find_tool(tool);
  return entry ? non_empty(entry->status_command) : std::nullopt;
}

SetupFailure node_missing_failure(std::string_view display_name) {
  return {"node_missing",
          fmt::format("{}'s agent adapter needs Node.js, and this computer has none Veltrane can bring. "
                      "Install Node from https://nodejs.org, then link.",
                      display_name)};
}

SetupFailure classify_runtime_install_error(std::string_view display_name, std::string_view error) {
  auto parts = split_install_error(error);
  // node_unsupported is reported like a missing Node rather than as a download failure.
  if (parts.code == "node_unsupported") return node_missing_failure(display_name);
  return {"runtime_download_failed",
          fmt::format("The Node.js {}'s agent adapter runs on could not be installed: {}", display_name,
                      parts.detail)};
}

SetupFailure classify_adapter_install_error(std::string_view display_name, std::string_view error) {
  auto parts = split_install_error(error);
  // The codes are checked in this order and the first match decides. For example,
  // "node_download_failed: x" is handed to the runtime classifier with the full text and comes
  // back as runtime_download_failed with the detail " x".
  if (parts.code == "npm_missing" || parts.code == "node_unsupported") return node_missing_failure(display_name);
  if (parts.code == "node_unpack_failed" || parts.code == "node_download_failed") {
    return classify_runtime_install_error(display_name, error);
  }
  if (parts.code == "adapter_download_stalled") {
    return {"adapter_download_stalled",
            fmt::format("The {} agent adapter stopped downloading. Check the connection and link again.",
                        display_name)};
  }
  if (parts.code == "adapter_download_timeout") {
    return {"adapter_download_timeout",
            fmt::format("The {} agent adapter took too long to download. Link again to carry on.", display_name)};
  }
  return {"adapter_download_failed",
          fmt::format("The {} agent adapter could not be installed: {}", display_name, parts.detail)};
}

}  // namespace veltrane::host
