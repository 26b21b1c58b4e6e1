// The agent pool: the coding tools' adapters that this agent host runs and the agent sessions open
// on them. For now it holds the two rules that the ACP layer relies on: which declared MCP servers
// are this system's own, and how the Claude adapter says that it is too old for a model.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace veltrane::host {

// An MCP server address normalised for comparison: white space trimmed at both ends, every
// trailing "/" removed, ASCII letters lower-cased.
std::string normalize_mcp_url(std::string_view url);

// Whether a server of a project's MCP configuration (its name and entry) is the product's own and
// must be denied to the agent. `task` widens the name rule to "veltrane-*" and "veltrane_*" in any
// case; `session_url` is already normalised. The session's own server name "veltrane-session" is
// never denied by name, whatever its address.
bool is_own_mcp_server(std::string_view name, const nlohmann::ordered_json& entry, bool task,
                       std::string_view session_url);

// The installed and the required Claude Code versions named by the Claude adapter's failure
// "... Claude Code {installed} does not support this model ... version {required} or newer is
// required ...", both trimmed and non-empty; nothing when the text is not that failure.
std::optional<std::pair<std::string, std::string>> parse_claude_version_error(std::string_view text);

}  // namespace veltrane::host
