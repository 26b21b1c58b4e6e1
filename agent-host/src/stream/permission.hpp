// Agents' permission requests: the approval message the chat shows (`PermissionAsk`) and the two
// rules that answer a request at once (tools that only read, the session's own read-only tools and
// the agent's bookkeeping calls; the session's permission level). A Codex approval elicitation is
// first turned into the same request shape.
//
// A request is the params of `session/request_permission` with the `requestId` the runtime adds:
// `toolCall` (`title`, `kind`, `name`, `rawInput`) and `options` (`optionId`, `name`, `kind`).
// Missing or mistyped keys read as absent. Pure; the patterns are compiled once, on first use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace veltrane::host {

// The id of the first "allow_once" option when it is a non-empty text, else that of the first
// "allow_always" option when it is one, else the empty text.
std::string find_allow_option(const base::Json& request);

// The allow option id when the call may run without asking: a kind that only reads ("read",
// "search", "fetch", "think"), or a read-only or bookkeeping tool of the session's own MCP server
// (registered as "veltrane-session"; any letter case). The empty text means: ask the user.
std::string auto_allow_own_tool(const base::Json& request);

// The allow option id that the permission level grants at once: every call for "autonomous",
// kind "edit" for "accept_edits"; nothing for other levels, or when the brand keeps no
// permission levels (`brand_uses_levels` of the session's brand).
std::string auto_allow_by_level(const base::Json& request, std::string_view level,
                                bool brand_uses_levels);

// The opening keys that the approval and the ask message share: `role` "assistant", `kind`, `acp`
// and `relay` true, `state` with the request's `requestId` text (empty when absent) as
// `request_id`, and an empty `board_id`.
base::Json new_relay_ask(std::string_view kind, const base::Json& request);

// The approval message: role, kind "approval", acp, relay, state.request_id, board_id, tool_kind,
// command (execute only), tool, args, pending, acp_options, decided.
base::Json build_permission_ask(const base::Json& request);

// For a Codex approval elicitation (`_meta.codex_approval_kind` "mcp_tool_call" and the message
// "Allow the {server} MCP server to run tool "{tool}"?"), a permission request with one
// "allow_once" option whose id is "once"; nothing for any other elicitation.
std::optional<base::Json> build_codex_approval_ask(const base::Json& elicitation);

}  // namespace veltrane::host
