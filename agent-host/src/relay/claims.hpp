// Message claims of a held chat: marking the user messages this computer answers as taken
// (`relay_claim` with this device and the time), recording another device's claim on a row, and
// handing the user messages queued while a run worked back to the message intake.
//
// Locks: the thread's lock first, then the chat's relay mutex; the relay mutex only to test or
// move cids, never across a wait.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"

namespace veltrane::host {

struct HeldChat;

// Marks each of `messages` (found in the thread by cid; the caller's copies are read for their
// cid only) as claimed here: `relay_claim` {device, at}, `queued` and `relay_context` removed,
// `placement` "placed" when `placed`. One claim time for all. Every cid then leaves
// `relay_cids` for `taken_cids`, found or not; the chat's sync is woken and its relay state
// publisher started.
boost::asio::awaitable<void> claim_messages(std::shared_ptr<HeldChat> held, std::vector<base::Json> messages,
                                            bool placed);

// Sets the `relay_claim` of the first row whose cid is `cid` (none found: nothing changes). No
// wake: the row reaches the backend with the thread's next store.
boost::asio::awaitable<void> mark_message_claimed(base::Json claim, const HeldChat& held, std::string cid);

// The next batch of queued user rows (take_queued_batch over `relay_cids`, without rows being or
// already relayed: `running_relay_keys`, `taken_cids`); empty when none. Under the thread's lock,
// then the relay mutex.
boost::asio::awaitable<std::vector<base::Json>> collect_queued_followups(HeldChat& held);

// Hands the next batch of queued user rows to the message intake, admitted by its newest row.
boost::asio::awaitable<void> take_queued_followups(std::shared_ptr<HeldChat> held);

}  // namespace veltrane::host
