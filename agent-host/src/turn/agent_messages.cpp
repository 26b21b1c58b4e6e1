/*
 * Routes agent events for a chat turn. Streamed session updates are folded into the thread's
 * assistant messages. Permission and question requests are either answered at once by the thread's
 * rules or posted as question cards. handle_agent_request finds the turn by the event's sessionId:
 * updates with no turn are dropped, while requests with no matching turn are released on their
 * adapter so the agent does not wait. Posting a question sets TurnData::split_message, and the
 * next update that carries items calls start_new_message, so later output lands in a new message
 * below the question.
 */
#include "agent-host/src/turn/agent_messages.hpp"

#include <algorithm>
#include <utility>

#include "agent-host/src/ask.hpp"
#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/cid.hpp"
#include "agent-host/src/session/agent_sessions.hpp"
#include "agent-host/src/session/calls.hpp"
#include "agent-host/src/session/thread_session.hpp"
#include "agent-host/src/stream/form.hpp"
#include "agent-host/src/stream/message.hpp"
#include "agent-host/src/stream/permission.hpp"
#include "agent-host/src/tools/brands.hpp"
#include "agent-host/src/turn/permissions.hpp"
#include "agent-host/src/turn/question_cards.hpp"
#include "agent-host/src/turn/subagents.hpp"
#include "agent-host/src/turn/turn_driver.hpp"
#include "agent-host/src/turn/turn_state.hpp"
#include "agent-host/src/turn/turn_tools.hpp"

namespace veltrane::host {

namespace asio = boost::asio;
using base::Json;

namespace {

// The answer for a question that may not be shown as a card: {"action": "cancel"}.
Json cancel_answer() {
  Json answer = Json::object();
  answer["action"] = "cancel";
  return answer;
}

// The key the request came under still belongs to the thread (an empty one on either side passes).
bool session_matches(const TurnState& turn, std::string_view session_id) {
  // A request without a session id, or a thread whose session has no key yet, is treated as
  // matching.
  if (session_id.empty()) return true;
  const std::string key = get_agent_session_key(*turn.session);
  return key.empty() || key == session_id;
}

void stamp_activity(TurnState& turn) {
  // Each permission, question and update refreshes last_activity_ms with the turn's clock.
  const std::int64_t now = turn_now_ms(turn);
  turn.data.update([now](TurnData& data) { data.last_activity_ms = now; });
}

// The option the thread's rules allow at once for a permission-shaped request; empty: ask.
std::string automatic_option(const TurnState& turn, const Json& request) {
  // The thread's own-tool rule is tried first; the level rule applies only when it gives nothing.
  std::string option = auto_allow_own_tool(request);
  if (!option.empty()) return option;
  return auto_allow_by_level(request, get_effective_level(*turn.session),
                             brand_uses_levels(get_session_brand(*turn.session)));
}

// Adds cid, by and board_id, appends the question and asks for a new assistant message after it.
asio::awaitable<Json> post_question(TurnState& turn, Json message) {
  message["cid"] = new_cid(*turn.clock);
  message["by"] = build_agent_participant(turn);
  message["board_id"] = snapshot_session(*turn.session).board_id;
  {
    auto guard = co_await lock_chat_thread(*turn.chat_thread);
    guard->messages.push_back(message);
  }
  turn.data.update([](TurnData& data) { data.split_message = true; });
  co_return message;
}

// Has three outcomes. An automatic option answers at once. When no card may be posted, the request
// is answered with no option. Otherwise a card is posted and recorded.
asio::awaitable<void> handle_permission(std::shared_ptr<TurnState> turn, const Json& params) {
  stamp_activity(*turn);
  const std::string option = automatic_option(*turn, params);
  if (!option.empty()) {
    std::string request_id(base::text_at(params, "requestId"));
    (void)co_await answer_permission_request(turn->session, option, std::move(request_id));
    co_return;
  }
  if (!co_await may_post_question_card(*turn)) {
    std::string request_id(base::text_at(params, "requestId"));
    (void)co_await answer_permission_request(turn->session, std::nullopt, std::move(request_id));
    co_return;
  }
  Json ask = build_permission_ask(params);
  Json message = co_await post_question(*turn, std::move(ask));
  // Recorded after posting, so the record uses the message as posted, with its cid.
  record_permission_request(*turn, message, permission_task_bodies());
  // The chat is woken first, then turn watchers are told of the change.
  wake_held_chat(*turn->chat_thread);
  notify_turn_change(*turn);
}

// A request shaped as a Codex approval is tried against the permission rules first. Every other
// request, and any approval not allowed at once, becomes a form card.
asio::awaitable<void> handle_question(std::shared_ptr<TurnState> turn, const Json& params) {
  stamp_activity(*turn);
  std::string request_id(base::text_at(params, "requestId"));
  if (auto approval = build_codex_approval_ask(params)) {
    const std::string option = automatic_option(*turn, *approval);
    if (!option.empty()) {
      Json answer = Json::object();
      // The accepted answer carries the chosen option as content.persist, e.g.
      // {"action":"accept","content":{"persist":"<option>"}}.
      answer["action"] = "accept";
      Json content = Json::object();
      content["persist"] = option;
      answer["content"] = std::move(content);
      (void)co_await answer_agent_question(turn->session, std::move(answer), std::move(request_id));
      co_return;
    }
    // Not allowed at once: the user sees the same request as its form.
  }
  if (!co_await may_post_question_card(*turn)) {
    (void)co_await answer_agent_question(turn->session, cancel_answer(), std::move(request_id));
    co_return;
  }
  const Json* message = base::find_key(params, "message");
  const Json* schema = base::find_key(params, "requestedSchema");
  // A missing message or schema is passed as a null Json.
  auto form = build_form_ask(params, build_form_questions(message ? *message : Json(), schema ? *schema : Json()));
  // When no form can be built from the request, the agent gets a decline rather than a cancel.
  if (!form) {
    Json decline = Json::object();
    decline["action"] = "decline";
    (void)co_await answer_agent_question(turn->session, std::move(decline), std::move(request_id));
    co_return;
  }
  // Unlike a permission card, a form card is not recorded here.
  co_await post_question(*turn, std::move(*form));
  wake_held_chat(*turn->chat_thread);
  notify_turn_change(*turn);
}

// Releases a request that no held chat can answer, so the agent's prompt does not hang on it. It
// is answered on the adapter that sent it: its id may name another adapter's open request too.
asio::awaitable<void> release_unheld(const AgentMessageRouting& routing, std::uint64_t adapter, const Json& record,
                                     bool permission) {
  // Adapter 0 carries no serial to answer on, so nothing is sent.
  if (!routing.agents || adapter == 0) co_return;
  std::string request_id(base::text_at(record, "requestId"));
  (void)co_await routing.agents->release_request(adapter, std::move(request_id), permission);
}

// A new assistant message after a question: the old one loses its streaming mark and its plan,
// and goes when it holds nothing.
asio::awaitable<void> start_new_message(TurnState& turn) {
  // With no current message there is nothing to close, and no new message is made.
  const std::string old_cid = current_turn_cid(turn);
  if (old_cid.empty()) co_return;
  Json fresh = new_turn_message(turn);
  const std::string new_cid_text(base::text_at(fresh, "cid"));
  {
    auto guard = co_await lock_chat_thread(*turn.chat_thread);
    auto& messages = guard->messages;
    auto old = std::find_if(messages.begin(), messages.end(), [&](const Json& m) { return has_cid(m, old_cid); });
    if (old != messages.end()) {
      base::erase_key(*old, "streaming");
      const Json* plan = base::find_key(*old, "acp_plan");
      // Only a non-empty plan array moves to the new message, so the plan shows under the latest
      // output.
      if (plan && plan->is_array() && !plan->empty()) {
        fresh["acp_plan"] = *plan;
        base::erase_key(*old, "acp_plan");
      }
      const Json* content = base::find_key(*old, "content");
      const Json* tools = base::find_key(*old, "acp_tools");
      // The old message survives if it has non-empty string content, truthy thinking, or a
      // non-empty tool list. One with only a streaming mark and empty content is erased.
      const bool keep = (content && content->is_string() && !content->get_ref<const std::string&>().empty()) ||
                        base::truthy(base::find_key(*old, "thinking")) ||
                        (tools && tools->is_array() && !tools->empty());
      if (!keep) messages.erase(old);
    }
    messages.push_back(std::move(fresh));
  }
  // The new cid is appended to the turn's list and becomes the current one, which later updates
  // write into.
  turn.data.update([&](TurnData& data) {
    data.message_cids.push_back(new_cid_text);
    data.message_cid = new_cid_text;
  });
}

}  // namespace

void collect_sub_tool_ids(std::vector<std::string>& ids, const std::vector<Json>& updates) {
  // For example, "sub:7" is collected and "call_7" is not; duplicates are removed by the caller.
  for (const auto& update : updates) {
    auto id = base::text_at(update, "toolCallId");
    if (id.size() >= 4 && id.starts_with("sub:")) ids.emplace_back(id);
  }
}

asio::awaitable<void> apply_turn_update(std::shared_ptr<TurnState> turn, const Json& params) {
  // Updates that arrive before the turn has a current message are ignored.
  if (current_turn_cid(*turn).empty()) co_return;
  // Only the key: a whole snapshot would copy the queued context texts on every chunk.
  const std::string key = get_agent_session_key(*turn->session);
  const Json* session_id = base::find_key(params, "sessionId");
  // A missing or non-string sessionId, or one for another session, drops the update.
  if (!session_id || !session_id->is_string() || session_id->get_ref<const std::string&>() != key) {
    co_return;
  }
  // Updates from a child session never count toward usage, finished calls or mode changes; they
  // only reach the messages.
  const bool child = !base::text_at(params, "childSessionId").empty();
  // Read in place: the one copy kept is the one queued for the thread below.
  const Json& update = base::json_member(params, "update");
  const std::string_view kind = base::text_at(update, "sessionUpdate");
  const std::int64_t stamp = turn_now_ms(*turn);
  const bool tracked = is_subagent_update(params);
  // The lambda's result becomes `made`. A tracked subagent update goes through
  // track_subagent_update, which may give shown items and changed subagent ids; any other update
  // is shown as it is.
  SubagentUpdates made = turn->data.update([&](TurnData& data) {
    data.last_activity_ms = stamp;
    if (!child && kind == "usage_update") {
      record_session_usage(*turn->session, data.usage, data.label_cache, update);
    }
    if (!child && is_finished_tool_update(update)) data.usage.call_ended = true;
    // Only the first failed server name is kept; later ones do not replace it.
    if (!data.failed_own_server) {
      if (auto name = failed_own_server_name(update)) data.failed_own_server = std::move(name);
    }
    if (tracked) return track_subagent_update(data.subagents, params);
    SubagentUpdates alone;
    alone.updates.push_back(update);
    return alone;
  });
  if (!child && kind == "usage_update") co_await report_turn_model(*turn);
  // A mode change only sets the session's mode; it is not applied to any message.
  if (!child && kind == "current_mode_update") {
    set_current_mode(*turn->session, base::text_at(update, "currentModeId"));
    co_return;
  }
  if (made.updates.empty() && made.changed.empty()) co_return;
  // The flag is cleared in the same update that reads it, so one question opens at most one new
  // message. Changed ids alone never split.
  if (!made.updates.empty() &&
      turn->data.update([](TurnData& data) { return std::exchange(data.split_message, false); })) {
    co_await start_new_message(*turn);
  }
  std::vector<std::string> ids = std::move(made.changed);
  collect_sub_tool_ids(ids, made.updates);
  // Sorting and then unique removes duplicate ids, e.g. {"sub:2","sub:1","sub:2"} becomes
  // {"sub:1","sub:2"}.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  const std::string current = current_turn_cid(*turn);
  const std::int64_t now = turn_now_ms(*turn);
  bool changed = false;
  bool finished = false;
  {
    auto guard = co_await lock_chat_thread(*turn->chat_thread);
    auto& messages = guard->messages;
    // Tool lists are pruned under the same lock, before any items are applied.
    prune_turn_tool_lists(*turn, messages);
    for (const auto& item : made.updates) {
      std::string target = current;
      const std::string_view item_kind = base::text_at(item, "sessionUpdate");
      const std::string_view tool_id = base::text_at(item, "toolCallId");
      // A tool call update, or a subagent's new tool call, goes to the message that already holds
      // the tool. The current message is used when no owner is found.
      if (item_kind == "tool_call_update" || (item_kind == "tool_call" && tool_id.starts_with("sub:"))) {
        if (auto owner = find_tool_owner_cid(*turn, messages, current, tool_id)) target = std::move(*owner);
      }
      Json* message = find_newest_by_cid(messages, target);
      // Items with no target message, or that change nothing, are skipped and do not count as
      // changes.
      if (!message || !apply_turn_message_update(*turn, *message, item)) continue;
      changed = true;
      finished = finished || is_finished_tool_update(item);
      // A result means the tool ended; its id and time are recorded for the subagent.
      if (auto ended = stamp_tool_item(*turn, *message, item, now)) {
        turn->data.update([&](TurnData& data) { record_subagent_ms(data.subagents, ended->first, ended->second); });
      }
    }
    // The newest item of each subagent shows its current details.
    for (const auto& id : ids) {
      auto view = turn->data.update([&](TurnData& data) { return subagent_view(data.subagents, id); });
      if (!view) continue;
      if (auto holder = find_newest_tool_item(*turn, messages, id)) {
        Json& tool = *holder->second;
        const Json* sub = base::find_key(tool, "sub");
        // The sub view is written only when it differs, so an unchanged subagent neither edits the
        // message nor wakes the thread.
        if (!sub || !base::json_equal_strict(*sub, *view)) {
          tool["sub"] = std::move(*view);
          changed = true;
        }
      }
    }
  }
  // The wake happens after the lock is released. `finished` tells it whether any applied item
  // finished a tool.
  if (changed) wake_thread_sync(*turn, finished);
}

asio::awaitable<void> handle_agent_request(const AgentMessageRouting& routing, const AgentEvent& event) {
  const Json* params = nullptr;
  std::uint64_t adapter = 0;
  // Only updates, permissions and questions carry params. Updates keep adapter 0, and requests
  // carry their adapter's serial.
  if (const auto* update = std::get_if<AgentUpdateEvent>(&event)) params = &update->params;
  if (const auto* permission = std::get_if<AgentPermissionEvent>(&event)) {
    params = &permission->record;
    adapter = permission->serial;
  }
  if (const auto* question = std::get_if<AgentQuestionEvent>(&event)) {
    params = &question->record;
    adapter = question->serial;
  }
  if (!params) co_return;
  const bool is_update = std::holds_alternative<AgentUpdateEvent>(event);
  const bool is_permission = std::holds_alternative<AgentPermissionEvent>(event);
  std::string session_id(base::text_at(*params, "sessionId"));
  std::shared_ptr<TurnState> turn;
  // The turn is looked up only when the event names a session and routing can find turns.
  if (!session_id.empty() && routing.find_turn) turn = co_await routing.find_turn(session_id);
  if (is_update) {
    // An update with no turn is dropped; nothing waits on it.
    if (turn) co_await apply_turn_update(std::move(turn), *params);
    co_return;
  }
  // A request with no turn, or whose thread now holds another session key, is released on its own
  // adapter instead of being shown.
  if (!turn || !session_matches(*turn, session_id)) {
    co_await release_unheld(routing, adapter, *params, is_permission);
    co_return;
  }
  if (is_permission) {
    co_await handle_permission(std::move(turn), *params);
  } else {
    co_await handle_question(std::move(turn), *params);
  }
}

}  // namespace veltrane::host
