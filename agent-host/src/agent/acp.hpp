// ACP (the Agent Client Protocol: JSON-RPC 2.0, one compact JSON message a line) as it appears on
// an agent adapter's standard streams: the frames this program writes, the classification of every
// line an adapter writes, and the JSON bodies of the handshake, session parameters and answers.
//
// Everything here is a pure function over values: no I/O, no state, callable from any thread. The
// runtime (runtime.hpp) writes these frames and reads the adapter's lines.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace veltrane::host {

using Json = nlohmann::ordered_json;

// An agent's error answer to one of our requests. `data` is present whenever the agent's error
// object has a `data` key, also when its value is null.
struct AgentError {
  std::int64_t code = 0;
  std::string message;
  std::optional<Json> data;

  friend bool operator==(const AgentError&, const AgentError&) = default;
};

// A request from the agent. Its id is kept as the JSON value the agent sent, to be echoed unchanged.
struct AcpRequest {
  std::string method;
  Json id;
  Json params;  // null when absent
};

struct AcpNotification {
  std::string method;
  Json params;  // null when absent
};

// An answer to one of our requests, which are numbered with unsigned 64-bit integers.
struct AcpResponse {
  std::uint64_t id = 0;
  std::expected<Json, AgentError> outcome;
};

using AcpMessage = std::variant<AcpRequest, AcpNotification, AcpResponse>;

// Frames: compact JSON texts without a line end, keys in the fixed order of the protocol
// (`jsonrpc` "2.0" first). Texts that are not valid UTF-8 are written with U+FFFD in place of the
// bad bytes, so building a frame never fails.
std::string acp_request_frame(std::uint64_t id, std::string_view method, Json params);
std::string acp_notification_frame(std::string_view method, Json params);
std::string acp_result_frame(const Json& id, Json result);
// Never carries `data`.
std::string acp_error_frame(const Json& id, std::int64_t code, std::string_view message);

// The longest line an adapter may write (its line feed not counted). A longer one is a read error of
// that adapter, as a line that is not UTF-8 is: no message of the protocol comes near it, and
// without a bound one endless line would take all the memory there is.
inline constexpr std::size_t kMaxAgentLineBytes = std::size_t{64} << 20;

// The most values one line of an adapter may hold (every scalar, list, object and member value
// counts one). The line's bytes are bounded above, and so are the bytes of its strings, but not
// what its values take once read: two bytes of text ("0,") make a node of 16 bytes, three ("[],")
// one of about 50. A line past this bound costs at most a few tens of MB while it is refused, and
// is refused before its value is built whole. Sound messages hold far fewer: a diff or a file's
// text is one string, and a tool call's input holds some thousands of values at most.
inline constexpr std::size_t kMaxAgentLineValues = 500'000;

// Classifies one line that an adapter wrote (without its line feed). Nothing when the line is not a
// JSON-RPC message this program can use: blank, not one JSON object, or a response whose id is not
// an unsigned integer. The `jsonrpc` member is never looked at. A line whose JSON passes a bound of
// the reader (nested deeper than base::kMaxJsonDepth, or more than kMaxAgentLineValues values) is
// a fault of the adapter's stream, as a line past kMaxAgentLineBytes is: the error says which, as
// "a line nested deeper than 256 levels".
std::expected<std::optional<AcpMessage>, std::string> classify_acp_line(std::string_view line);

// The same, with a line past a bound taken as no message.
std::optional<AcpMessage> parse_acp_message(std::string_view line);

// "agent error {code}: {message}", followed by ": {detail}" when `data` (a text, or an object's
// text `message`) adds something that is not empty and not the message itself.
std::string format_agent_error(const AgentError& error);

// ---- Handshake and session parameters ----

// The `initialize` params: protocol version 1, our client capabilities (no file system, no
// terminal, form elicitation, and subagents when `subagents` is set) and client info.
Json build_initialize_params(std::string_view client_version, bool subagents);
// The same, with subagents on unless VELTRANE_SUBAGENTS, trimmed, is "flat" in any ASCII case.
// Reads the environment at every call.
Json initialize_params(std::string_view client_version);

// The name under which the host registers the session's own MCP server with the agent. Only a
// tool of this server counts as the product's own when permission requests are answered.
inline constexpr std::string_view kSessionMcpServerName = "veltrane-session";

// The workspace's MCP server that a session's agent calls back into.
struct McpServerEntry {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value; in order
};
// {"type":"http","name":"veltrane-session","url":...,"headers":[{"name":..,"value":..},...]}
void to_json(Json& out, const McpServerEntry& entry);

// Headers: Authorization "Bearer {token_text}" always; X-Veltrane-Tools and X-Veltrane-Session
// only when their texts are not empty.
McpServerEntry session_mcp_server(std::string_view server_url, std::string_view token_text,
                                  std::string_view tool_set, std::string_view session_id);

// `session/new` params: `cwd`, `mcpServers`, and, when there is something to say, Claude Code's
// options under `_meta` (the denied project servers and the session token).
Json session_new_params(std::string_view cwd, Json mcp_servers,
                        const std::vector<std::string>& denied_server_names,
                        const std::optional<std::string>& session_token);

// The names of the MCP servers declared in coding-tool configuration documents (their
// `mcpServers` objects) that are this system's own, sorted byte-wise and without repeats.
std::vector<std::string> own_mcp_server_names(const std::vector<Json>& documents,
                                              std::string_view server_url, bool widened);

// The result of `session/request_permission`: the selected option, or cancelled without one.
Json permission_outcome(const std::optional<std::string>& option_id);

// The result of `elicitation/create` from the user's answer: {"action":"accept","content":{..}},
// {"action":"decline"} or {"action":"cancel"}. Fails with "an accepted answer carries an object"
// or "an answer is accept, decline or cancel".
std::expected<Json, std::string> parse_elicitation_answer(const Json& answer);

}  // namespace veltrane::host
