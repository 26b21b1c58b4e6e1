// What connects the backend's realtime stream and the periodic catch-up to the host's event
// handling: the realtime event pump hands each record event to the event handler, one at a time
// in arrival order, and after each successful subscription (the first one included) starts one
// kickoff ask followed by one catch-up pass that looks back as far as a reconnection needs; the
// catch-up ticker runs a plain catch-up pass every period as a safety net for events that never
// arrive.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/pb/realtime.hpp"

namespace veltrane::host {

struct HostState;

// The task body: each record event is handled to its end before the next is taken; each
// subscription marker starts run_resubscribe_catch_up in the host's task group without waiting for
// it. Ends silently when the channel closes (after the events already in it), or when aborted.
boost::asio::awaitable<void> run_realtime_event_pump(RealtimeReceiver events, std::shared_ptr<HostState> state);

// Has the sync of every held chat store at once (retry_held_chat_now), then one kickoff ask, then one catch-up pass with `reconnect`
// set.
boost::asio::awaitable<void> run_resubscribe_catch_up(std::shared_ptr<HostState> state);

// The task body: a catch-up pass (`reconnect` not set) one `period` after the start and then every
// period on a fixed schedule (passes that fell behind follow at once, one after the other). Ends
// only when aborted.
boost::asio::awaitable<void> run_catch_up_ticker(std::shared_ptr<HostState> state, std::chrono::milliseconds period);

}  // namespace veltrane::host
