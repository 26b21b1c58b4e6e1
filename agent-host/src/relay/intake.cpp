/*
 * Decides, for each user message of a held chat, whether this computer reacts to it and how.
 * run_message_intake works out whether the chat had an earlier exchange and whether the message
 * carries a kickoff, then asks should_take_message. It then steers the message into a busy turn,
 * queues it as a follow-up, or admits its cid into `running_relay_keys` and calls
 * start_message_relay. start_message_relay refreshes a stale agent list, takes one presence
 * snapshot, checks again, waits its turn in the device order, looks a second time, admits a
 * kickoff, and starts the loop. Every exit after admission removes the cid from
 * `running_relay_keys`, except the one that starts the loop.
 */
#include "agent-host/src/relay/intake.hpp"

#include <mutex>
#include <utility>

#include "agent-host/src/cid.hpp"
#include "agent-host/src/relay/agents.hpp"
#include "agent-host/src/relay/claims.hpp"
#include "agent-host/src/relay/context.hpp"
#include "agent-host/src/relay/controls.hpp"
#include "agent-host/src/relay/core.hpp"
#include "agent-host/src/relay/hold.hpp"
#include "agent-host/src/relay/loop.hpp"
#include "agent-host/src/relay/steer.hpp"
#include "agent-host/src/relay/steps.hpp"
#include "agent-host/src/session/thread_session.hpp"
#include "agent-host/src/stream/worktree_preamble.hpp"
#include "base/async/interval.hpp"

namespace veltrane::host {

namespace asio = boost::asio;
using base::Json;

namespace {

void leave_running_keys(HeldChat& held, const std::string& cid) {
  // Taking the cid out of the admitted set lets the hand-back at the end of the chat's next relay
  // loop pick the message up.
  std::lock_guard lock(held.relay_mutex);
  held.relay_book.running_relay_keys.erase(cid);
}

// The device the workspace means the chat for: a pinned `computer`; else the device whose
// participant id a folder of the message names; else the agent's own desktop device.
std::string target_device(const HostContext& context, const Json& backend, const Json& message,
                          const std::vector<Json>& presence) {
  // A pinned computer wins over any folder or agent.
  if (std::string computer = computer_of(backend); !computer.empty()) return computer;
  if (message.is_object() && message.contains("folders")) {
    std::vector<Json> entries;
    entries.reserve(presence.size() + 1);
    // This device's own entry, with its helper label, goes ahead of the presence entries the
    // folder match is made against.
    entries.push_back(Json{{"device", context.device_id}, {"helper", context.host_backend->helper_label()}});
    entries.insert(entries.end(), presence.begin(), presence.end());
    // No folder names a known device: falls through to the agent's desktop device.
    if (std::string device = pick_folder_device(message["folders"], entries); !device.empty()) return device;
  }
  const std::string_view agent = base::text_at(backend, "agent");
  if (agent.empty()) return {};
  // Only the cached agent list is read here; start_message_relay refreshes it first when it is
  // stale.
  if (std::optional<Json> entry = find_user_agent(context.agent_cache, agent)) {
    return std::string(base::text_at(*entry, "agent_desktop_device"));
  }
  return {};
}

void start_loop(const RelayIntakeOptions& options, Json message, std::optional<std::vector<Json>> batch,
                std::string cid, std::shared_ptr<HeldChat> held) {
  // A starter given in the options replaces the default spawn of the relay loop task.
  if (options.start_loop) {
    options.start_loop(std::move(message), std::move(batch), std::move(cid), std::move(held));
  } else {
    spawn_relay_loop_task(std::move(message), std::move(batch), std::move(cid), std::move(held));
  }
}

}  // namespace

bool has_earlier_exchange(const std::vector<Json>& rows, std::string_view cid) {
  for (const Json& row : rows) {
    // The message's own row is skipped.
    if (has_cid(row, cid)) continue;
    // For example, rows of the message and an assistant row give true; rows that are all unclaimed
    // user messages give false.
    if (base::text_at(row, "role") != "user" || base::truthy(base::json_member(row, "relay_claim"))) return true;
  }
  return false;
}

asio::awaitable<void> queue_followup(HeldChat& held, std::string cid) {
  {
    auto thread = co_await lock_chat_thread(*held.thread);
    Json* row = find_by_cid(thread->messages, cid);
    if (row == nullptr || !is_claimable_user_row(*row)) co_return;
    // Already marked: nothing is rewritten and the chat is not woken.
    if (base::text_at(*row, "when_busy") == "follow_up" && base::truthy(base::json_member(*row, "queued"))) co_return;
    (*row)["when_busy"] = "follow_up";
    (*row)["queued"] = true;
  }
  wake_held_chat(*held.thread);
}

asio::awaitable<void> start_message_relay(std::shared_ptr<HeldChat> held, Json message,
                                          std::optional<std::vector<Json>> batch, std::string cid,
                                          bool carries_kickoff, bool earlier_exchange, RelayIntakeOptions options) {
  const HostContext& context = *held->context;
  // The agent list is refreshed only when older than `agent_cache_max_age` (30 s by default).
  if (agent_cache_is_stale(context.agent_cache, *context.clock, options.timings.agent_cache_max_age)) {
    co_await refresh_user_agents(context.agent_cache, *context.host_backend, *context.clock);
  }
  // One presence snapshot serves both the target device and this computer's position.
  const std::vector<Json> presence = co_await context.host_backend->presence_snapshot();

  // A refusal releases the cid that run_message_intake admitted.
  if (!co_await should_take_message(*held, carries_kickoff, earlier_exchange)) {
    leave_running_keys(*held, cid);
    co_return;
  }
  const SessionRelay relay = co_await read_session_relay(*held);
  const std::string target = target_device(context, relay.backend, message, presence);
  // Position 0 means this computer is first and skips the wait and second look.
  const std::size_t position = device_position(context.device_id, presence, target);

  if (position > 0) {
    // For example, position 2 with the default 3 s waits 6 s.
    const auto wait = options.timings.device_wait * static_cast<std::int64_t>(position);
    co_await base::async::sleep_for(wait);
    // The row is read again because it may have been claimed or removed during the wait.
    const std::optional<Json> current = co_await copy_row_by_cid(*held->thread, cid);
    const bool still_mine = co_await should_take_message(*held, carries_kickoff, earlier_exchange);
    if (!still_mine || !current || !is_claimable_user_row(*current)) {
      leave_running_keys(*held, cid);
      co_return;
    }
    // The busy test applies only after a wait; a first-placed computer goes straight on.
    if (is_chat_busy(*held)) {
      // The running loop's hand-back may have looked already while the cid was still admitted
      // here; once out of the admitted set, an idle chat takes the queue up itself.
      leave_running_keys(*held, cid);
      // Busy is tested again after the cid leaves the admitted set, so the queue is taken up if
      // the loop ended in between.
      if (!is_chat_busy(*held)) co_await take_queued_followups(held);
      co_return;
    }
  }

  const std::string kickoff = kickoff_push_of(message);
  bool settled = false;
  {
    std::lock_guard lock(held->relay_mutex);
    // A kickoff already handed back here skips admission and goes straight to the loop.
    settled = held->relay_book.handed_back_cids.contains(cid);
  }
  // Only an unsettled kickoff is admitted against the relay; with no relay, or with a plain
  // message, the loop starts directly.
  if (!kickoff.empty() && !settled && context.relay) {
    auto admitted = co_await admit_relayed_chat(*context.relay, cid);
    if (!admitted) {
      std::string reason = admitted.error();
      std::string kickoff_id = kickoff;
      std::string settled_cid = cid;
      // A refused kickoff is handed back with the refusal's reason before its admission is
      // dropped.
      co_await hand_back_kickoff(held, std::move(settled_cid), std::move(kickoff_id), std::move(reason));
      leave_running_keys(*held, cid);
      co_return;
    }
  }
  std::shared_ptr<HeldChat> handle = held_chat_handle(*held);
  // On this path the cid stays in `running_relay_keys` until the relay loop ends.
  start_loop(options, std::move(message), std::move(batch), std::move(cid), std::move(handle));
}

asio::awaitable<void> run_message_intake(std::shared_ptr<HeldChat> held, Json message,
                                         std::optional<std::vector<Json>> batch, RelayIntakeOptions options) {
  std::string cid = get_record_cid(message);
  bool earlier_exchange = false;
  {
    auto thread = co_await lock_chat_thread(*held->thread);
    // The earlier-exchange flag is computed once under the thread's lock and reused by every later
    // should_take_message check.
    earlier_exchange = has_earlier_exchange(thread->messages, cid);
  }
  const bool carries_kickoff = !kickoff_push_of(message).empty();
  if (!co_await should_take_message(*held, carries_kickoff, earlier_exchange)) co_return;

  const bool open = is_claimable_user_row(message);
  // Steering needs an open message, a busy chat and busy handling "steer"; if steering fails, the
  // message falls through to be queued.
  if (open && is_chat_busy(*held) && choose_busy_handling(message) == "steer") {
    const Json& content = base::json_member(message, "content");
    // Content that is not a string steers with empty text.
    std::string text = content.is_string() ? content.get<std::string>() : std::string();
    const bool steered = co_await steer_running_turn(held->turn, std::move(text));
    if (steered) {
      std::vector<Json> claimed{message};
      // A steered message is claimed at once and is neither queued nor started.
      co_await claim_messages(held, std::move(claimed), true);
      co_return;
    }
  }

  // A message that is not open and was not steered ends here.
  if (!open) co_return;
  if (is_chat_busy(*held)) {
    co_await queue_followup(*held, std::move(cid));
    co_return;
  }
  {
    std::lock_guard lock(held->relay_mutex);
    RelayBook& book = held->relay_book;
    // A claimed cid stops here, and the insert doubles as a guard: a second intake of the same cid
    // finds it admitted and ends, so one relay runs per message.
    if (book.taken_cids.contains(cid)) co_return;
    if (!book.running_relay_keys.insert(cid).second) co_return;
  }
  co_await start_message_relay(std::move(held), std::move(message), std::move(batch), std::move(cid),
                               carries_kickoff, earlier_exchange, std::move(options));
}

void spawn_message_intake(std::shared_ptr<HeldChat> held, Json message, std::optional<std::vector<Json>> batch,
                          RelayIntakeOptions options) {
  // The task captures a shared handle, so the held chat stays alive until the intake finishes.
  std::shared_ptr<HeldChat> handle = held_chat_handle(*held);
  spawn_chat_task(*handle, [handle, message = std::move(message), batch = std::move(batch),
                            options = std::move(options)]() mutable -> asio::awaitable<void> {
    // The mutable lambda moves its captures into the coroutine, so it yields one intake run.
    return run_message_intake(handle, std::move(message), std::move(batch), std::move(options));
  });
}

}  // namespace veltrane::host
