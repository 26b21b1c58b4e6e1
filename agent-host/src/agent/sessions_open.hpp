// Opening a fresh ACP session on the pool: room made among the pool's sessions, the adapter of the
// key running, the agent's HTTP MCP support checked, the working folder and the session's own MCP
// server prepared, the adapter signed in where its brand needs it, `session/new` sent and the
// session recorded under the id the agent gave (or, when another session already has that key,
// one made from it: adapters choose their ids on their own).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/agent/pool.hpp"

namespace veltrane::host {

// At this many idle sessions (parked and lane-held ones included) opening a session first closes
// the longest-idle one that is neither busy nor in a lane.
inline constexpr std::size_t kMaxIdleSessions = 64;

// The Authorization value a Claude adapter gets in place of the session token, which travels in
// the session's environment instead.
inline constexpr std::string_view kSessionTokenPlaceholder = "${VELTRANE_SESSION_TOKEN}";

// What open_session is given besides the pool.
struct OpenSessionRequest {
  // The working folder; none: a new folder under HOME/agent-sessions.
  std::optional<std::filesystem::path> cwd;
  // The adapter; none: the pool's current agent choice.
  std::optional<AgentKey> agent_key;
  // The session's MCP endpoint on the workspace, used unchanged.
  std::string mcp_url;
  // The bearer token the session's MCP server accepts. Never logged.
  std::string session_token;
  // "task" for a card task, "board" otherwise; sent as X-Veltrane-Tools.
  std::string tool_set;
  // Sent as X-Veltrane-Session.
  std::string session_text;
};

// Opens a session and answers {"session_id" (the session's key), "modes", "models", "cwd"} in that
// order, or an error text: the key's or the adapter start's, "this agent does not support HTTP MCP
// servers", the folder's, the sign-in's (the brand's sentence, ": ", the agent's error), the Grok
// Build "not signed in" sentence, `session/new`'s unchanged, or "agent returned no sessionId".
// The pool's lock is held for the bookkeeping (and for an adapter start up to the spawn, see
// ensure_adapter), never across `authenticate` or `session/new`. The normalised key becomes the pool's current agent choice even when a later
// step fails; nothing is recorded unless the whole call succeeds.
boost::asio::awaitable<std::expected<Json, std::string>> open_session(std::shared_ptr<AgentPool> pool,
                                                                      OpenSessionRequest request);

// The `authenticate` params the brand signs in with on an adapter not yet signed in, or none when
// it sends no `authenticate`. `gemini_method` is what gemini_auth_method_id gave (Antigravity
// only; none: no sign-in).
std::optional<Json> sign_in_params(std::string_view brand, const std::optional<std::string>& gemini_method);

// The sentence put before the agent's error when the brand's `authenticate` fails.
std::string_view sign_in_failure_text(std::string_view brand);

}  // namespace veltrane::host
