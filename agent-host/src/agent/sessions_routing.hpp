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

// Rewrites the params of one incoming message of the adapter with id `serial` (0: a message of the
// pool itself, whose `sessionId` is a session key already): `sessionId` becomes the key of the
// session open on that adapter under that id, or empty when there is none; a `subagent_update`
// records its child (under the root when the sender is itself a child) with its active flag; a
// message of a known child of that adapter gets `sessionId` = its root and `childSessionId` = the
// child. Anything else passes unchanged. Takes the two table locks one after the other, each
// briefly; never the pool's lock, never waits, no I/O.
Json dispatch_session_update(AgentPool& pool, std::uint64_t serial, Json params);

// Records that the session `session_key` is open on the adapter with id `adapter` under the ACP id
// `session_id`, in place of where it was open before.
void bind_session_route(AgentPool& pool, std::uint64_t adapter, std::string session_id,
                        const std::string& session_key);

// A key for a session the agent opened as `session_id`: that id, or when another session already
// has it as its key, the first of "{session_id}~2", "{session_id}~3" ... that none has.
std::string unused_session_key(const AgentPoolState& state, const std::string& session_id);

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
