// The coding tools and editors a task can be opened in, and their ids (the open link's `tool`
// parameter and VELTRANE_TOOL).
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace veltrane::common {

// Command-line agents get the task's prompt; editors get the folder.
enum class LaunchTool { codex_cli, claude_code, cursor, vscode, zed };

inline constexpr std::array<LaunchTool, 5> kAllLaunchTools = {
    LaunchTool::codex_cli, LaunchTool::claude_code, LaunchTool::cursor, LaunchTool::vscode,
    LaunchTool::zed};

// The tool's id: "codex_cli", "claude_code", "cursor", "vscode" or "zed".
std::string_view launch_tool_id(LaunchTool tool);

// The tool an id names (exact comparison), or nothing.
std::optional<LaunchTool> parse_launch_tool(std::string_view id);

// True for codex_cli and claude_code, which start with the task's prompt.
bool is_command_line_agent(LaunchTool tool);

}  // namespace veltrane::common
