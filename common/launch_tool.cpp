/*
 * Maps each LaunchTool to its id through one table, searched linearly in both directions, and
 * marks which tools are command-line agents.
 */
#include "common/launch_tool.hpp"

#include <array>
#include <utility>

namespace veltrane::common {

namespace {

constexpr std::array<std::pair<LaunchTool, std::string_view>, 5> kIds{{
    {LaunchTool::codex_cli, "codex_cli"},
    {LaunchTool::claude_code, "claude_code"},
    {LaunchTool::cursor, "cursor"},
    {LaunchTool::vscode, "vscode"},
    {LaunchTool::zed, "zed"},
}};

}  // namespace

std::string_view launch_tool_id(LaunchTool tool) {
  for (const auto& [value, id] : kIds) {
    if (value == tool) return id;
  }
  // Reached only for a value outside the table, which gives an empty id.
  return {};
}

std::optional<LaunchTool> parse_launch_tool(std::string_view id) {
  for (const auto& [value, text] : kIds) {
    if (text == id) return value;
  }
  return std::nullopt;
}

bool is_command_line_agent(LaunchTool tool) {
  return tool == LaunchTool::codex_cli || tool == LaunchTool::claude_code;
}

}  // namespace veltrane::common
