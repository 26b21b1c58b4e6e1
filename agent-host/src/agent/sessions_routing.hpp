// Where the messages of the adapters go: every `session/update`, permission request and question
// is given its session key (an alias of a reopened session translated, a sub-agent's message
// folded into its root session) before the host routes it; the running child sessions of a
// session; and the runtime and ACP id of a session that is open right now, for the operations
// that talk to it without reopening it (steer, cancel, answers).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/agent/sessions.hpp"

namespace veltrane::host {

// Above this many entries the child table drops its inactive ones.
inline constexpr std::size_t kMaxChildSessions = 512;

// Rewrites the params of one incoming message: `sessionId` becomes the session key when it is an
// alias; a `subagent_update` records its child (under the root when the sender is itself a
// child) with its active flag; a message of a known child gets `sessionId` = its root and
// `childSessionId` = the child. Anything else passes unchanged. Takes the two table locks one
// after the other, each briefly; never the pool's lock, never waits, no I/O.
Json dispatch_session_update(AgentPool& pool, Json params);

// The active children recorded under the session key, in no particular order.
std::vector<std::string> running_child_sessions(AgentPool& pool, std::string_view session_key);

// The runtime and ACP session id of the session when it is open on its adapter right now (its
// adapter resident with the start number the session was opened on, and alive); nothing is
// started or reopened. Fails with "unknown agent session" or "agent is not running" (a parked
// session and one whose adapter was replaced or stopped included). Holds the pool's lock only
// for the lookup.
boost::asio::awaitable<std::expected<LiveSession, std::string>> resolve_live_session(
    std::shared_ptr<AgentPool> pool, std::string session_key);

}  // namespace veltrane::host
