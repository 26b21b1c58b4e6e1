// The ACP update pump: the task of the agent host that takes what the adapters send on their
// own (session updates, permission requests, form requests, the end of their output) and the
// turns' barriers off the pool's event channel. Each adapter's events go to a lane of their own
// (a task per adapter, the pool's own events in one more), handled there one at a time and in
// the order sent: an adapter that floods or whose events are slow to handle holds up its own
// chats only.
//
// Updates and requests are routed to their top-level session (a subagent's to its parent) by the
// adapter that sent them and the session id it used, and handed to the turn code; a reported mode
// change is recorded in the pool's session; an ended adapter leaves the pool (its sessions stay,
// to be reopened) and the questions of its sessions' chats expire; a barrier is signalled once
// everything sent before it has been handled in the lane of its session's adapter (and in the
// pool's own), or in every lane when it names no session open on an adapter.
//
// The pool's lock is held only to look up, set, remove and copy; never while the turn code or the
// expiry of asks runs.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/agent/runtime.hpp"
#include "base/async/channel.hpp"

namespace veltrane::host {

struct AgentPool;
struct HostState;

// Handles one event completely (the caller awaits it before taking the next one).
boost::asio::awaitable<void> handle_pool_event(AgentPool& pool, const std::shared_ptr<HostState>& state,
                                               AgentEvent event);

// The task body: hands every event of `events` to its adapter's lane (lanes run as tasks of the
// pool's task group); ends when every sender is gone and the lanes have handled the events
// already sent, or when aborted.
boost::asio::awaitable<void> run_acp_update_pump(base::async::ChannelReceiver<AgentEvent> events,
                                                 std::shared_ptr<AgentPool> pool, std::shared_ptr<HostState> state);

}  // namespace veltrane::host
