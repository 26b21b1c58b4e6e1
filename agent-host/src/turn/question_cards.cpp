/*
 * Provides the bodies of a permission record's two tasks. post_permission_question waits the
 * question delay, claims one of the turn's question slots, posts an ask to the kickoff push and
 * stores the returned question id in the record. post_permission_timeout waits the time-out and
 * marks the approval message expired under the chat lock. It then takes the record, answers the
 * agent without an option, cancels the turn, reports the time-out, posts a notice and wakes the
 * chat. Both hold only a weak turn handle and stop early if the turn or the record is gone.
 */
#include "agent-host/src/turn/question_cards.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/cid.hpp"
#include "agent-host/src/log.hpp"
#include "agent-host/src/messages.hpp"
#include "agent-host/src/session/agent_sessions.hpp"
#include "agent-host/src/session/calls.hpp"
#include "agent-host/src/session/thread_session.hpp"
#include "agent-host/src/turn/turn_state.hpp"
#include "base/async/interval.hpp"

namespace veltrane::host {

namespace asio = boost::asio;
using base::Json;
namespace keys = message_keys;

namespace {

// A turn posts at most this many question cards.
constexpr std::uint64_t kMostQuestions = 3;
// A 429 answer ends the question quietly, without a log line.
constexpr std::uint16_t kTooManyRequests = 429;

// The pointer is only valid inside the update that found it.
PermissionRecord* find_record(TurnData& data, std::string_view request_id) {
  auto it = std::find_if(data.permission_records.begin(), data.permission_records.end(),
                         [&](const PermissionRecord& r) { return r.request_id == request_id; });
  return it == data.permission_records.end() ? nullptr : &*it;
}

// A copy of the record's fields, so the post can run outside the turn lock.
struct QuestionCopy {
  std::string kickoff_push;
  std::string summary;
  std::vector<std::string> labels;
};

}  // namespace

asio::awaitable<void> post_permission_question(std::string request_id, std::chrono::milliseconds delay,
                                               std::weak_ptr<TurnState> weak) {
  co_await base::async::sleep_for(delay);
  auto turn = weak.lock();
  // A turn without a backend has no card to ask on (run_turn makes the same test).
  if (!turn || !turn->backend) co_return;
  auto copy = turn->data.update([&](TurnData& data) -> std::optional<QuestionCopy> {
    PermissionRecord* record = find_record(data, request_id);
    if (!record) return std::nullopt;
    // The slot and the summary are claimed before posting. A failed post still uses one of the
    // three, and a later request with the same summary never gets a card.
    if (data.questions_posted >= kMostQuestions ||
        std::find(data.asked_summaries.begin(), data.asked_summaries.end(), record->summary) !=
            data.asked_summaries.end()) {
      return std::nullopt;
    }
    ++data.questions_posted;
    data.asked_summaries.push_back(record->summary);
    return QuestionCopy{record->kickoff_push, record->summary, record->option_labels};
  });
  if (!copy) co_return;
  // The snapshot's card id is also the one used to dismiss a card whose record is gone.
  const SessionState snapshot = snapshot_session(*turn->session);
  const std::string agent =
      snapshot.agent_name.empty() ? localize_message(turn->language, keys::kAgentGeneric) : snapshot.agent_name;
  const std::array params{MessageParam{"agent", agent}, MessageParam{"title", copy->summary}};
  Json body = Json::object();
  body["phase"] = "ask";
  body["question"] = localize_message(turn->language, keys::kPermissionQuestion, params);
  body["options"] = copy->labels;
  auto backend = turn->backend;
  auto posted = co_await backend->report_kickoff_permission(std::move(copy->kickoff_push), std::move(body));
  if (!posted) {
    if (posted.error() != kTooManyRequests) {
      log_agent_line(fmt::format("agent host: permission question failed ({})", posted.error()));
    }
    co_return;
  }
  // The question id is read from `question.id` of the answer. It is empty when that is absent, in
  // which case nothing is dismissed.
  std::string question_id(base::text_at(base::json_member(*posted, "question"), "id"));
  const bool settled = turn->data.update([&](TurnData& data) {
    PermissionRecord* record = find_record(data, request_id);
    if (record) record->question_id = question_id;
    // The update returns true when the record was taken while the card was being posted.
    return record == nullptr;
  });
  // Answered while the card was being posted: nobody else will dismiss it.
  if (settled && !question_id.empty() && !snapshot.card_id.empty()) {
    turn->tasks->spawn(dismiss_card_question(backend, snapshot.card_id, std::move(question_id)));
  }
}

asio::awaitable<void> post_permission_timeout(std::string request_id, std::chrono::milliseconds timeout,
                                              std::weak_ptr<TurnState> weak) {
  co_await base::async::sleep_for(timeout);
  auto turn = weak.lock();
  if (!turn) co_return;
  struct Copy {
    std::string cid, kickoff_push, question_id, summary;
  };
  // Only copies leave the lock. The chat lock is taken afterwards, never inside it.
  auto copy = turn->data.update([&](TurnData& data) -> std::optional<Copy> {
    PermissionRecord* record = find_record(data, request_id);
    if (!record) return std::nullopt;
    return Copy{record->cid, record->kickoff_push, record->question_id, record->summary};
  });
  if (!copy) co_return;
  {
    // A decision on its way to the agent (`sending`) has claimed the request: it is not open.
    // Marking it expired in this same hold keeps a crossing decision from answering it too.
    auto guard = co_await lock_chat_thread(*turn->chat_thread);
    Json* message = find_by_cid(guard->messages, copy->cid);
    // A message that is missing, already decided or sending is left alone, and so is the record.
    if (!message || base::truthy(base::find_key(*message, "decided")) ||
        base::truthy(base::find_key(*message, "sending"))) {
      co_return;
    }
    (*message)["decided"] = "expired";
    (*message)["state"] = nullptr;
  }
  turn->data.update([&](TurnData& data) {
    // timed_out is set before the take, so settle_taken_record skips dismissing the card. The
    // time-out report below names the question instead.
    if (PermissionRecord* record = find_record(data, request_id)) record->timed_out = true;
  });
  // Removing the record would abort this very task: keep its handle until the end.
  [[maybe_unused]] base::async::TaskHandle self = take_permission_record_for_timeout(*turn, request_id);
  turn->data.update([](TurnData& data) { data.cancel_requested = true; });
  if (auto agent = turn->session->agent) {
    std::string key = get_agent_session_key(*turn->session);
    (void)co_await agent->answer_permission(std::move(key), request_id, std::nullopt);
  }
  SessionCallTimings bound{turn->timings.cancel_bound};
  // The cancel is bounded by the turn's cancel_bound timing.
  co_await cancel_agent_turn(turn->session, bound);
  Json report = Json::object();
  report["phase"] = "timeout";
  report["detail"] = copy->summary;
  // The question_id is sent only when a card was actually posted.
  if (!copy->question_id.empty()) report["question_id"] = copy->question_id;
  if (auto backend = turn->backend) {
    auto reported = co_await backend->report_kickoff_permission(copy->kickoff_push, std::move(report));
    // A failed report is only logged. The notice, the wake and the change notification still
    // follow.
    if (!reported) log_agent_line(fmt::format("agent host: permission timeout report failed ({})", reported.error()));
  }
  std::string notice = localize_message(turn->language, keys::kPermissionTimeout);
  co_await post_turn_notice(std::move(notice), *turn);
  wake_held_chat(*turn->chat_thread);
  notify_turn_change(*turn);
}

PermissionTaskBodies permission_task_bodies() {
  // The order matches the fields of PermissionTaskBodies: question first, then time-out.
  return {post_permission_question, post_permission_timeout};
}

}  // namespace veltrane::host
