/*
 * Steers a held chat from its session record and decides whether this computer serves it. The
 * checks copy the record's relay fields under the thread lock and pass them, with the host's
 * device id, agent cache and clock, to the pure rules of the relay core.
 * apply_pending_relay_config, run_stop_control and run_fresh_control run as side tasks; they share
 * the relay book and the relay_busy flag with the relay run, and the relay mutex is never held
 * across a co_await.
 */
#include "agent-host/src/relay/controls.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "agent-host/src/log.hpp"
#include "agent-host/src/relay/agents.hpp"
#include "agent-host/src/relay/claims.hpp"
#include "agent-host/src/relay/context.hpp"
#include "agent-host/src/relay/notices.hpp"
#include "agent-host/src/session/calls.hpp"
#include "agent-host/src/session/thread_session.hpp"
#include "agent-host/src/turn/turn_answers.hpp"
#include "agent-host/src/turn/turn_state.hpp"
#include "base/time_format.hpp"

namespace veltrane::host {

namespace asio = boost::asio;
using base::Json;

namespace {

// How old the agent cache may be before a fresh kickoff asks for the user's agents again.
constexpr std::chrono::milliseconds kAgentCacheRefreshAge{4'000};

}  // namespace

std::shared_ptr<HeldChat> held_chat_handle(const HeldChat& held) {
  auto handle = held.self.lock();
  if (!handle) throw std::logic_error("a chat is used only while it is held");
  return handle;
}

const RelayOperations& relay_operations_of(const HeldChat& held) {
  // A function-local static gives callers a reference that outlives the call even without a
  // context; its operations are empty, so each caller's test on an operation skips it.
  static const RelayOperations none;
  return held.context ? held.context->relay_operations : none;
}

bool spawn_chat_task(const HeldChat& held, std::function<asio::awaitable<void>()> task) {
  // No turn, or a turn without a task group, leaves the task unstarted; otherwise the group's own
  // spawn result is returned.
  if (!held.turn || !held.turn->tasks) return false;
  return held.turn->tasks->spawn(std::move(task));
}

std::int64_t host_now_ms(const HeldChat& held) {
  // Without a context the system clock is read instead of the host's.
  return base::unix_ms_now(held.context ? *held.context->clock : base::system_clock());
}

asio::awaitable<SessionRelay> read_session_relay(const HeldChat& held) {
  auto thread = co_await lock_chat_thread(*held.thread);
  // session_relay_of copies the record's fields while the lock is held, so the result stays valid
  // after the lock is released.
  co_return session_relay_of(thread->session_record ? &*thread->session_record : nullptr);
}

asio::awaitable<bool> may_publish_relay(const HeldChat& held) {
  auto thread = co_await lock_chat_thread(*held.thread);
  const SessionRelay relay = session_relay_of(thread->session_record ? &*thread->session_record : nullptr);
  const HostContext& context = *held.context;
  // The thread lock is held for the whole check, so the record and the rows are judged as one
  // state.
  co_return may_publish_relay(relay, thread->messages, context.device_id,
                              local_agent_ids(context.agent_cache, *context.host_backend), host_now_ms(held));
}

asio::awaitable<bool> should_take_message(const HeldChat& held, bool carries_kickoff, bool earlier_exchange) {
  // Anything but a fresh kickoff takes the full ownership check; e.g. a kickoff with an earlier
  // exchange still goes to may_publish_relay.
  if (!carries_kickoff || earlier_exchange) {
    const bool mine = co_await may_publish_relay(held);
    co_return mine;
  }
  // For a fresh kickoff only the record's backend counts; claims and relay_seen are not consulted.
  const SessionRelay relay = co_await read_session_relay(held);
  const HostContext& context = *held.context;
  const bool local = co_await fresh_kickoff_targets_here(context.agent_cache, *context.host_backend, *context.clock,
                                                         relay.backend, kAgentCacheRefreshAge);
  co_return local;
}

bool is_chat_busy(const HeldChat& held) {
  // The atomic flag is tested first; the session snapshot is taken only when the flag is clear and
  // a session exists.
  if (held.relay_busy.load()) return true;
  return held.session && snapshot_session(*held.session).turn_running;
}

asio::awaitable<void> apply_pending_relay_config(std::shared_ptr<HeldChat> held) {
  std::string level;
  std::string mode;
  {
    std::lock_guard lock(held->relay_mutex);
    // Level and mode are taken out under the mutex, leaving model and effort in the request for
    // the steps below.
    if (auto& pending = held->relay_book.pending_relay_config) {
      level = std::exchange(pending->level, {});
      mode = std::exchange(pending->mode, {});
    }
  }
  std::expected<void, std::string> applied;
  // A level wins over a mode: when both were pending, the mode has already been cleared from the
  // request and is never applied.
  if (!level.empty()) {
    std::shared_ptr<ThreadSession> session = held->session;
    std::string wanted = level;
    applied = co_await apply_permission_level(std::move(session), std::move(wanted));
  } else if (!mode.empty()) {
    std::shared_ptr<ThreadSession> session = held->session;
    std::string wanted = mode;
    applied = co_await apply_remote_level(std::move(session), std::move(wanted));
  }
  // applied starts as success, so nothing is logged when neither a level nor a mode was pending.
  if (!applied) log_agent_line("agent host: a remote permission level failed: " + applied.error());

  // This snapshot, taken after the level change, is what the pending model and effort are compared
  // with.
  const SessionState s = snapshot_session(*held->session);
  const RelayOperations& ops = relay_operations_of(*held);
  if (is_chat_busy(*held)) {
    bool dropped = false;
    {
      std::lock_guard lock(held->relay_mutex);
      auto& pending = held->relay_book.pending_relay_config;
      // An absent model or effort counts as matching; e.g. a request holding only effort "high" is
      // dropped when the session already runs at "high".
      if (pending && (!pending->model || *pending->model == s.model) &&
          (!pending->effort || *pending->effort == s.effort)) {
        pending.reset();
        held->relay_book.clear_relay_config = true;
        dropped = true;
      }
    }
    // A busy chat republishes only when something was applied or dropped; a request still to be
    // done stays in the book for the run.
    if ((dropped || !level.empty() || !mode.empty()) && ops.publish_relay_now) {
      co_await ops.publish_relay_now(held);
    }
    co_return;
  }

  std::optional<PendingRelayConfig> taken;
  {
    std::lock_guard lock(held->relay_mutex);
    // The request leaves the book even when nothing in it differs, so it is not applied twice;
    // clear_relay_config records that it left.
    taken = std::exchange(held->relay_book.pending_relay_config, std::nullopt);
    if (taken) held->relay_book.clear_relay_config = true;
  }
  if (!taken) co_return;
  // Values already in effect are cleared, so only real changes reach apply_agent_choice; e.g. same
  // model, other effort sends only the effort.
  if (taken->model == s.model) taken->model.reset();
  if (taken->effort == s.effort) taken->effort.reset();
  if ((taken->model || taken->effort) && ops.apply_agent_choice) {
    const std::optional<std::string> none;
    co_await ops.apply_agent_choice(held, none, taken->model, taken->effort);
  }
  if (ops.publish_relay_now) co_await ops.publish_relay_now(held);
}

asio::awaitable<void> run_stop_control(std::shared_ptr<TurnState> turn) { co_await stop_turn(*turn); }

asio::awaitable<void> run_fresh_control(std::shared_ptr<HeldChat> held) {
  // exchange sets the flag and returns its old value, so a chat already busy with a run or another
  // fresh start is left untouched.
  if (held->relay_busy.exchange(true)) co_return;
  std::shared_ptr<ThreadSession> session = held->session;
  co_await drop_agent_session(std::move(session));
  {
    auto thread = co_await lock_chat_thread(*held->thread);
    // The notice row is added under the thread lock; the wake after the lock is released lets the
    // sync store it.
    thread->messages.push_back(fresh_context_notice_row());
  }
  wake_held_chat(*held->thread);
  // The flag is cleared before the queued rows are handed on, so is_chat_busy no longer reports
  // this start while they are taken.
  held->relay_busy.store(false);

  co_await take_queued_followups(held);
}

}  // namespace veltrane::host
