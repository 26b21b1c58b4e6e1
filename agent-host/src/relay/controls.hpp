// How the workspace steers a held chat, and whether the chat is this computer's to serve.
//
// The checks read the chat thread's copy of its session record and its rows under the thread's
// lock. The tasks carry out what a session record asks through `relay_config` (a permission level
// or agent mode, a model, an effort) and `relay_control` ("stop", "fresh"); the code that applies
// session records starts them through the chat's task group and never waits for them.
//
// Locks: the thread's lock before the relay mutex; the relay mutex only to move a few fields;
// nothing is held across a wait.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/relay/core.hpp"
#include "base/json.hpp"

namespace veltrane::host {

struct TurnState;
struct RelayOperations;

// A shared handle of the chat from its own weak one; a chat is used only while it is held, so a
// failed upgrade is an internal fault (std::logic_error).
std::shared_ptr<HeldChat> held_chat_handle(const HeldChat& held);

// The relay operations of the chat's host (empty ones when the chat has no host context).
const RelayOperations& relay_operations_of(const HeldChat& held);

// Starts `task` in the task group of the chat's turn; false when there is none or it is closed.
bool spawn_chat_task(const HeldChat& held, std::function<boost::asio::awaitable<void>()> task);

// Unix milliseconds of the host's clock.
std::int64_t host_now_ms(const HeldChat& held);

// Copies of `backend` and `relay_seen` of the thread's session record (null when missing).
boost::asio::awaitable<SessionRelay> read_session_relay(const HeldChat& held);

// The chat is this computer's now: its agent runs here and no other computer relays it (or that
// one went quiet, or the newest claim is this computer's). Reads under the thread's lock.
boost::asio::awaitable<bool> may_publish_relay(const HeldChat& held);

// The intake's question for one message. The kickoff of a fresh chat (carries a kickoff, no
// earlier exchange) only needs a local agent, asking the user's agents again once when the cache
// is older than 4 s; every other message needs may_publish_relay.
boost::asio::awaitable<bool> should_take_message(const HeldChat& held, bool carries_kickoff, bool earlier_exchange);

// A relay run (or a fresh start) works on the chat, or its session says a turn runs.
bool is_chat_busy(const HeldChat& held);

// Applies the level (else the mode) of the pending configuration request, then settles the
// request: an idle chat hands a changed model or effort to the agent choice; a busy one drops the
// request when its model and effort are in effect already and otherwise leaves it to the run.
boost::asio::awaitable<void> apply_pending_relay_config(std::shared_ptr<HeldChat> held);

// Stops the chat's running turn (nothing when none runs or a stop is under way).
boost::asio::awaitable<void> run_stop_control(std::shared_ptr<TurnState> turn);

// Starts the chat afresh unless it is busy: drops the agent session, adds the fresh-context
// notice, and hands the queued user rows back to the message intake as one batch.
boost::asio::awaitable<void> run_fresh_control(std::shared_ptr<HeldChat> held);

}  // namespace veltrane::host
