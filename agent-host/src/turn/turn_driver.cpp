/*
 * Runs one chat turn from prompt text to a settled assistant message. run_turn appends the
 * message, marks the session running and calls run_round once per round. run_round spawns the
 * prompt as its own task and polls it on a tick. When the program's own tool server failed to
 * start, it can end a silent round early. After the rounds, run_turn stops the heartbeat, drains
 * the update pump, clears the running state, expires open asks and reports the turn. It then posts
 * a notice, hands an error to run_turn_with_session, or settles the message with its stop reason.
 * Turn data and the chat thread are each locked only briefly.
 */
#include "agent-host/src/turn/turn_driver.hpp"

#include <algorithm>
#include <chrono>
#include <expected>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/cid.hpp"
#include "agent-host/src/log.hpp"
#include "agent-host/src/messages.hpp"
#include "agent-host/src/session/calls.hpp"
#include "agent-host/src/session/thread_session.hpp"
#include "agent-host/src/stream/message.hpp"
#include "agent-host/src/turn/card_tasks.hpp"
#include "agent-host/src/turn/turn_answers.hpp"
#include "agent-host/src/turn/turn_failures.hpp"
#include "agent-host/src/turn/turn_state.hpp"
#include "agent-host/src/turn/usage_report.hpp"
#include "base/async/strand.hpp"
#include "base/async/task.hpp"
#include "base/text.hpp"

namespace veltrane::host {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using base::Json;
namespace keys = message_keys;

namespace {

// Rounds allowed when the session sets no maximum.
constexpr int kDefaultRounds = 4;
// Upper bound for a session's maximum; a larger value is clamped down to it.
constexpr std::int64_t kMostRounds = 20;
// The prompt of every round after the first. A further round is sent only after a round stopped
// with kContinueStop and no cancel was requested.
constexpr std::string_view kContinueText = "Continue.";
constexpr std::string_view kContinueStop = "max_turn_requests";
// Cap, in UTF-16 units, on the model label sent in a model report.
constexpr std::size_t kModelLabelUnits = 120;
// Tool items whose id starts with this prefix belong to the program's own tool server start-up and
// never make the turn count as busy.
constexpr std::string_view kOwnStartupPrefix = "mcp_startup.";

using PromptOutcome = std::expected<Json, std::string>;

// The races below are handed to on_own_strand as named functions: g++ 12 destroys a temporary
// made inside a co_await expression twice.
asio::awaitable<bool> notified_within(std::shared_ptr<base::async::Notifier> notifier,
                                      std::chrono::milliseconds bound) {
  asio::steady_timer timer(co_await asio::this_coro::executor, bound);
  // The `||` operator runs both waits and cancels the slower one; the variant's index tells which
  // finished first, 0 being the notifier.
  auto first = co_await (notifier->async_wait(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
  co_return first.index() == 0;
}

// Waits at most `bound` for `notifier`; true when it came.
asio::awaitable<bool> wait_bounded(std::shared_ptr<base::async::Notifier> notifier, std::chrono::milliseconds bound) {
  // The lambda copies the shared pointer, so the notifier outlives the race even if the caller
  // lets go of it.
  auto race = [notifier, bound] { return notified_within(notifier, bound); };
  co_return co_await base::async::on_own_strand(std::move(race));
}

// Returns once the task ends or one tick passes, whichever comes first; the caller then reads the
// result slot. `task` must stay alive until this returns.
asio::awaitable<void> ended_or_tick(const base::async::TaskHandle* task, std::chrono::milliseconds tick) {
  asio::steady_timer timer(co_await asio::this_coro::executor, tick);
  co_await (task->join() || timer.async_wait(asio::use_awaitable));
}

// Whether something of the turn still waits for the user or a tool: an open request anywhere in
// the thread, or a running tool item (other than the tool servers' own start-up) in the turn's
// messages.
bool turn_is_busy(const std::vector<Json>& messages, const std::vector<std::string>& cids) {
  for (const auto& message : messages) {
    // An open request counts wherever it is in the thread, not only in the turn's own messages.
    if (is_open_request(message)) return true;
    auto cid = base::text_at(message, "cid");
    // Running tool items count only in messages whose cid belongs to this turn.
    if (std::find(cids.begin(), cids.end(), cid) == cids.end()) continue;
    const Json* tools = base::find_key(message, "acp_tools");
    if (!tools || !tools->is_array()) continue;
    for (const auto& item : *tools) {
      auto status = base::text_at(item, "status");
      if (status != "in_progress" && status != "pending") continue;
      const Json* id = base::find_key(item, "id");
      const bool startup = id && id->is_string() && id->get_ref<const std::string&>().size() >= 12 &&
                           id->get_ref<const std::string&>().starts_with(kOwnStartupPrefix);
      // A single running item that is not the own start-up is enough; start-up items alone leave
      // the turn idle.
      if (!startup) return true;
    }
  }
  return false;
}

// How one round ended.
struct RoundEnd {
  std::optional<PromptOutcome> outcome;  // none when the round was ended for silence
  // Name of the own tool server that failed, set only when the round was ended for silence.
  std::string stalled_server;
};

using PromptSlot = base::Locked<std::optional<PromptOutcome>>;

// Stores the prompt's outcome in a shared slot, so run_round can check it after each tick without
// joining the task. The slot is shared so it outlives whichever side finishes last.
asio::awaitable<void> prompt_into(std::shared_ptr<ThreadSession> session, std::string text,
                                  std::shared_ptr<PromptSlot> slot) {
  auto outcome = co_await prompt_agent(std::move(session), std::move(text));
  slot->set(std::move(outcome));
}

// Sends the round's prompt and waits for its answer, watching for silence after the program's own
// tool server failed to start.
asio::awaitable<RoundEnd> run_round(std::shared_ptr<TurnState> turn, std::string text) {
  const TurnLimits limits = turn->limits.get();
  // The tick never exceeds the silence limit. With a 1000 ms tick and a 500 ms limit, the check
  // runs every 500 ms.
  const auto tick = std::min(turn->timings.silence_tick, limits.silence_limit);
  auto slot = std::make_shared<PromptSlot>();
  auto executor = co_await asio::this_coro::executor;
  // The prompt runs as a separate task so the loop below can watch for silence while it is
  // outstanding.
  base::async::TaskHandle prompt = base::async::spawn_task(executor, prompt_into(turn->session, std::move(text), slot));
  std::optional<std::chrono::steady_clock::time_point> stall_at;
  std::int64_t busy_ms = 0;
  for (;;) {
    auto race = [&prompt, tick] { return ended_or_tick(&prompt, tick); };
    co_await base::async::on_own_strand(std::move(race));
    // Any stored outcome ends the round, success or error, including an answer that arrives during
    // the stall grace.
    if (auto outcome = slot->get()) co_return RoundEnd{std::move(outcome), {}};
    auto [failed_server, last_activity] = turn->data.update(
        [](TurnData& data) { return std::pair{data.failed_own_server, data.last_activity_ms}; });
    // With no failed own server, the round simply waits for the prompt however long it takes.
    if (!failed_server) continue;
    // Silence is checked only until a stall is found; after that, only the grace period is timed.
    if (!stall_at) {
      bool busy = false;
      {
        // The cids are copied under the turn lock, which is released before the thread lock is
        // taken.
        auto cids = turn->data.update([](TurnData& data) { return data.message_cids; });
        auto thread = co_await lock_chat_thread(*turn->chat_thread);
        busy = turn_is_busy(thread->messages, cids);
      }
      const std::int64_t now = turn_now_ms(*turn);
      if (busy) {
        // A busy moment restarts the silence clock. Example: last activity at 10000, busy seen at
        // 12000, limit 30000. The stall is declared once now reaches 42000.
        busy_ms = now;
      } else if (now - std::max(last_activity, busy_ms) >= limits.silence_limit.count()) {
        // Records when the stall began, then asks the agent to cancel its turn, waiting at most
        // cancel_bound for that call.
        stall_at = turn->clock->steady_now();
        SessionCallTimings bound{turn->timings.cancel_bound};
        co_await cancel_agent_turn(turn->session, bound);
      }
      if (!stall_at) continue;
    }
    // If the prompt still has not answered stall_grace after the stall, the round ends with no
    // outcome and names the failed server.
    if (turn->clock->steady_now() - *stall_at >= limits.stall_grace) {
      co_return RoundEnd{std::nullopt, *failed_server};
    }
  }
}

// Waits until the update pump has handed on everything queued so far. The drain bound gives up on
// a pump that stands still for this turn; one still handing the turn its updates is waited for:
// an agent that streams fast answers its prompt while the pump may still hold far more than a
// bound's worth of its output, and ending the turn then would drop that output (all of it when
// none was handled yet, leaving the failure sentence in place of a good answer). The wait ends:
// the updates before the barrier are finite.
asio::awaitable<void> drain_updates(TurnState& turn) {
  auto sender = get_turn_handle(turn);
  // Without a handle to the pump there is nothing to drain.
  if (!sender) co_return;
  auto done = std::make_shared<base::async::Notifier>();
  // The barrier is queued behind the updates already waiting; its notifier fires when the pump
  // reaches it. If sending fails, there is nothing to wait for.
  if (!sender->send(AgentBarrierEvent{done, get_agent_session_key(*turn.session)})) co_return;
  auto activity = [&turn] { return turn.data.update([](TurnData& data) { return data.last_activity_ms; }); };
  // Each pass waits one drain bound. If the turn's last activity did not move during that bound,
  // the pump is taken as standing still and the wait stops. Otherwise it waits again.
  for (std::int64_t seen = activity();;) {
    if (co_await wait_bounded(done, turn.timings.drain_bound)) co_return;
    const std::int64_t now = activity();
    if (now == seen) co_return;
    seen = now;
  }
}

asio::awaitable<void> settle_first(const ChatThread& thread, std::string_view cid, std::string_view stop_reason,
                                   std::string_view fallback) {
  auto guard = co_await lock_chat_thread(thread);
  // Only the first message with the cid is settled; if none is found, nothing changes.
  if (Json* message = find_by_cid(guard->messages, cid)) settle_turn_message(*message, stop_reason, fallback);
}

}  // namespace

std::int64_t turn_now_ms(const TurnState& turn) {
  const auto since = turn.clock->wall_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // Negative times, from before 1970, become 0.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// Example: history "H", relay "" and text "T" give
// "<veltrane-context>\nH\n</veltrane-context>\n\nT". When both contexts are empty, `text` is
// returned unchanged.
std::string build_first_prompt(const std::string& history, const std::string& relay, const std::string& text) {
  std::string context;
  for (const auto* part : {&history, &relay}) {
    if (part->empty()) continue;
    if (!context.empty()) context += "\n\n";
    context += *part;
  }
  if (context.empty()) return text;
  return fmt::format("<veltrane-context>\n{}\n</veltrane-context>\n\n{}", context, text);
}

int turn_round_limit(std::optional<std::int64_t> max_rounds) {
  if (!max_rounds) return kDefaultRounds;
  // Examples: 0 gives 1, 50 gives 20, 7 stays 7.
  return static_cast<int>(std::clamp<std::int64_t>(*max_rounds, 1, kMostRounds));
}

asio::awaitable<void> stream_turn_content(std::string cid, const ChatThread& thread, std::string stop_reason) {
  co_await settle_first(thread, cid, stop_reason, "");
}

asio::awaitable<void> update_turn_messages(std::string cid, const ChatThread& thread) {
  auto guard = co_await lock_chat_thread(thread);
  // Every message with the cid is erased, not only the first.
  std::erase_if(guard->messages, [&](const Json& message) { return has_cid(message, cid); });
}

asio::awaitable<void> report_turn_model(TurnState& turn) {
  const SessionState snapshot = snapshot_session(*turn.session);
  // Model reports are made only for card tasks, which need both a card id and an agent id.
  if (snapshot.card_id.empty() || snapshot.agent_id.empty()) co_return;
  // The agent session id keys the report's turn as "sid:started_ms"; without it, nothing is
  // reported.
  const std::string sid = co_await get_thread_agent_session_id(*turn.chat_thread);
  if (sid.empty()) co_return;
  turn.data.update([&](TurnData& data) {
    std::string label =
        base::clip_utf16(model_label(data.usage, data.label_cache, snapshot.model), kModelLabelUnits);
    // Skipped when the label is empty, equals the last reported one, prompt usage has already been
    // seen, or no turn message is current. Clearing message_cid at the end of a turn therefore
    // stops further reports.
    if (label.empty() || label == data.reported_model || data.usage.prompt_usage_seen || data.message_cid.empty()) {
      return;
    }
    Json report = Json::object();
    report["agent_id"] = snapshot.agent_id;
    report["kickoff_id"] = snapshot.kickoff_push;
    report["turn"] = fmt::format("{}:{}", sid, data.started_ms);
    report["model"] = std::move(label);
    report["billing"] = data.billing;
    // Marks the turn as still running; the kickoff report at the end of run_turn carries the
    // ending.
    report["ended"] = false;
    // Queued inside the turn-data update, so it sees the same TurnData the checks above used.
    queue_usage_report(turn, data, snapshot.card_id, std::move(report));
  });
}

asio::awaitable<bool> run_turn(std::string text, std::shared_ptr<TurnState> turn, bool retried) {
  // B: the start.
  auto hold = turn->backend ? turn->backend->turn_hold_keep_awake() : nullptr;
  Json message = new_turn_message(*turn);
  // The cid is read before the message is moved into the thread.
  const std::string cid(base::text_at(message, "cid"));
  {
    auto guard = co_await lock_chat_thread(*turn->chat_thread);
    guard->messages.push_back(std::move(message));
  }
  const std::int64_t started = turn_now_ms(*turn);
  turn->data.update([&](TurnData& data) { begin_turn(data, cid, started); });
  start_turn_billing(turn, get_session_brand(*turn->session));
  mark_turn_running(*turn->session);
  notify_turn_change(*turn);
  // The model report is made before the first prompt is sent.
  co_await report_turn_model(*turn);
  const SessionState snapshot = snapshot_session(*turn->session);
  base::async::TaskHandle heartbeat;
  if (!snapshot.card_id.empty() && !snapshot.agent_id.empty()) {
    // Only card tasks get a heartbeat; otherwise the handle stays default-constructed.
    heartbeat = start_card_heartbeat(*turn, snapshot.card_id, snapshot.agent_id);
  }
  // Both contexts are taken out of the session. On a failed prompt they travel in FailedTurn, and
  // run_turn_with_session may queue them back.
  std::string history = take_history_context(*turn->session);
  std::string relay = take_relay_context(*turn->session);
  const std::string first_prompt = build_first_prompt(history, relay, text);
  // Example: no maximum gives 4 rounds. A turn whose rounds keep stopping at the request limit
  // sends the first prompt and then "Continue." three times.
  const int round_limit = turn_round_limit(snapshot.max_rounds);

  // D to F: the rounds.
  std::string stop_reason;
  std::optional<std::string> error_text;
  std::optional<std::string> stalled_server;
  for (int round = 1;; ++round) {
    // Built outside the co_await: g++ 12 mishandles a conditional's temporaries inside one.
    std::string round_text = round == 1 ? first_prompt : std::string(kContinueText);
    RoundEnd end = co_await run_round(turn, std::move(round_text));
    // No outcome means the round was ended for silence.
    if (!end.outcome) {
      stalled_server = std::move(end.stalled_server);
      break;
    }
    // A prompt error ends the rounds; its text goes to run_turn_with_session below.
    if (!*end.outcome) {
      error_text = std::move(end.outcome->error());
      break;
    }
    const Json& result = **end.outcome;
    stop_reason = std::string(base::text_at(result, "stopReason"));
    const bool had_usage = turn->data.update([&](TurnData& data) { return record_prompt_usage(data.usage, result); });
    // New usage is reported at once, with the kickoff turn not yet ended.
    if (had_usage) co_await report_kickoff_turn(*turn, false);
    // Decided under the turn lock, so a cancel requested meanwhile stops the rounds. When going
    // on, the turn is flagged to split its message and continue.
    const bool go_on = turn->data.update([&](TurnData& data) {
      if (stop_reason != kContinueStop || data.cancel_requested) return false;
      data.split_message = true;
      data.continue_requested = true;
      return true;
    });
    // At the round limit, stop_reason keeps kContinueStop, which posts the turn-limit notice
    // below.
    if (!go_on || round >= round_limit) break;
  }

  // G: the end.
  heartbeat.abort();
  // Drained before reading the current cid, so late updates still land in the turn's messages.
  co_await drain_updates(*turn);
  // The cid the turn holds now, which can differ from the first message's cid after continued
  // rounds. Everything below settles this one.
  const std::string last_cid = current_turn_cid(*turn);
  turn->data.update([](TurnData& data) { data.message_cid.clear(); });
  clear_turn_running(*turn->session);
  co_await expire_pending_asks(*turn);
  co_await report_kickoff_turn(*turn, true);
  const bool cancelled = turn->data.update([](TurnData& data) { return data.cancel_requested; });

  // After a stall the agent session is dropped, the message is settled as an error and the
  // tools-unreachable notice is posted.
  if (stalled_server) {
    log_agent_line(fmt::format("agent host: the turn stopped answering after {} failed to start; it was ended",
                               *stalled_server));
    co_await drop_agent_session(turn->session);
    co_await settle_first(*turn->chat_thread, last_cid, "error", "");
    std::string notice = localize_message(turn->language, keys::kToolsUnreachable);
    co_await post_turn_notice(std::move(notice), *turn);
    wake_held_chat(*turn->chat_thread);
    co_return false;
  }
  if (error_text) {
    FailedTurn failed{std::move(*error_text), last_cid, std::move(history), std::move(relay), std::move(text),
                      retried, cancelled};
    // The failure handler decides what the chat shows and gives this turn's return value.
    co_return co_await run_turn_with_session(turn, std::move(failed));
  }
  // A requested cancel overrides whatever stop reason the agent gave.
  if (cancelled) stop_reason = "cancelled";
  turn->data.update([&](TurnData& data) { data.ended_with_end_turn = stop_reason == "end_turn"; });
  const std::string fallback = localize_message(turn->language, keys::kGenericError);
  // The generic error text is passed as the fallback for settling the message.
  co_await settle_first(*turn->chat_thread, last_cid, stop_reason, fallback);
  // Still seeing the continue stop here means the round limit was reached.
  if (stop_reason == kContinueStop) {
    std::string notice = localize_message(turn->language, keys::kTurnLimit);
    co_await post_turn_notice(std::move(notice), *turn);
  }
  wake_held_chat(*turn->chat_thread);
  co_return false;
}

asio::awaitable<bool> start_turn_task(std::string text, std::shared_ptr<TurnState> turn) {
  const bool flag = co_await run_turn(std::move(text), turn, false);
  // The working folder of the agent session the turn ran in.
  std::string folder = snapshot_session(*turn->session).cwd;
  // The setup sync runs after every turn whatever flag it returned, when a backend exists.
  if (turn->backend) co_await turn->backend->run_setup_sync_task(std::move(folder));
  co_return flag;
}

}  // namespace veltrane::host
