// Permission records of a turn: a card task's permission request that waits for the user, with
// the question-card task and the time-out task that it owns, and the small look-ups around
// permission answers.
//
// A record is added only for a session with a kickoff (`kickoff_push`) and a positive
// `timeout_min`. Its two tasks start before the record is appended but do not begin before it
// is in the list, so they always find it (unless it was taken meanwhile). Taking a record aborts
// its tasks and dismisses a card that was posted for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/turn/permission_options.hpp"
#include "agent-host/src/turn/turn_state.hpp"
#include "base/json.hpp"

namespace veltrane::host {

// The body of one of a record's tasks: given the request id, its wait (the question delay or the
// time-out) and a weak handle of the turn.
using PermissionTaskBody = std::function<boost::asio::awaitable<void>(
    std::string request_id, std::chrono::milliseconds wait, std::weak_ptr<TurnState> turn)>;

// The question task and the time-out task of a record.
struct PermissionTaskBodies {
  PermissionTaskBody question;
  PermissionTaskBody timeout;
};

// The waits of a record: the time-out is `timeout_min` minutes (fraction of a millisecond
// dropped); the question comes after half of it, but not before `floor`, and never after the
// time-out itself.
struct PermissionWaits {
  std::chrono::milliseconds question_delay{0};
  std::chrono::milliseconds timeout{0};
};
PermissionWaits permission_waits(double timeout_min, std::chrono::milliseconds minute,
                                 std::chrono::milliseconds floor);

// What the record of an approval message asks: its pending summary, else its command, else its
// tool kind; at most 200 UTF-16 code units.
std::string permission_summary(const base::Json& message);

// Adds a record for the approval message (after it was appended to the thread) and starts its
// two tasks; records nothing without a request id, a positive `timeout_min` or a kickoff.
void record_permission_request(TurnState& turn, const base::Json& message,
                               const PermissionTaskBodies& bodies);

// Removes the record of `request_id`, if any, aborts its tasks and, when a card was posted for it
// and it did not time out, dismisses the card. Taking an absent id does nothing.
void take_permission_record(TurnState& turn, std::string_view request_id);

// The same for the record's own time-out task: only the question task is aborted, and the
// time-out task's own handle comes back (empty when the record was gone); the task keeps it until
// it ends, since dropping it aborts the task.
base::async::TaskHandle take_permission_record_for_timeout(TurnState& turn,
                                                           std::string_view request_id);

// Dismisses a posted question card; the outcome is dropped.
boost::asio::awaitable<void> dismiss_card_question(std::shared_ptr<TurnBackend> backend,
                                                   std::string card_id, std::string question_id);

// The most questions for the user (approval and form cards) that a chat shows open at once.
inline constexpr std::size_t kMostOpenQuestionCards = 16;

// Whether an agent's question may become a card in the chat: the turn is still under way (a card
// of an ended turn would only be written to be expired) and the chat shows fewer than
// kMostOpenQuestionCards open questions. The caller answers a refused question as cancelled. The
// first refusal for the bound is logged, and then none until a card is posted again.
boost::asio::awaitable<bool> may_post_question_card(TurnState& turn);

// The localized labels of allow_once, allow_always and reject in the turn's language.
std::vector<std::string> collect_permission_items(const TurnState& turn);

}  // namespace veltrane::host
