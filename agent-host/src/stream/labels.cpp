/*
 * Derives display labels for agent tool calls from their title, kind and input. describe_tool_call
 * chooses between a shell command (program word from shell_program_word), an MCP name
 * (split_mcp_tool_name) and a plain title. tool_args_list turns an input object into short name
 * and value pairs through argument_text.
 */
#include "agent-host/src/stream/labels.hpp"

#include <algorithm>

#include "agent-host/src/stream/collect.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"

namespace veltrane::host {

namespace {

using base::Json;

// The server group is lazy, so mcp__git__log_all splits into server git and tool log_all; a hyphen
// is allowed only in the server.
const base::Regex kMcpToolName{"(?i)^(?:mcp__)?([a-z0-9_-]+?)__([a-z0-9_]+)$"};
// Matches leading NAME=value words, each with a double-quoted, single-quoted or bare value, and
// the whitespace after them.
const base::Regex kEnvAssignments{
    "^(?:[A-Za-z_][A-Za-z0-9_]*=(?:\"[^\"]*\"|'[^']*'|\\S*)\\s+)*"};
const base::Regex kWordBreak{"[\\s;|&]+"};
const base::Regex kWordEdges{"^[\"'`(]+|[\"'`)]+$"};
const base::Regex kProgramWord{"^[A-Za-z0-9_.+-]{1,32}$"};

constexpr std::size_t kMaxArgs = 16;
constexpr std::size_t kMaxArgText = 300;

// The value text of one argument; empty means the argument is skipped.
std::string argument_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  if (value.is_array()) {
    const bool nested = std::any_of(value.begin(), value.end(),
                                    [](const Json& e) { return e.is_array() || e.is_object(); });
    // Arrays holding arrays or objects stay compact JSON; flat ones are joined with ", ", so
    // ["a","b"] becomes a, b.
    if (nested) return base::dump_json_compact(value);
    const std::vector<std::string> texts = collect_value_texts(value);
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i) joined += ", ";
      joined += texts[i];
    }
    return joined;
  }
  if (value.is_object()) return base::dump_json_compact(value);
  return base::value_text(value);
}

}  // namespace

Json describe_tool_call(std::string_view title, std::string_view kind) {
  Json fields = Json::object();
  if (kind == "execute") {
    fields["command"] = title;
    fields["title"] = shell_program_word(title);
    return fields;
  }
  if (auto mcp = split_mcp_tool_name(title)) {
    fields["title"] = mcp->server + ": " + mcp->tool;
    fields["tool"] = std::move(mcp->tool);
    fields["server"] = std::move(mcp->server);
    return fields;
  }
  fields["title"] = title.empty() ? kind : title;
  return fields;
}

std::optional<McpToolName> split_mcp_tool_name(std::string_view name) {
  const auto match = kMcpToolName.find(name);
  if (!match) return std::nullopt;
  return McpToolName{std::string(match->group(1)), std::string(match->group(2))};
}

std::string shell_program_word(std::string_view command) {
  std::string_view rest = command;
  // Example: FOO=1 /usr/bin/env python -c x loses FOO=1, is cut to /usr/bin/env, and ends as env.
  if (const auto assignments = kEnvAssignments.find(rest)) rest.remove_prefix(assignments->end());
  rest = base::trim_start_white_space(rest);
  if (const auto cut = kWordBreak.find(rest)) rest = rest.substr(0, cut->start());
  // The last slash is looked for only after the cut, so slashes in the arguments never matter.
  if (const auto slash = rest.rfind('/'); slash != std::string_view::npos) {
    rest.remove_prefix(slash + 1);
  }
  std::string word = kWordEdges.replace_all(rest, "");
  // A word over 32 characters, or one with any other character such as "$", gives the empty text.
  if (!kProgramWord.search(word)) return {};
  return word;
}

Json unwrap_tool_input(const Json& raw_input) {
  const Json* tool_name = base::find_key(raw_input, "tool_name");
  if (!tool_name || !tool_name->is_string()) return raw_input;
  const Json* tool_input = base::find_key(raw_input, "tool_input");
  // A text input must parse as JSON, and whatever it parses to is returned; if parsing fails, the
  // whole wrapper is returned.
  if (tool_input && tool_input->is_string()) {
    if (auto parsed = base::parse_json(tool_input->get_ref<const std::string&>())) {
      return std::move(*parsed);
    }
    return raw_input;
  }
  if (tool_input && tool_input->is_object()) return *tool_input;
  return raw_input;
}

Json tool_args_list(const Json& input) {
  Json args = Json::array();
  if (!input.is_object()) return args;
  for (const auto& [name, value] : input.items()) {
    std::string text = argument_text(value);
    if (text.empty()) continue;
    // The byte size is checked first: UTF-8 never uses fewer bytes than UTF-16 units, so a text of
    // at most 300 bytes needs no count.
    if (text.size() > kMaxArgText && base::utf16_length(text) > kMaxArgText) {
      text = base::clip_utf16(text, kMaxArgText) + "\u2026";
    }
    args.push_back(Json::array({name, std::move(text)}));
    // Only kept pairs count toward the 16, because skipped values continue before the push.
    if (args.size() == kMaxArgs) break;
  }
  return args;
}

}  // namespace veltrane::host
