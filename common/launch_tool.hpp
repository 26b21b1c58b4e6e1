// The coding tools and editors a task can be opened in, and their ids (the open link's `tool`
// parameter and VELTRANE_TOOL).
#pragma once

#include <optional>
#include <string_view>

namespace veltrane::common {

enum class LaunchTool { codex_cli, claude_code, cursor, vscode, zed };

// The tool's id: "codex_cli", "claude_code", "cursor", "vscode" or "zed".
std::string_view launch_tool_id(LaunchTool tool);

// The tool an id names (exact comparison), or nothing.
std::optional<LaunchTool> parse_launch_tool(std::string_view id);

}  // namespace veltrane::common
