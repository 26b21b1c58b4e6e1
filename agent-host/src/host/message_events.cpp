#include "agent-host/src/host/message_events.hpp"

#include <cstdint>
#include <utility>
#include <variant>

#include "agent-host/src/ask.hpp"
#include "agent-host/src/chat/history.hpp"
#include "agent-host/src/chat/storing.hpp"
#include "agent-host/src/cid.hpp"
#include "agent-host/src/relay/core.hpp"
#include "agent-host/src/relay/hold.hpp"
#include "agent-host/src/session/calls.hpp"
#include "agent-host/src/turn/turn_answers.hpp"
#include "agent-host/src/turn/turn_state.hpp"

namespace veltrane::host {

namespace asio = boost::asio;
using base::Json;

namespace {

// The cid of the message stored under `record_id`; empty when none is.
std::string stored_cid_of(const ChatThreadState& state, std::string_view record_id) {
  for (const auto& [cid, row] : state.stored) {
    if (row.id == record_id) return cid;
  }
  return {};
}

// The cid of the row a running store is creating as `record`; empty when none is.
std::string creating_cid_of(const ChatThreadState& state, const Json& record) {
  auto found = state.creating.find(stored_seq(record));
  return found == state.creating.end() ? std::string() : found->second;
}

// Where a message with `seq` goes: after the last message whose stored seq is not above it, both
// read as signed numbers; a message not stored yet counts as -1, so a new message never goes ahead
// of a row this computer has not written yet.
std::size_t insertion_index(const ChatThreadState& state, std::uint64_t seq) {
  const auto wanted = static_cast<std::int64_t>(seq);
  for (std::size_t i = state.messages.size(); i > 0; --i) {
    auto found = state.stored.find(get_record_cid(state.messages[i - 1]));
    const std::int64_t at = found == state.stored.end() ? -1 : static_cast<std::int64_t>(found->second.seq);
    if (at <= wanted) return i;
  }
  return 0;
}

MessageApplyResult insert_created(ChatThreadState& state, const Json& record, const std::string& id) {
  if (!stored_cid_of(state, id).empty()) return {};
  Json message = message_from_record(record);
  std::string cid = "r_" + id;
  message["cid"] = cid;
  const std::uint64_t seq = stored_seq(record);
  state.stored[cid] = StoredRow{id, text_digest(message_json_text(message)), seq};
  if (seq > state.last_seq) state.last_seq = seq;
  const std::size_t at = insertion_index(state, seq);
  state.messages.insert(state.messages.begin() + static_cast<std::ptrdiff_t>(at), std::move(message));
  return {MessageApplyKind::inserted, std::move(cid)};
}

// `own_write`: the record carries this computer's device. Such an update is the echo of its own
// write and changes nothing, except that a question this computer asked keeps its device when the
// workspace writes the user's decision into it: that decision still counts.
MessageApplyResult replace_updated(ChatThreadState& state, const Json& record, const std::string& id,
                                   std::vector<RemoteAnswer>& decisions, bool own_write) {
  std::string cid = stored_cid_of(state, id);
  // A record of this computer's whose create is not answered yet: only a decision in it counts.
  if (cid.empty() && own_write) cid = creating_cid_of(state, record);
  if (cid.empty()) return {};
  Json message = message_from_record(record);
  message["cid"] = cid;
  Json* current = find_by_cid(state.messages, cid);
  const std::size_t before = decisions.size();
  // The local copy of a question the agent still waits on wins: its request id lives only here.
  if (current != nullptr && collect_remote_answer(message, *current, decisions)) {
    if (own_write && decisions.size() == before) return {};
    return {MessageApplyKind::protected_copy, std::move(cid)};
  }
  if (own_write) return {};
  state.stored[cid].digest = text_digest(message_json_text(message));
  if (current != nullptr) *current = std::move(message);
  return {MessageApplyKind::replaced, std::move(cid)};
}

MessageApplyResult remove_deleted(ChatThreadState& state, const std::string& id) {
  std::string cid = stored_cid_of(state, id);
  if (cid.empty()) return {};
  state.stored.erase(cid);
  std::erase_if(state.messages, [&](const Json& message) { return has_cid(message, cid); });
  return {MessageApplyKind::removed, std::move(cid)};
}

}  // namespace

MessageApplyResult apply_message_record(ChatThreadState& state, std::string_view device, std::string_view action,
                                        const Json& record, std::vector<RemoteAnswer>& decisions) {
  const std::string_view session = base::text_at(record, "session");
  if (session.empty() || session != state.session_id) return {};
  const std::string id(base::text_at(record, "id"));
  const std::string_view writer = base::text_at(record, "device");
  // A delete is applied whoever wrote it.
  const bool own_write = !writer.empty() && writer == device;
  if (action == "create") return own_write ? MessageApplyResult{} : insert_created(state, record, id);
  if (action == "update") return replace_updated(state, record, id, decisions, own_write);
  if (action == "delete") return remove_deleted(state, id);
  return {};
}

asio::awaitable<void> apply_remote_answer(TurnState& turn, std::string cid, std::optional<Json> answers) {
  std::string request_id;
  Json response = Json::object();
  {
    auto thread = co_await lock_chat_thread(*turn.chat_thread);
    Json* message = find_by_cid(thread->messages, cid);
    if (message == nullptr || !base::truthy(base::find_key(*message, "acp")) ||
        base::text_at(*message, "kind") != "ask" || base::truthy(base::find_key(*message, "decided")))
      co_return;
    // Another answer is on its way to the agent: a second one would find the request gone and
    // turn the first one's result into "expired".
    if (base::truthy(base::find_key(*message, "sending"))) co_return;
    request_id = question_request_id(*message).value_or("");
    if (request_id.empty()) co_return;
    if (answers) {
      response["action"] = "accept";
      response["content"] = build_form_answer(base::json_member(*message, "ask"), *answers);
    } else {
      response["action"] = "decline";
    }
    (*message)["sending"] = true;
  }
  const auto answered = co_await answer_agent_question(turn.session, std::move(response), std::move(request_id));
  {
    auto thread = co_await lock_chat_thread(*turn.chat_thread);
    if (Json* message = find_by_cid(thread->messages, cid)) {
      if (answered) {
        (*message)["decided"] = answers ? "answered" : "declined";
        (*message)["answers"] = answers ? *answers : Json(nullptr);
      } else {
        (*message)["decided"] = "expired";
      }
      base::erase_key(*message, "sending");
      (*message)["state"] = nullptr;
    }
  }
  wake_held_chat(*turn.chat_thread);
  notify_turn_change(turn);
}

asio::awaitable<void> apply_message_event(std::shared_ptr<HeldChat> held, std::string action, Json record) {
  std::vector<RemoteAnswer> decisions;
  MessageApplyResult result;
  {
    auto thread = co_await lock_chat_thread(*held->thread);
    result = apply_message_record(*thread, held->thread->device, action, record, decisions);
  }
  for (RemoteAnswer& decision : decisions) {
    if (auto* approval = std::get_if<ApprovalAnswer>(&decision)) {
      co_await apply_permission_decision(*held->turn, std::move(approval->cid), std::move(approval->option));
    } else {
      auto& ask = std::get<AskAnswer>(decision);
      co_await apply_remote_answer(*held->turn, std::move(ask.cid), std::move(ask.answers));
    }
    wake_held_chat(*held->thread);
  }
  if (result.kind != MessageApplyKind::inserted) co_return;
  std::optional<Json> inserted;
  {
    auto thread = co_await lock_chat_thread(*held->thread);
    if (const Json* message = find_by_cid(thread->messages, result.cid)) inserted = *message;
  }
  if (inserted && base::text_at(*inserted, "role") == "user") hand_row_to_intake(held, std::move(*inserted));
}

}  // namespace veltrane::host
