// Holding chats and taking sessions over: a held chat is filled from the backend (its stored
// records adopted, its session record applied) before the relay uses it; a session the workspace
// points at one of this computer's agents is adopted when a user message arrives for it, and a
// kickoff meant for this computer when nobody took it. Both expire the relayed approvals whose
// agent requests are gone and hand the waiting message to the relay's message intake.
//
// The chat's adoption lock is the one relay lock held across backend calls and waits (the
// adoption tries and their pauses); it is not held while the session record is applied. No plain
// lock is held across a wait; the thread's lock comes before the relay mutex.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/chat/thread.hpp"
#include "base/json.hpp"

namespace veltrane::host {

struct RelayHoldTimings {
  // The pause after failed adoption try n is n times this.
  std::chrono::milliseconds adoption_pause{500};
  // Between two looks for a message's row.
  std::chrono::milliseconds look_pause{400};
};

// How many times one hold tries to adopt the stored records.
inline constexpr int kAdoptionTries = 3;
// Looks for a message's row before and after a resync.
inline constexpr int kFirstPassLooks = 1;
inline constexpr int kSecondPassLooks = 12;

// Whether a session whose `backend` is given may run on one of the user's agents here; asks the
// workspace for the user's agents once when the backend names an agent this computer does not
// know and the list is older than 4 s (or was never read).
boost::asio::awaitable<bool> is_session_for_local_agent(const HostContext& context, const base::Json& backend);

// Fills the chat unless that was done: reads a card's board repository, tries to adopt the stored
// records up to three times (pausing 1, 2, 3 times `adoption_pause` after each failure), then
// applies the stored session record. Whether the records are adopted.
boost::asio::awaitable<bool> hold_session_chat(std::shared_ptr<HeldChat> held, RelayHoldTimings timings = {});

// Adopts the stored records again (once, failures dropped) and re-applies the session record.
boost::asio::awaitable<void> resync_held_chat(std::shared_ptr<HeldChat> held);

// Applies the thread's copy of its session record, the heartbeat's back-off reset first.
boost::asio::awaitable<void> reapply_session_record(std::shared_ptr<HeldChat> held);

// Takes the session over for the message `message_id`: holds the chat, expires stale relayed
// approvals and hands the message's row to the intake, resyncing once when it is not there yet.
// False when the chat could not be held or the message's row was still missing after the second
// pass (the caller may feed the message again later).
boost::asio::awaitable<bool> adopt_session(std::shared_ptr<HeldChat> held, std::string message_id,
                                           RelayHoldTimings timings = {});

// Takes an unclaimed kickoff over: as adopt_session for the kickoff's user row (one that is
// claimed already is left alone).
boost::asio::awaitable<void> adopt_kickoff(std::shared_ptr<HeldChat> held, std::string kickoff_id,
                                           RelayHoldTimings timings = {});

// Marks the chat's pending relayed approvals "expired" (their `relay` member removed) when the
// session is relayed by this computer, and wakes the chat's sync when it changed any.
boost::asio::awaitable<void> expire_relayed_approvals(std::shared_ptr<HeldChat> held);

// The first row whose cid is `cid`, copied under the thread's lock; none when no row has it.
boost::asio::awaitable<std::optional<base::Json>> copy_row_by_cid(const ChatThread& thread, const std::string& cid);

// Keeps the user row's cid in the chat's relay book and starts the message intake for the row
// (no batch). Takes only the relay mutex, briefly; the caller holds no chat lock.
void hand_row_to_intake(const std::shared_ptr<HeldChat>& held, base::Json row);

// Looks up to `looks` times (pausing `look_pause` between) for the row of the stored message
// ("r_" and its id); a user row is handed to the intake. Whether the row was found.
boost::asio::awaitable<bool> relay_stored_message(std::string message_id, int looks, std::shared_ptr<HeldChat> held,
                                                  RelayHoldTimings timings = {});

// The first user row carrying the kickoff is handed to the intake unless it is claimed. Whether
// such a row was found.
boost::asio::awaitable<bool> relay_kickoff_row(std::shared_ptr<HeldChat> held, std::string kickoff_id);

}  // namespace veltrane::host
