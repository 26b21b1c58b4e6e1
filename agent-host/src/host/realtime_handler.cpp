#include "agent-host/src/host/realtime_handler.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/host/adopt_on_message.hpp"
#include "agent-host/src/host/adoption.hpp"
#include "agent-host/src/host/held_chats.hpp"
#include "agent-host/src/host/message_events.hpp"
#include "agent-host/src/host/state.hpp"
#include "agent-host/src/relay/apply.hpp"
#include "agent-host/src/relay/core.hpp"
#include "agent-host/src/session/calls.hpp"
#include "agent-host/src/session/thread_session.hpp"
#include "agent-host/src/turn/permission_options.hpp"
#include "agent-host/src/turn/turn_answers.hpp"
#include "agent-host/src/turn/turn_state.hpp"
#include "base/json.hpp"
#include "base/time_format.hpp"

namespace veltrane::host {

namespace asio = boost::asio;
using base::Json;

namespace {

// A permission request of a turn that a card question answered.
struct CardAnsweredRequest {
  std::string cid;
  std::vector<std::string> option_labels;
};

// The card of a chat held for a card task; empty for a chat held by session.
std::string_view held_card_id(const HeldChat& held) {
  if (const auto* card = std::get_if<CardChatKey>(&held.key.value)) return card->card_id;
  return {};
}

asio::awaitable<void> route_chat_message(const std::shared_ptr<HostState>& state, std::string action, Json record) {
  std::string session(base::text_at(record, "session"));
  std::shared_ptr<HeldChat> held = co_await find_held_chat_by_chat_session(state, std::move(session));
  if (held) {
    co_await apply_message_event(std::move(held), std::move(action), std::move(record));
    co_return;
  }
  if (action == "create") state->tasks->spawn(adopt_chat_on_user_message(state, std::move(record)));
}

// The chat session of a held chat was deleted: the chat leaves the host's list (by identity), its
// thread forgets the session, its turn stops, its agent session closes and its messages go.
asio::awaitable<void> forget_held_chat(const std::shared_ptr<HostState>& state, const Json& record) {
  std::string id(base::text_at(record, "id"));
  std::shared_ptr<HeldChat> held = co_await find_held_chat_by_chat_session(state, std::move(id));
  if (!held) co_return;
  {
    auto guard = co_await state->held_chats_lock.lock();
    std::erase(state->held_chats, held);
  }
  {
    auto thread = co_await lock_chat_thread(*held->thread);
    thread->session_id.clear();
    thread->ready = false;
  }
  co_await stop_turn(*held->turn);
  co_await drop_agent_session(held->session);
  {
    auto thread = co_await lock_chat_thread(*held->thread);
    thread->messages.clear();
  }
}

// A chat-session record other than a delete: the held chat that serves it keeps the record and
// applies it; a session nobody holds here is adopted when the workspace just asked this computer
// to relay it.
asio::awaitable<void> route_session_record(const std::shared_ptr<HostState>& state, Json record) {
  const std::string id(base::text_at(record, "id"));
  std::shared_ptr<HeldChat> held = co_await find_held_chat_by_chat_session(state, id);
  if (!held) {
    const HostContext& context = *state->context;
    if (is_relay_controlled_here(record, context.device_id, base::unix_ms_now(*context.clock)))
      state->tasks->spawn(adopt_chat_session(state, std::move(record)));
    co_return;
  }
  bool kept = false;
  {
    auto thread = co_await lock_chat_thread(*held->thread);
    if (!thread->session_id.empty() && thread->session_id == id) {
      // Each heartbeat's echo comes through here with little changed: written in place.
      if (thread->session_record) {
        base::assign_json(*thread->session_record, record);
      } else {
        thread->session_record = record;
      }
      kept = true;
    }
  }
  if (kept) co_await apply_session_record(std::move(held), std::move(record));
}

// An answered card question decides the turn's permission requests posted under it.
asio::awaitable<void> apply_card_question_answer(const HeldChat& held, const Json& record) {
  if (!base::text_equals(base::json_member(record, "status"), "answered")) co_return;
  const std::string_view question_id = base::text_at(record, "id");
  // Requests not yet asked on their card have no question id: an id-less record answers none.
  if (question_id.empty()) co_return;
  std::vector<CardAnsweredRequest> answered = held.turn->data.update([&](TurnData& data) {
    std::vector<CardAnsweredRequest> out;
    for (PermissionRecord& request : data.permission_records) {
      if (request.question_id != question_id) continue;
      request.card_answered = true;
      out.push_back({request.cid, request.option_labels});
    }
    return out;
  });
  const Json& options = base::json_member(record, "options");
  const std::string_view choice = base::text_at(record, "answer_choice");
  for (CardAnsweredRequest& request : answered) {
    std::vector<std::string> labels;
    if (options.is_array() && !options.empty()) {
      for (const Json& option : options) labels.push_back(option.is_string() ? option.get<std::string>() : std::string());
    } else {
      labels = std::move(request.option_labels);
    }
    std::string kind(permission_option_kind(choice, labels));
    co_await apply_permission_decision(*held.turn, std::move(request.cid), std::move(kind));
  }
}

// A cancelled agent run stops the turn of the chat whose session runs that card's agent.
asio::awaitable<void> apply_run_cancelled(const HeldChat& held, std::string_view action, const Json& record) {
  const SessionState session = snapshot_session(*held.session);
  if (action != "update" || !base::text_equals(base::json_member(record, "status"), "cancelled")) co_return;
  if (session.card_id.empty() || session.agent_id.empty()) co_return;
  if (!base::text_equals(base::json_member(record, "card"), session.card_id) ||
      !base::text_equals(base::json_member(record, "agent"), session.agent_id))
    co_return;
  co_await stop_turn(*held.turn);
}

asio::awaitable<void> route_card_record(const std::shared_ptr<HostState>& state, bool question,
                                        std::string_view action, const Json& record) {
  const std::string_view card = base::text_at(record, "card");
  if (card.empty()) co_return;
  const std::vector<std::shared_ptr<HeldChat>> chats = co_await list_held_chats(state);
  for (const auto& held : chats) {
    if (held_card_id(*held) != card) continue;
    if (question) {
      co_await apply_card_question_answer(*held, record);
    } else {
      co_await apply_run_cancelled(*held, action, record);
    }
  }
}

}  // namespace

asio::awaitable<void> handle_realtime_event(const std::shared_ptr<HostState>& state, std::string collection,
                                            std::string action, Json record) {
  if (collection == "ai_chat_messages") {
    co_await route_chat_message(state, std::move(action), std::move(record));
  } else if (collection == "ai_chat_sessions") {
    if (action == "delete") {
      co_await forget_held_chat(state, record);
    } else {
      co_await route_session_record(state, std::move(record));
    }
  } else if (collection == "agent_change_requests") {
    const HostContext& context = *state->context;
    if (action == "create" && base::text_equals(base::json_member(record, "device"), context.device_id) &&
        base::text_equals(base::json_member(record, "user"), context.user_id))
      state->tasks->spawn(report_task_changes(state, std::move(record)));
  } else if (collection == "card_questions") {
    co_await route_card_record(state, true, action, record);
  } else if (collection == "agent_runs") {
    co_await route_card_record(state, false, action, record);
  }
}

}  // namespace veltrane::host
