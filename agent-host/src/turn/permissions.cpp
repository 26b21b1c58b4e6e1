/*
 * Keeps a turn's permission records in `TurnData::permission_records`. record_permission_request
 * builds a record and spawns its question and time-out tasks behind a Gate. The gate's permit is
 * held until the record has been pushed, so neither task body runs before the record exists. The
 * two take functions remove a record inside one turn-lock update. They then abort its tasks and
 * spawn the card dismissal outside the lock. Beside these come the wait computation, the summary
 * text and the bound on open question cards.
 */
#include "agent-host/src/turn/permissions.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/log.hpp"
#include "agent-host/src/messages.hpp"
#include "agent-host/src/session/thread_session.hpp"
#include "base/async/gate.hpp"
#include "base/text.hpp"

namespace veltrane::host {
namespace {

namespace asio = boost::asio;
using base::Json;

constexpr std::size_t kSummaryLimit = 200;

// Runs a record's task body once `appended` lets it: the permit is out until the record is in the
// turn's list, and each task passes it on as soon as it has it.
asio::awaitable<void> after_append(std::shared_ptr<base::async::Gate> appended,
                                   PermissionTaskBody body, std::string request_id,
                                   std::chrono::milliseconds wait, std::weak_ptr<TurnState> turn) {
  { auto permit = co_await appended->async_acquire(); }
  // The gate reference is dropped before the body's possibly long wait.
  appended.reset();
  co_await body(std::move(request_id), wait, std::move(turn));
}

std::optional<PermissionRecord> remove_record(TurnState& turn, std::string_view request_id) {
  // The search and the erase happen in one update, so of two concurrent takers only one gets the
  // record.
  return turn.data.update([&](TurnData& data) -> std::optional<PermissionRecord> {
    auto& records = data.permission_records;
    auto found = std::find_if(records.begin(), records.end(),
                              [&](const PermissionRecord& r) { return r.request_id == request_id; });
    if (found == records.end()) return std::nullopt;
    std::optional<PermissionRecord> taken(std::move(*found));
    records.erase(found);
    return taken;
  });
}

void settle_taken_record(TurnState& turn, PermissionRecord& record) {
  record.question_task.abort();
  // A card is dismissed only if a question was posted for it. A timed-out record is skipped
  // because the time-out report carries the question id itself. The dismissal is spawned, so the
  // caller never waits on the backend.
  if (!record.question_id.empty() && !record.timed_out && !record.card_id.empty()) {
    turn.tasks->spawn(
        dismiss_card_question(turn.backend, record.card_id, record.question_id));
  }
}

}  // namespace

PermissionWaits permission_waits(double timeout_min, std::chrono::milliseconds minute,
                                 std::chrono::milliseconds floor) {
  using std::chrono::milliseconds;
  // Kept within what a timer can wait for; anything near it is "never" for a turn.
  constexpr double kLongest = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 4);
  // For example, timeout_min 0.5 with a 60000 ms minute gives 30000 ms. The question delay is
  // max(15000, floor), capped at 30000. With floor 20000 that is 20000. With a 10000 ms time-out
  // and floor 20000 it is 10000. A NaN or negative product makes both waits 0.
  const double product = timeout_min * static_cast<double>(minute.count());
  const double bounded = std::isnan(product) || product < 0 ? 0 : std::min(product, kLongest);
  const milliseconds timeout(static_cast<std::int64_t>(bounded));
  const milliseconds delay = std::min(std::max(timeout / 2, floor), timeout);
  return {delay, timeout};
}

std::string permission_summary(const Json& message) {
  std::string_view summary = base::text_at(base::json_member(message, "pending"), "summary");
  // An empty pending summary falls back to the command, then to the tool kind. If all three are
  // empty, the summary is empty.
  if (summary.empty()) summary = base::text_at(message, "command");
  if (summary.empty()) summary = base::text_at(message, "tool_kind");
  return base::clip_utf16(summary, kSummaryLimit);
}

void record_permission_request(TurnState& turn, const Json& message,
                               const PermissionTaskBodies& bodies) {
  std::string request_id(base::text_at(base::json_member(message, "state"), "request_id"));
  const SessionState session = snapshot_session(*turn.session);
  // `!(x > 0)` also rejects a NaN timeout_min. The session is snapshotted once, so the card id,
  // the kickoff and the waits come from the same state.
  if (request_id.empty() || !(session.timeout_min > 0) || session.kickoff_push.empty()) return;
  const PermissionWaits waits =
      permission_waits(session.timeout_min, turn.timings.timeout_minute, turn.timings.question_floor);

  PermissionRecord record;
  record.cid = base::text_at(message, "cid");
  record.request_id = request_id;
  record.card_id = session.card_id;
  record.kickoff_push = session.kickoff_push;
  record.summary = permission_summary(message);
  // The labels are captured in the turn's language now, in kPermissionOptionKinds order.
  record.option_labels = collect_permission_items(turn);

  auto appended = std::make_shared<base::async::Gate>();
  // The permit is taken before either task is spawned. Neither body can start until
  // `permit.reset()` below.
  auto permit = appended->try_acquire();  // a new gate is free
  const auto& executor = turn.tasks->executor();
  record.question_task = base::async::spawn_task(
      executor, after_append(appended, bodies.question, request_id, waits.question_delay,
                             turn.self_handle));
  record.timeout_task = base::async::spawn_task(
      executor, after_append(appended, bodies.timeout, request_id, waits.timeout, turn.self_handle));
  // From here on, the list owns the record together with both task handles.
  turn.data.update([&](TurnData& data) { data.permission_records.push_back(std::move(record)); });
  // Releasing the permit lets the tasks into their bodies. The record is already visible to them.
  permit.reset();
}

void take_permission_record(TurnState& turn, std::string_view request_id) {
  auto record = remove_record(turn, request_id);
  if (!record) return;
  // The time-out task is aborted here. settle_taken_record aborts the question task.
  record->timeout_task.abort();
  settle_taken_record(turn, *record);
}

base::async::TaskHandle take_permission_record_for_timeout(TurnState& turn,
                                                           std::string_view request_id) {
  auto record = remove_record(turn, request_id);
  if (!record) return {};
  settle_taken_record(turn, *record);
  // The handle goes back to the caller, which is the time-out task itself. Dropping it there would
  // abort the running task.
  return std::move(record->timeout_task);
}

asio::awaitable<void> dismiss_card_question(std::shared_ptr<TurnBackend> backend,
                                            std::string card_id, std::string question_id) {
  co_await backend->update_card_question(std::move(card_id), std::move(question_id));
}

asio::awaitable<bool> may_post_question_card(TurnState& turn) {
  // A finished turn is refused at once, without counting and without touching the refusal flag.
  if (current_turn_cid(turn).empty()) co_return false;
  std::size_t open = 0;
  {
    // The thread lock is released before the turn lock is taken, so the two are never held
    // together here.
    auto thread = co_await lock_chat_thread(*turn.chat_thread);
    for (const auto& message : thread->messages) open += is_open_request(message) ? 1 : 0;
  }
  const bool room = open < kMostOpenQuestionCards;
  const bool first_refusal = turn.data.update([room](TurnData& data) {
    // The flag is set to "refusing" and its old value is returned. The log fires only on a change
    // from allowed to refused. For example: refused, refused, allowed, refused logs the first and
    // the fourth.
    return !std::exchange(data.refusing_question_cards, !room) && !room;
  });
  if (first_refusal) {
    log_agent_line(fmt::format(
        "agent host: the chat already shows {} questions for the user; the agent's further questions are cancelled",
        open));
  }
  co_return room;
}

std::vector<std::string> collect_permission_items(const TurnState& turn) {
  // Passing the kinds table keeps the labels in its order, which permission_option_kind relies on
  // to map a chosen label back.
  return localize_permission_option(turn.language, kPermissionOptionKinds);
}

}  // namespace veltrane::host
