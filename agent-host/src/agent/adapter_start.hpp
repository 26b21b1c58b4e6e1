// Making the adapter of an `AgentKey` run: reuse a live one, drop a dead one, restart Grok Build
// on a new sign-in, close the longest-idle adapter while six or more are resident, then start the
// process with its command and environment, watch its standard error, perform the `initialize`
// handshake with its time-outs and record the adapter. Three entries: `ensure_adapter` for callers
// that hold the pool's lock, and `ensure_adapter_locked` and `ensure_adapter_started` that take it.
// The pool's lock is not held across a process start and handshake: starts go one at a time on
// the pool's start lock instead.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/agent/pool.hpp"

namespace veltrane::host {

// The ACP protocol version this program speaks, and the client version it announces.
inline constexpr std::int64_t kAcpProtocolVersion = 1;
inline constexpr std::string_view kAcpClientVersion = "0.1.0";

// The guard of the pool's lock that a caller of ensure_adapter holds.
using AgentMutexGuard = base::async::AsyncMutex::Guard;

// Makes a live adapter that answered `initialize` resident under `key`. The caller holds the
// pool's lock through `guard`; a live adapter is reused under it. A start lets it go: it waits for
// the pool's start lock (starts go one at a time), takes the pool's lock again to look once more
// and make room, and lets it go from the process start until the adapter answered, so that what
// other adapters, sessions and chats need is never held up by a start. On return `guard` holds the
// lock again: anything the caller looked up in the pool's state before must be looked up anew.
// `excluded_session` is a session key whose busy flag does not hold back a Grok Build restart. A
// start takes its id (`last_adapter_id` + 1) before the process starts, and keeps it taken when it
// fails. On failure nothing else is recorded and the started process (its whole group) has been
// killed and waited for; adapters removed or evicted before the failure stay
// removed. A caller that abandons the call leaves nothing recorded and the process killed.
// Errors: the brand's, the command builder's, "could not start the agent adapter ({}): {}",
// "agent stdout unavailable" (and stdin, stderr), "agent initialize failed: {}", "agent speaks
// ACP protocol version {}, this app requires {}", and "the agent host is stopping" once the host's
// task group refuses the adapter's stderr task.
boost::asio::awaitable<std::expected<void, std::string>> ensure_adapter(
    std::optional<std::string> excluded_session, AgentPool& pool, AgentMutexGuard& guard, AgentKey key);

// Takes the pool's lock, settles the key (the given one, else a copy of current_key), normalises
// it, makes it current_key (also when the start then fails) and ensures its adapter. Gives a copy
// of the adapter's initialize result.
boost::asio::awaitable<std::expected<Json, std::string>> ensure_adapter_locked(
    std::shared_ptr<AgentPool> pool, std::optional<AgentKey> key);

// The start that a coding tool's setup asks for: refuses an unsupported brand without taking the
// lock; then, under the lock, the key is current_key when its brand is the same, else the brand
// with empty model and effort; it is normalised, becomes current_key and its adapter is ensured.
// Gives a copy of the adapter's initialize result.
boost::asio::awaitable<std::expected<Json, std::string>> ensure_adapter_started(
    std::shared_ptr<AgentPool> pool, std::string brand);

// Whether an initialize result offers the "cached_token" sign-in method in `authMethods`.
bool has_auth_method(const Json& init_result);

// {"methodId":"cached_token","_meta":{"headless":true}}: Grok Build's `authenticate` params.
Json build_authenticate_params();

}  // namespace veltrane::host
