/*
 * Closes a turn's approval and ask messages and the agent requests behind them. Each function
 * changes messages under the chat-thread lock, releases it, then awaits the session calls, and
 * locks again to record the outcome. The `sending` flag and the `decided`/`state` fields carry the
 * claim across those waits. Wakes and notifications come only after the lock is released.
 */
#include "agent-host/src/turn/turn_answers.hpp"

#include <utility>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/cid.hpp"
#include "agent-host/src/session/agent_sessions.hpp"
#include "agent-host/src/session/calls.hpp"
#include "agent-host/src/session/thread_session.hpp"
#include "agent-host/src/turn/permissions.hpp"
#include "agent-host/src/turn/turn_state.hpp"

namespace veltrane::host {

namespace asio = boost::asio;
using base::Json;

std::optional<std::string> question_request_id(const Json& message) {
  const Json* state = base::find_key(message, "state");
  if (!state) return std::nullopt;
  auto id = base::text_at(*state, "request_id");
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

std::vector<std::string> open_question_request_ids(const std::vector<Json>& messages, std::string_view kind) {
  std::vector<std::string> ids;
  for (const auto& message : messages) {
    // Only open messages of the given kind whose state holds a request id contribute; the others
    // are skipped silently.
    if (!is_open_request(message) || base::text_at(message, "kind") != kind) continue;
    if (auto id = question_request_id(message)) ids.push_back(std::move(*id));
  }
  return ids;
}

asio::awaitable<void> apply_permission_decision(TurnState& turn, std::string cid, std::string kind) {
  std::string request_id;
  std::optional<std::string> option_id;
  {
    auto thread = co_await lock_chat_thread(*turn.chat_thread);
    Json* message = find_by_cid(thread->messages, cid);
    if (!message) co_return;
    // A message another answer (or the time-out) has claimed is no longer open.
    if (!is_open_request(*message) || base::truthy(base::find_key(*message, "sending"))) co_return;
    request_id = question_request_id(*message).value_or("");
    if (request_id.empty()) co_return;
    // A reject looks up the option stored under "reject_once". Without a matching option,
    // option_id stays empty and the request is answered without one.
    const std::string_view key = kind == "reject" ? std::string_view("reject_once") : std::string_view(kind);
    if (const Json* options = base::find_key(*message, "acp_options")) {
      auto option = base::text_at(*options, key);
      if (!option.empty()) option_id = std::string(option);
    }
    (*message)["sending"] = true;
  }
  take_permission_record(turn, request_id);
  // The answer is sent outside the lock; another task may change the thread meanwhile.
  auto answered = co_await answer_permission_request(turn.session, std::move(option_id), request_id);
  {
    auto thread = co_await lock_chat_thread(*turn.chat_thread);
    // The message is looked up again, since it may have gone while unlocked. A message that is
    // gone just skips the marking.
    if (Json* message = find_by_cid(thread->messages, cid)) {
      base::erase_key(*message, "sending");
      if (!answered) {
        (*message)["decided"] = "expired";
      } else {
        (*message)["decided"] = kind == "reject" ? "skip" : "apply";
        if (kind == "allow_always") (*message)["always"] = true;
      }
      (*message)["state"] = nullptr;
    }
  }
  wake_held_chat(*turn.chat_thread);
  notify_turn_change(turn);
}

namespace {

// The request ids of the approvals and of the asks that were open.
struct OpenRequestIds {
  std::vector<std::string> approvals;
  std::vector<std::string> asks;
};

// Drops the turn's permission records and marks every open request of the thread "expired".
asio::awaitable<OpenRequestIds> expire_open_requests(TurnState& turn) {
  // The ids are collected first, and each record is then taken through take_permission_record.
  std::vector<std::string> ids = turn.data.update([](TurnData& data) {
    std::vector<std::string> out;
    for (const auto& record : data.permission_records) out.push_back(record.request_id);
    return out;
  });
  for (const auto& id : ids) take_permission_record(turn, id);
  OpenRequestIds open;
  bool changed = false;
  {
    auto thread = co_await lock_chat_thread(*turn.chat_thread);
    // The ids are read before the loop clears `state`, which holds the request id that
    // question_request_id reads.
    open.approvals = open_question_request_ids(thread->messages, "approval");
    open.asks = open_question_request_ids(thread->messages, "ask");
    for (auto& message : thread->messages) {
      if (!is_open_request(message)) continue;
      message["decided"] = "expired";
      message["state"] = nullptr;
      changed = true;
    }
  }
  // Observers are notified only when some message actually changed.
  if (changed) notify_turn_change(turn);
  co_return open;
}

// Answers each request as cancelled (an approval without an option, an ask {"action": "cancel"}).
asio::awaitable<void> release_agent_requests(TurnState& turn, OpenRequestIds open) {
  // Requests are answered one after another, and a failed answer is ignored.
  for (auto& id : open.approvals) (void)co_await answer_permission_request(turn.session, std::nullopt, std::move(id));
  for (auto& id : open.asks) {
    Json answer = Json::object();
    answer["action"] = "cancel";
    (void)co_await answer_agent_question(turn.session, std::move(answer), std::move(id));
  }
}

}  // namespace

asio::awaitable<void> expire_pending_asks(TurnState& turn) {
  OpenRequestIds open = co_await expire_open_requests(turn);
  // The agent's requests behind them are answered too: left open, those of an agent that ended its
  // turn without waiting for them would count against its session's bound of open requests.
  if (!turn.session->agent) co_return;
  co_await release_agent_requests(turn, std::move(open));
}

asio::awaitable<void> stop_turn(TurnState& turn) {
  // The check and the flag are set in one update, so a turn that is not running, or is already
  // being stopped, makes every later call a no-op.
  const bool stopping = turn.data.update([&](TurnData& data) {
    if (!snapshot_session(*turn.session).turn_running || data.cancel_requested) return false;
    data.cancel_requested = true;
    return true;
  });
  if (!stopping) co_return;
  // Messages are expired before the agent is cancelled, and the agent's requests are released only
  // after cancel returns.
  OpenRequestIds open = co_await expire_open_requests(turn);
  wake_held_chat(*turn.chat_thread);
  auto agent = turn.session->agent;
  if (!agent) co_return;
  std::string key = get_agent_session_key(*turn.session);
  (void)co_await agent->cancel(std::move(key));
  co_await release_agent_requests(turn, std::move(open));
}

}  // namespace veltrane::host
