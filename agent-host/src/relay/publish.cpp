/*
 * Keeps a held chat's session record in the workspace up to date on a heartbeat.
 * run_relay_heartbeat checks under the thread lock whether this computer may publish for the chat
 * and merges its picks into the stored backend. It then writes one update with relay_seen and,
 * when needed, the backend, the cleared relay config or control, and the relay state. The relay
 * book under relay_mutex holds the last published state text, the failure count and the next
 * allowed time, and a failed write puts back what it spent and backs off. publish_relay_now folds
 * overlapping requests into heartbeats that run one at a time under publisher_lock.
 */
#include "agent-host/src/relay/publish.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/host_backend.hpp"
#include "agent-host/src/log.hpp"
#include "agent-host/src/relay/agents.hpp"
#include "agent-host/src/relay/context.hpp"
#include "agent-host/src/relay/controls.hpp"
#include "agent-host/src/session/thread_session.hpp"
#include "agent-host/src/tools/brands.hpp"
#include "agent-host/src/turn/turn_record.hpp"
#include "agent-host/src/turn/usage_report.hpp"
#include "base/json.hpp"
#include "base/time_format.hpp"

namespace veltrane::host {

using base::Json;
using steady = std::chrono::steady_clock;

// Example: backoff_first 5s and 3 failures give k = 2 and 20s, while 0 or 1 failure gives 5s. The
// result never exceeds backoff_max, and k stops at 16 so the shift stays in range.
std::chrono::seconds heartbeat_backoff(bool gone, std::uint32_t failures, const RelayHeartbeatTimings& timings) {
  if (gone) return timings.gone;
  const std::uint32_t k = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 16);
  const auto delay = timings.backoff_first * (std::int64_t{1} << k);
  return std::min(delay, timings.backoff_max);
}

Json build_backend_picks(const HeldChat& chat) {
  // Built at every heartbeat of every held chat: only the fields it shows are copied out of the
  // session, and the cached agent is read in place, once.
  struct Choices {
    std::string agent_id, brand, model, effort, level;
  };
  Choices session = chat.session->state.read([](const SessionState& s) {
    return Choices{s.agent_id, s.brand, s.model, s.effort, s.level};
  });
  CachedAgentPick agent = pick_cached_agent(chat.context->agent_cache, session.agent_id, "");
  Json picks = Json::object();
  picks["kind"] = "acp";
  if (const auto* card = std::get_if<CardChatKey>(&chat.key.value)) picks["card"] = card->card_id;
  // The cached agent's brand wins; the session's brand is used only when the cache gives none.
  picks["brand"] = agent.brand.empty() ? std::move(session.brand) : std::move(agent.brand);
  picks["agent"] = std::move(session.agent_id);
  picks["agent_name"] = std::move(agent.name);
  picks["device"] = chat.context->device_id;
  picks["model"] = std::move(session.model);
  picks["effort"] = std::move(session.effort);
  if (!session.level.empty()) picks["level"] = std::move(session.level);
  return picks;
}

Json merge_backend_picks(const Json& stored, const Json& picks) {
  // A non-object on either side makes the picks the whole result; a backend of kind "server" is
  // returned untouched.
  if (!stored.is_object() || !picks.is_object()) return picks;
  if (base::text_at(stored, "kind") == "server") return stored;
  Json merged = picks;
  const std::string_view computer = base::text_at(stored, "computer");
  // computer and picked are kept from the stored backend unless the picks carry their own.
  if (!computer.empty() && !base::json_member(picks, "computer").is_string()) merged["computer"] = computer;
  const Json& picked = base::json_member(stored, "picked");
  if (picked.is_object() && !base::json_member(picks, "picked").is_object()) merged["picked"] = picked;
  const std::string_view agent = base::text_at(stored, "agent");
  const Json& picked_agent = base::json_member(picks, "agent");
  // When the stored agent differs from the picked one, the workspace's agent stands. Example:
  // stored "a1" and picked "a2" keep "a1" with its stored name and brand (when truthy) and its
  // model, effort and level (when strings).
  if (!agent.empty() && !(picked_agent.is_string() && picked_agent.get_ref<const std::string&>() == agent)) {
    merged["agent"] = agent;
    for (const char* key : {"agent_name", "brand"}) {
      if (base::truthy(base::find_key(stored, key))) merged[key] = stored[key];
    }
    // The workspace's choice for its agent stands, an empty one too: this computer's model is
    // another agent's.
    for (const char* key : {"model", "effort", "level"}) {
      if (base::json_member(stored, key).is_string()) merged[key] = stored[key];
    }
  }
  return merged;
}

Json build_relay_state(const HeldChat& chat) {
  Json state = Json::object();
  std::string brand;
  // Only the mode list, the current mode and the brand are read inside the state read; the model
  // list is looked up after it.
  chat.session->state.read([&](const SessionState& s) {
    state["modes"] = Json(s.modes);
    state["mode_current"] = s.current_mode;
    brand = s.brand;
  });
  state["brand"] = brand;
  state["models"] = Json(chat.context->host_backend->lookup_cached_list(brand));
  return state;
}

namespace {

// What an update spent of the chat's relay book, put back when the update fails.
struct SpentRequests {
  bool clear_config = false;
  bool clear_control = false;
  std::optional<Json> pending_state;
};

}  // namespace

boost::asio::awaitable<void> run_relay_heartbeat(std::shared_ptr<HeldChat> chat, RelayHeartbeatTimings timings,
                                                 std::optional<PassAgents> agents) {
  HeldChat& held = *chat;
  // A chat not opened yet has no session to show.
  if (!held.session || !held.thread) co_return;
  const HostContext& context = *held.context;
  const base::Clock& clock = *context.clock;
  const steady::time_point started = clock.steady_now();

  {
    std::lock_guard lock(held.relay_mutex);
    const auto& next = held.relay_book.next_heartbeat_at;
    // A backoff after a failure has not run out yet, so this heartbeat is skipped.
    if (next && clock.steady_now() < *next) co_return;
  }
  std::string session_id;
  // The backend to write, when this computer's picks change the stored one. Worked out under the
  // one lock of the thread this heartbeat takes, on the stored record in place: a heartbeat of
  // every held chat every period copies none of it.
  std::optional<Json> new_backend;
  {
    auto thread = co_await lock_chat_thread(*held.thread);
    session_id = thread->session_id;
    // No session id: the chat has no record to write.
    if (session_id.empty()) co_return;
    static const Json kNoRecord;
    const Json& record = thread->session_record ? *thread->session_record : kNoRecord;
    const Json& backend = base::json_member(record, "backend");
    const Json& relay_seen = base::json_member(record, "relay_seen");
    // Local agent ids are computed only when the caller passed none.
    if (!agents) agents = PassAgents{local_agent_ids(context.agent_cache, *context.host_backend)};
    // Both gates must pass: this computer may publish for the record, and the chat is relayed
    // here.
    if (!may_publish_relay(backend, relay_seen, thread->messages, context.device_id, agents->ids,
                           base::unix_ms_now(clock)))
      co_return;
    if (!is_relayed_here(backend, thread->messages, context.device_id)) co_return;
    Json merged = merge_backend_picks(backend, build_backend_picks(held));
    // Key order does not count: a backend the workspace wrote in another order is not rewritten.
    if (!base::json_equal_strict(merged, backend)) new_backend = std::move(merged);
  }

  Json update = Json::object();
  // relay_seen is always written, so an update of size one carries nothing else, which is what the
  // quiet check below relies on.
  update["relay_seen"] = base::format_now(clock);
  if (new_backend) {
    update["backend"] = std::move(*new_backend);
    update["origin_machine"] = context.helper_name;
  }
  SpentRequests spent;
  {
    std::lock_guard lock(held.relay_mutex);
    RelayBook& book = held.relay_book;
    // The clear flags are taken out of the book now and restored if the write fails.
    spent.clear_config = std::exchange(book.clear_relay_config, false);
    spent.clear_control = std::exchange(book.clear_relay_control, false);
  }
  if (spent.clear_config) update["relay_config"] = nullptr;
  if (spent.clear_control) update["relay_control"] = nullptr;

  Json state = build_relay_state(held);
  std::optional<Json> turn_record;
  if (held.turn && relay_turn_running(*held.turn)) turn_record = co_await build_relay_turn_state(*held.turn);
  std::string last_text;
  {
    std::lock_guard lock(held.relay_mutex);
    last_text = held.relay_book.last_relay_state_text;
    spent.pending_state = std::exchange(held.relay_book.pending_relay_state, std::nullopt);
  }
  std::optional<std::string> state_text;
  const Json& modes = base::json_member(state, "modes");
  // A turn this computer showed has to be seen to end, also in a session that lists no modes.
  bool showed_turn = false;
  if (!last_text.empty()) {
    const auto last_state = base::parse_json_fast(last_text);
    showed_turn = last_state && !base::json_member(*last_state, "turn").is_null();
  }
  // The state goes out when modes are listed, a turn runs or the last state showed a turn, and it
  // is written only when its compact text differs from the last one sent.
  if ((modes.is_array() && !modes.empty()) || turn_record || showed_turn) {
    state["turn"] = turn_record ? *turn_record : Json(nullptr);
    std::string text = base::dump_json_compact(state);
    if (text != last_text) {
      update["relay_state"] = std::move(state);
      state_text = std::move(text);
    }
  } else if (spent.pending_state && spent.pending_state->is_object()) {
    Json pending = *spent.pending_state;
    pending["turn"] = nullptr;
    state_text = base::dump_json_compact(pending);
    update["relay_state"] = std::move(pending);
  }

  {
    std::lock_guard lock(held.relay_mutex);
    const auto& ok = held.relay_book.last_heartbeat_ok;
    // With nothing but relay_seen to write and a last success younger than timings.quiet, no write
    // is made.
    if (ok && update.size() == 1 &&
        std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - *ok) < timings.quiet) {
      co_return;
    }
  }

  auto written = co_await context.host_backend->update_chat_session(session_id, update);
  // Success resets the failure count and the backoff and records the state text that later
  // heartbeats compare against.
  if (written) {
    {
      std::lock_guard lock(held.relay_mutex);
      RelayBook& book = held.relay_book;
      book.last_heartbeat_ok = clock.steady_now();
      book.gone_thread_id.clear();
      book.heartbeat_failures = 0;
      book.next_heartbeat_at.reset();
      if (state_text) book.last_relay_state_text = std::move(*state_text);
    }
    if (turn_record && held.turn) read_turn_usage(*held.turn, started);
    co_return;
  }

  const PbError& error = written.error();
  bool gone = false;
  // A 404 on the update counts as gone only when reading the session relay also gives 404; any
  // other result backs off as an ordinary failure.
  if (error.status == 404) {
    auto read = co_await context.host_backend->get_session_relay(session_id);
    gone = !read && read.error().status == 404;
  }
  std::lock_guard lock(held.relay_mutex);
  RelayBook& book = held.relay_book;
  // What the failed update was to clear or show still has to reach the workspace.
  if (spent.clear_config) book.clear_relay_config = true;
  if (spent.clear_control) book.clear_relay_control = true;
  // A pending state queued while this write ran is kept instead of the spent one.
  if (spent.pending_state && !book.pending_relay_state) book.pending_relay_state = std::move(spent.pending_state);
  // The count stops at its maximum instead of wrapping.
  if (book.heartbeat_failures != std::numeric_limits<std::uint32_t>::max()) ++book.heartbeat_failures;
  const std::chrono::seconds delay = heartbeat_backoff(gone, book.heartbeat_failures, timings);
  book.next_heartbeat_at = clock.steady_now() + delay;
  if (gone) {
    // A gone thread is logged once per session id, and later failures for it back off without a
    // log line.
    if (book.gone_thread_id != session_id) {
      book.gone_thread_id = session_id;
      log_agent_line(fmt::format("agent host: the workspace no longer has thread {}, its heartbeat slows to one every {}s ({})",
                                 session_id, delay.count(), error.display()));
    }
  } else {
    log_agent_line(fmt::format("agent host: relay heartbeat failed for thread {}, next try in {}s: {}", session_id,
                               delay.count(), error.display()));
  }
}

boost::asio::awaitable<void> publish_relay_now(std::shared_ptr<HeldChat> chat, RelayHeartbeatTimings timings,
                                               std::optional<PassAgents> agents) {
  // The request is recorded before the lock is tried, so a holder still in its loop sees it and
  // runs another heartbeat.
  chat->publish_wanted.store(true);
  for (;;) {
    auto guard = chat->publisher_lock.try_lock();
    if (!guard) co_return;  // its holder sees the request
    // Only the first heartbeat uses the caller's read: one asked for meanwhile reads afresh.
    while (chat->publish_wanted.exchange(false)) {
      co_await run_relay_heartbeat(chat, timings, std::exchange(agents, std::nullopt));
    }
    guard.reset();
    // A request made after the last exchange but before the release would be left unserved without
    // this check, so the loop then tries the lock again.
    if (!chat->publish_wanted.load()) co_return;
  }
}

}  // namespace veltrane::host
