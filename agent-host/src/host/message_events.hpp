// Chat-message record events of a chat this computer holds. The backend's create, update and
// delete of an `ai_chat_messages` record are mirrored into the held chat's local copy; an update
// that answers one of the agent's open questions (an approval's `remote_choice`, an ask's
// `remote_answer`) is carried to the agent instead of overwriting the local copy; and every user
// message that arrives new goes to the relay's message intake, once.
//
// Locks: the chat thread's lock is held only while the local copy is read or changed; it is
// released before a decision is carried out, before the agent is answered and before the intake
// is started, and messages are found again by cid afterwards.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/relay/remote_answers.hpp"
#include "base/json.hpp"

namespace veltrane::host {

struct TurnState;

// What one event did to the local copy.
enum class MessageApplyKind { none, inserted, replaced, protected_copy, removed };

struct MessageApplyResult {
  MessageApplyKind kind = MessageApplyKind::none;
  std::string cid;  // of the message concerned; empty for none

  friend bool operator==(const MessageApplyResult&, const MessageApplyResult&) = default;
};

// Applies one record event to the thread's state; the caller holds the thread's lock. `device` is
// the thread's own device id (an event carrying it echoes this computer's write and is ignored,
// deletes excepted). Events of another chat session, creates of a record already known and
// updates or deletes of records not known change nothing. A new message gets the cid "r_" and its
// record id and is placed after the last message whose stored seq is not above its own (a message
// not stored yet counts as -1). An update of an open question of the agent is not applied;
// the answer it carries, if any, is appended to `decisions`.
MessageApplyResult apply_message_record(ChatThreadState& state, std::string_view device, std::string_view action,
                                        const base::Json& record, std::vector<RemoteAnswer>& decisions);

// Answers the agent's open form question of the ask message `cid`: "accept" with the form answer
// built from `answers`, or "decline" without answers. The message is claimed (`sending`) while the
// agent is answered and then marked "answered" or "declined" with its answers, or "expired" when
// the answer failed; its `state` is cleared either way. An ask that is not open any more (decided,
// being sent, no request id) is left alone.
boost::asio::awaitable<void> apply_remote_answer(TurnState& turn, std::string cid,
                                                 std::optional<base::Json> answers);

// Handles one `ai_chat_messages` event of the held chat: applies it, carries out the decisions it
// carried (in order, waking the chat's sync after each), and hands a newly inserted user message
// to the message intake. Never fails.
boost::asio::awaitable<void> apply_message_event(std::shared_ptr<HeldChat> held, std::string action,
                                                 base::Json record);

}  // namespace veltrane::host
