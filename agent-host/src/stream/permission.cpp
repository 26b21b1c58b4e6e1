/*
 * Answers an agent's permission request either at once or by building the approval message the
 * chat shows. find_allow_option picks the option id that grants a call. auto_allow_own_tool and
 * auto_allow_by_level return that id only when their rule lets the call run, and return the empty
 * text otherwise. build_codex_approval_ask rewrites a Codex elicitation into the ordinary request
 * shape, so the other functions read it like any other request. Every function reads requests
 * through options_of, first_option and mcp_pair, and none of them keeps state.
 */
#include "agent-host/src/stream/permission.hpp"

#include <array>

#include <fmt/format.h>

#include "agent-host/src/agent/acp.hpp"
#include "agent-host/src/stream/labels.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"

namespace veltrane::host {

namespace {

using base::Json;

// A name counts as read-only when it ends in one of these suffixes or is one of the whole names.
// auto_allow_own_tool also requires kMutatingTool not to match.
const base::Regex kReadOnlyTool{
    "(_(list|get|search|logs|activity|inbox|export|versions|backlinks|comments|reviews|diff|me|"
    "status|readiness)$)|^(search|users_me|site_status|ai_readiness|notes_search|cards_context|"
    "priorities_list|git_branch_name_get|tools_find)$"};
// These words are unanchored, so they veto a read-only suffix wherever they occur:
// "cards_update_list" ends in "_list" but contains "update" and is asked. Only comment, link and
// map are anchored at the end, so "cards_comments" stays read-only.
const base::Regex kMutatingTool{
    "create|update|delete|upsert|_set|set_|add|remove|move|complete|cancel|start|stop|respond|"
    "submit|import|restore|clone|mint|merge|unlink|reference|vote|assign|upload|trigger|retry|"
    "skip|send|resolve|duplicate|install|reset|sync|unmap|heartbeat|propose|ask|comment$|link$|"
    "map$|test"};
// The whole message must match. Group 1 is the server (no white space) and group 2 is the tool (no
// quotes).
const base::Regex kCodexApproval{"^Allow the (\\S+) MCP server to run tool \"([^\"]+)\"\\?$"};

// The agent's own bookkeeping calls: allowed although they change data.
constexpr std::array<std::string_view, 7> kBookkeepingTools = {
    "agent_run_log",        "cards_heartbeat",       "agent_runs_start",
    "cards_ask_question",   "cards_propose_done",    "agent_run_step_update",
    "cards_context_note_update"};

// A missing or non-array `options` reads as the static empty array, so the loops over it find
// nothing instead of failing. The array lives past the call, so the returned reference stays
// valid.
const Json& options_of(const Json& request) {
  static const Json empty = Json::array();
  const Json& options = base::json_member(request, "options");
  return options.is_array() ? options : empty;
}

// Returns the first option of that kind in list order even when its optionId is empty, and null
// when there is none.
const Json* first_option(const Json& request, std::string_view kind) {
  for (const Json& option : options_of(request)) {
    if (base::text_at(option, "kind") == kind) return &option;
  }
  return nullptr;
}

// The MCP (server, tool) of a tool call: from its `name`, else from `fallback`.
std::optional<McpToolName> mcp_pair(const Json& tool_call, std::string_view fallback) {
  // The `name` wins when it splits. Only when it does not is the fallback tried, which is the
  // title in both callers.
  if (auto pair = split_mcp_tool_name(base::text_at(tool_call, "name"))) return pair;
  return split_mcp_tool_name(fallback);
}

// The whole server name is lower-cased before the exact comparison, so only letter case may
// differ.
bool is_session_server(std::string_view server) {
  return base::to_lower_full(server) == kSessionMcpServerName;
}

}  // namespace

Json new_relay_ask(std::string_view kind, const Json& request) {
  Json ask = Json::object();
  ask["role"] = "assistant";
  ask["kind"] = kind;
  ask["acp"] = true;
  ask["relay"] = true;
  ask["state"] = Json{{"request_id", base::text_at(request, "requestId")}};
  ask["board_id"] = "";
  return ask;
}

std::string find_allow_option(const Json& request) {
  if (const Json* once = first_option(request, "allow_once")) {
    const std::string_view id = base::text_at(*once, "optionId");
    if (!id.empty()) return std::string(id);
  }
  if (const Json* always = first_option(request, "allow_always")) {
    // The id is returned unchecked here, so an empty allow_always id also yields the empty text.
    return std::string(base::text_at(*always, "optionId"));
  }
  return {};
}

std::string auto_allow_own_tool(const Json& request) {
  std::string allow = find_allow_option(request);
  // Without an allow option there is no id to grant, so no rule below is tried.
  if (allow.empty()) return {};
  const Json& tool_call = base::json_member(request, "toolCall");
  const std::string_view kind = base::text_at(tool_call, "kind");
  // These kinds are granted on any server, before the server check below.
  if (kind == "read" || kind == "search" || kind == "fetch" || kind == "think") return allow;
  const auto pair = mcp_pair(tool_call, base::text_at(tool_call, "title"));
  // Only the server the host registered for this session is trusted by name: a project's own MCP
  // configuration could otherwise call a server "veltrane-x" and have its tools approved unasked.
  if (!pair || !is_session_server(pair->server)) return {};
  std::string tool = pair->tool;
  // A call through "tools_call" carries the real tool's name in its raw input, and that inner name
  // is the one judged. When it has none, the empty name matches neither pattern nor any
  // bookkeeping name, so the user is asked.
  if (tool == "tools_call") {
    const Json inner = unwrap_tool_input(base::json_member(tool_call, "rawInput"));
    tool = std::string(base::text_at(inner, "name"));
  }
  // The patterns and the bookkeeping names are all lower case.
  tool = base::to_lower_full(tool);
  if (kReadOnlyTool.search(tool) && !kMutatingTool.search(tool)) return allow;
  // Exact names only. "cards_heartbeat", for example, would be vetoed by "heartbeat" in
  // kMutatingTool and passes only through this list.
  for (const std::string_view bookkeeping : kBookkeepingTools) {
    if (tool == bookkeeping) return allow;
  }
  return {};
}

std::string auto_allow_by_level(const Json& request, std::string_view level,
                                bool brand_uses_levels) {
  // A brand without levels grants nothing, whatever `level` says.
  if (!brand_uses_levels) return {};
  std::string allow = find_allow_option(request);
  if (allow.empty()) return {};
  if (level == "autonomous") return allow;
  // Under "accept_edits" only kind "edit" is granted; "delete" and "move" calls still ask.
  if (level == "accept_edits" && base::text_at(base::json_member(request, "toolCall"), "kind") == "edit") {
    return allow;
  }
  return {};
}

Json build_permission_ask(const Json& request) {
  const Json& tool_call = base::json_member(request, "toolCall");
  const std::string_view kind = base::text_at(tool_call, "kind");
  std::string_view title = base::text_at(tool_call, "title");
  // The title falls back to the kind, then to "Tool call", so the summary and the MCP fallback
  // always have a text.
  if (title.empty()) title = kind.empty() ? std::string_view("Tool call") : kind;
  const auto pair = mcp_pair(tool_call, title);

  std::string command;
  if (kind == "execute") {
    command = std::string(base::text_at(base::json_member(tool_call, "rawInput"), "command"));
    // An execute call without `rawInput.command` shows its title as the command.
    if (command.empty()) command = std::string(title);
  }
  std::string summary;
  if (pair) {
    summary = fmt::format("{}: {}", pair->server, pair->tool);
  } else if (kind == "execute") {
    // When the title is the command itself, the summary would repeat it, so it is left empty.
    summary = title == command ? std::string() : std::string(title);
  } else {
    summary = std::string(title);
  }

  const auto option_id = [&](std::string_view option_kind) {
    const Json* option = first_option(request, option_kind);
    return option ? std::string(base::text_at(*option, "optionId")) : std::string();
  };
  // The reject_always id stands in when there is no reject_once id, but it is stored under
  // `reject_once`.
  std::string reject = option_id("reject_once");
  if (reject.empty()) reject = option_id("reject_always");

  Json ask = new_relay_ask("approval", request);
  ask["tool_kind"] = kind.empty() ? std::string_view("other") : kind;
  if (kind == "execute") ask["command"] = command;
  // Without an MCP pair, the server is empty and the name is the call's raw `name` text.
  ask["tool"] = pair ? Json{{"server", pair->server}, {"name", pair->tool}}
                     : Json{{"server", ""}, {"name", base::text_at(tool_call, "name")}};
  ask["args"] = tool_args_list(unwrap_tool_input(base::json_member(tool_call, "rawInput")));
  ask["pending"] =
      Json{{"summary", summary}, {"danger", kind == "delete"}, {"details", Json::array()}};
  ask["acp_options"] = Json{{"allow_once", option_id("allow_once")},
                            {"allow_always", option_id("allow_always")},
                            {"reject_once", reject}};
  ask["decided"] = "";
  return ask;
}

std::optional<Json> build_codex_approval_ask(const Json& elicitation) {
  const Json& meta = base::json_member(elicitation, "_meta");
  if (base::text_at(meta, "codex_approval_kind") != "mcp_tool_call") return std::nullopt;
  const auto match = kCodexApproval.find(base::text_at(elicitation, "message"));
  if (!match) return std::nullopt;
  // Example: 'Allow the docs MCP server to run tool "search"?' gives "mcp__docs__search", used as
  // both title and name.
  const std::string name = fmt::format("mcp__{}__{}", match->group(1), match->group(2));
  Json request = Json::object();
  request["requestId"] = base::text_at(elicitation, "requestId");
  request["sessionId"] = base::text_at(elicitation, "sessionId");
  request["toolCall"] = Json{{"kind", "other"},
                             {"title", name},
                             {"name", name},
                             {"rawInput", base::json_member(meta, "tool_params")}};
  // With only this option, find_allow_option yields "once", and build_permission_ask finds no
  // reject id, so its `reject_once` is empty.
  request["options"] =
      Json::array({Json{{"optionId", "once"}, {"name", "Allow once"}, {"kind", "allow_once"}}});
  return request;
}

}  // namespace veltrane::host
