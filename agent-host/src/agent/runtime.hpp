// The connection to one running agent adapter: the `AgentRuntime` that writes our requests and
// notifications to the adapter's standard input, matches the adapter's answers to the requests
// waiting for them (with time-outs), and the reader task that consumes the adapter's standard
// output and hands its updates, permission requests and questions to the host as `AgentEvent`s.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "agent-host/src/agent/acp.hpp"

namespace veltrane::host {

// What an adapter's reader tells the host.
struct AgentUpdateEvent {
  Json params;  // the params of a `session/update`, unchanged
};
struct AgentPermissionEvent {
  Json record;  // requestId, sessionId, toolCall, options
};
struct AgentQuestionEvent {
  Json record;  // requestId, sessionId, toolCallId, message, requestedSchema, _meta
};
struct AgentClosedEvent {
  std::uint64_t serial = 0;
  std::string reason;  // "agent stream closed"
};
using AgentEvent = std::variant<AgentUpdateEvent, AgentPermissionEvent, AgentQuestionEvent, AgentClosedEvent>;

// The method of Grok Build's notification that a session's MCP servers are connected.
inline constexpr std::string_view grok_mcp_initialized_method = "_x.ai/mcp_initialized";

// The key under which an agent's request is kept until answered: its id as compact JSON text
// (7 for a number, "\"r1\"" with the quotation marks for a text).
std::string request_id_text(const Json& id);

// Whether `elicitation/create` params ask for a form: the mode (a text `mode`, "form" when it is no
// text) is exactly "form" and `requestedSchema` is an object.
bool is_form_elicitation(const Json& params);

// Whether `session/update` params only carry the Claude adapter's version-error text in an
// agent message chunk (such updates are dropped).
bool is_version_error_update(const Json& params);

}  // namespace veltrane::host
