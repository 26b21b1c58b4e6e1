/*
 * Creates, resets and reads the shared TurnState of a held chat. new_turn_state fills the fixed
 * parts once, and begin_turn clears the per-turn fields under the turn lock. The small accessors
 * each copy or set one field through that field's own lock. It also builds the agent's participant
 * and new streaming messages, finds what a turn waits for, and spots a failed start of the
 * program's own tool server.
 */
#include "agent-host/src/turn/turn_state.hpp"

#include <utility>

#include "agent-host/src/agent/acp.hpp"
#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/cid.hpp"
#include "agent-host/src/session/thread_session.hpp"
#include "agent-host/src/stream/message.hpp"

namespace veltrane::host {
namespace {

using base::Json;

constexpr std::string_view kOwnServerPrefix = "mcp_startup.";

void replace_every(std::string& text, std::string_view from, std::string_view to) {
  // Searching resumes after the inserted text, so a replacement is never rescanned: "a%2D%2Db"
  // becomes "a--b" in two replacements.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::shared_ptr<TurnState> new_turn_state(TurnStateParts parts) {
  auto turn = std::make_shared<TurnState>();
  turn->language = std::move(parts.language);
  turn->device_name = std::move(parts.device_name);
  // A weak handle to itself, so side tasks that copy it do not keep the state alive.
  turn->self_handle = turn;
  turn->chat_thread = std::move(parts.chat_thread);
  turn->session = std::move(parts.session);
  turn->backend = std::move(parts.backend);
  turn->tasks = std::move(parts.tasks);
  turn->timings = parts.timings;
  turn->clock = parts.clock ? parts.clock : &base::system_clock();
  return turn;
}

void begin_turn(TurnData& data, std::string message_cid, std::int64_t now_ms) {
  // The list is filled from a copy before the cid is moved into `message_cid`; in the other order
  // the list would get an empty cid.
  data.message_cids.assign(1, message_cid);
  data.message_cid = std::move(message_cid);
  data.started_ms = now_ms;
  data.last_activity_ms = now_ms;
  // `last_input_ms` is unsigned, so a negative start time is clamped to 0 instead of wrapping.
  data.last_input_ms = now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms);
  data.cancel_requested = false;
  data.final_usage_sent = false;
  data.ended_with_end_turn = false;
  data.questions_posted = 0;
  data.asked_summaries.clear();
  data.subagents = {};
  data.subagent_tool_ids.clear();
  data.subagent_tool_seen.clear();
  data.usage = {};
  data.reported_model.clear();
  data.usage_queue.reset();
  data.deferred_usage.reset();
  data.failed_own_server.reset();
  // Side tasks that captured the old serial see it differ and stop acting on this turn.
  ++data.turn_serial;
}

void set_turn_notifier(TurnState& turn, TurnNotifier callback) {
  turn.notifier.set(std::move(callback));
}

void notify_turn_change(TurnState& turn) {
  turn.notifier.read([](const TurnNotifier& callback) {
    if (callback) callback();
  });
}

void set_turn_handle(TurnState& turn, AgentEventSender sender) {
  turn.update_channel.set(std::optional<AgentEventSender>(std::move(sender)));
}

std::optional<AgentEventSender> get_turn_handle(TurnState& turn) {
  return turn.update_channel.get();
}

bool read_turn_flag(TurnState& turn) {
  return turn.data.read([](const TurnData& data) { return data.ended_with_end_turn; });
}

std::string current_turn_cid(TurnState& turn) {
  return turn.data.read([](const TurnData& data) { return data.message_cid; });
}

void wake_thread_sync(TurnState& turn, bool forced) {
  const auto now = turn.clock->steady_now();
  const auto throttle = turn.timings.wake_throttle;
  // Check and stamp happen under one lock, so two callers racing within the throttle cannot both
  // wake. With the 800 ms default, after a wake at 0 an unforced call at 800 is dropped (the bound
  // is inclusive) and one at 801 goes through.
  const bool wake = turn.data.update([&](TurnData& data) {
    if (!forced && data.last_wake_at && now - *data.last_wake_at <= throttle) return false;
    data.last_wake_at = now;
    return true;
  });
  if (!wake) return;
  // The dirty flag is set before the wake, and both happen outside the turn lock.
  if (forced) turn.chat_thread->tool_call_finished.store(true);
  wake_held_chat(*turn.chat_thread);
}

boost::asio::awaitable<void> post_turn_notice(std::string text, TurnState& turn) {
  auto state = co_await lock_chat_thread(*turn.chat_thread);
  Json notice = Json::object();
  notice["role"] = "notice";
  notice["content"] = std::move(text);
  state->messages.push_back(std::move(notice));
}

Json build_agent_participant(const TurnState& turn) {
  const SessionState session = snapshot_session(*turn.session);
  Json participant = Json::object();
  participant["kind"] = "acp";
  participant["agent"] = session.agent_id;
  participant["name"] = session.agent_name;
  if (!turn.device_name.empty()) participant["machine"] = turn.device_name;
  return participant;
}

Json new_turn_message(const TurnState& turn) {
  Json message = new_assistant_message();
  message["cid"] = new_cid(*turn.clock);
  message["by"] = build_agent_participant(turn);
  return message;
}

bool is_open_request(const Json& message) {
  const std::string_view kind = base::text_at(message, "kind");
  if (kind != "ask" && kind != "approval") return false;
  if (!base::truthy(base::find_key(message, "acp"))) return false;
  return !base::truthy(base::find_key(message, "decided"));
}

std::optional<std::string> pending_wait_kind(const std::vector<Json>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    // Walks newest first, so the latest open request decides; one whose `sending` is truthy is
    // skipped, and an older one may answer instead.
    if (!is_open_request(*it) || base::truthy(base::find_key(*it, "sending"))) continue;
    // An "approval" request is reported as "permission"; only "ask" keeps its own kind.
    return base::text_at(*it, "kind") == "ask" ? "ask" : "permission";
  }
  return std::nullopt;
}

std::optional<std::string> failed_own_server_name(const Json& update) {
  const Json* id = base::find_key(update, "toolCallId");
  if (!id || !id->is_string()) return std::nullopt;
  const auto& text = id->get_ref<const std::string&>();
  if (text.size() <= 11 || !text.starts_with(kOwnServerPrefix)) return std::nullopt;
  if (base::text_at(update, "status") != "failed") return std::nullopt;
  std::string_view rest = std::string_view(text).substr(kOwnServerPrefix.size());
  // The name is the part after the prefix up to the next dot, or all of it when no dot follows;
  // escaped hyphens and underscores are then restored, so "mcp_startup.a%5Fb.x" yields "a_b".
  std::string name(rest.substr(0, rest.find('.')));
  replace_every(name, "%2D", "-");
  replace_every(name, "%5F", "_");
  // Only the session's own server counts; a failed start of any other server answers none.
  if (name != kSessionMcpServerName) return std::nullopt;
  return name;
}

}  // namespace veltrane::host
