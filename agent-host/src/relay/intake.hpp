// The message intake: every new user message of a held chat gets exactly one reaction from one
// computer. The intake (one task per message) checks that the chat is this computer's now, then
// steers the message into the running turn, marks it a queued follow-up, or, when the chat is
// idle, admits it and starts the relay for it: this computer waits its place in the user's device
// order (so that the best placed computer answers first), looks again, keeps a kickoff within the
// computer's task limit, and spawns the relay loop.
//
// The held chat's relay sets: `relay_cids` (user messages received, not yet claimed),
// `running_relay_keys` (messages admitted whose relay loop has not ended), `taken_cids` (claimed
// here), `handed_back_cids` (kickoffs dealt with here). A message that leaves the intake
// unclaimed stays in `relay_cids` and out of `running_relay_keys`, so that the hand-back at the
// end of the chat's next relay loop finds it.
//
// The thread's lock is never held across another wait; the relay mutex only to test or move
// cids. Nothing here logs or fails: every refusal ends the task quietly.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"

namespace veltrane::host {

struct HeldChat;

struct RelayIntakeTimings {
  // The wait for each device ahead of this computer in the device order.
  std::chrono::milliseconds device_wait{3'000};
  // The user's agents are read again before a relay start when the list is older than this.
  std::chrono::milliseconds agent_cache_max_age{30'000};
};

// Starts the relay loop of an admitted message (message, batch, cid, chat); returns at once.
using RelayLoopStarter = std::function<void(base::Json, std::optional<std::vector<base::Json>>, std::string,
                                            std::shared_ptr<HeldChat>)>;

struct RelayIntakeOptions {
  RelayIntakeTimings timings;
  // None: spawn_relay_loop_task in the chat's task group.
  RelayLoopStarter start_loop;
};

// Whether the thread holds a message other than `cid` that is no user message (a missing role
// counts) or is claimed: the chat had an exchange before, so a kickoff is no fresh start.
bool has_earlier_exchange(const std::vector<base::Json>& rows, std::string_view cid);

// Marks the thread's open user row `cid` as a queued follow-up (`when_busy` "follow_up",
// `queued` true) and wakes the chat's sync; nothing when the row is gone, not open, or marked so.
boost::asio::awaitable<void> queue_followup(HeldChat& held, std::string cid);

// Starts the relay for an admitted message of an idle chat (its cid in `running_relay_keys`):
// the device-order wait and second look, the kickoff's admission against the task limit, then
// the relay loop. Giving up takes the cid out of `running_relay_keys` again.
boost::asio::awaitable<void> start_message_relay(std::shared_ptr<HeldChat> held, base::Json message,
                                                 std::optional<std::vector<base::Json>> batch, std::string cid,
                                                 bool carries_kickoff, bool earlier_exchange,
                                                 RelayIntakeOptions options = {});

// The intake of one message (a copy of the thread's row), with the batch of queued follow-ups it
// stands for when given.
boost::asio::awaitable<void> run_message_intake(std::shared_ptr<HeldChat> held, base::Json message,
                                                std::optional<std::vector<base::Json>> batch,
                                                RelayIntakeOptions options = {});

// Spawns run_message_intake in the chat's task group (the host's); returns at once.
void spawn_message_intake(std::shared_ptr<HeldChat> held, base::Json message,
                          std::optional<std::vector<base::Json>> batch, RelayIntakeOptions options = {});

}  // namespace veltrane::host
