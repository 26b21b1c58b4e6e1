// Readable labels of an agent's tool calls: the label fields of a tool item in the streaming
// message, MCP tool names split into server and tool, the program word of a shell command line,
// and a tool's arguments as a short list of name and value texts for a permission question.
// All functions are pure; their patterns are compiled once, on first use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace veltrane::host {

struct McpToolName {
  std::string server;
  std::string tool;
};

// The label fields, in order: for kind "execute" `command` (the title) and `title` (its program
// word); for an MCP tool name `title` ("server: tool"), `tool` and `server`; else `title` (the
// title, or the kind when the title is empty).
base::Json describe_tool_call(std::string_view title, std::string_view kind);

// An optional "mcp__" prefix, the server (the shortest run of letters, digits, "_" and "-" that
// lets the rest match), "__" and the tool (letters, digits and "_"), in any letter case.
std::optional<McpToolName> split_mcp_tool_name(std::string_view name);

// The program a command line runs: leading environment assignments dropped, the first word, its
// part after the last "/", without surrounding quotes, backticks or parentheses; empty unless it is
// 1 to 32 letters, digits, "_", ".", "+" or "-".
std::string shell_program_word(std::string_view command);

// The real arguments of a wrapped tool input (an object with a text `tool_name` and a `tool_input`
// that is an object or a JSON text); a copy of the input otherwise.
base::Json unwrap_tool_input(const base::Json& raw_input);

// At most 16 [name, value text] pairs from an object's members, in order; empty values skipped,
// values over 300 UTF-16 units cut and followed by "…".
base::Json tool_args_list(const base::Json& input);

}  // namespace veltrane::host
