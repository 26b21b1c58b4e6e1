/*
 * Fills a held chat from the backend and passes its waiting user row to the relay's message
 * intake. hold_session_chat adopts the stored records under the chat's adoption lock, pausing
 * longer after each failed try. resync_held_chat repeats the adoption once. Both then call
 * reapply_session_record, which clears the relay book's heartbeat state and applies the thread's
 * session record. adopt_session and adopt_kickoff chain these steps: hold, expire relayed
 * approvals, look for the row, and on a miss resync, expire again and look once more. The thread's
 * lock is taken only to copy or edit rows and is released before the intake starts or the chat is
 * woken.
 */
#include "agent-host/src/relay/hold.hpp"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent-host/src/chat/storing.hpp"
#include "agent-host/src/cid.hpp"
#include "agent-host/src/log.hpp"
#include "agent-host/src/relay/agents.hpp"
#include "agent-host/src/relay/apply.hpp"
#include "agent-host/src/relay/context.hpp"
#include "agent-host/src/relay/controls.hpp"
#include "agent-host/src/relay/core.hpp"
#include "agent-host/src/relay/remote_answers.hpp"
#include "agent-host/src/session/thread_session.hpp"
#include "agent-host/src/turn/turn_state.hpp"
#include "base/async/interval.hpp"
#include "base/text.hpp"

namespace veltrane::host {

namespace asio = boost::asio;
using base::Json;

namespace {

// How old the agent cache may be before the local-agent test asks for the user's agents again.
constexpr std::chrono::milliseconds kAgentCacheMaxAge{4'000};

// The chat's key for a log line: its card or its session, escaped and cut.
std::string held_chat_for_log(const HeldChat& held) {
  // The key is either a card or a session; the id is clipped to 64 code points and its control
  // characters escaped, so a long or odd id cannot stretch or split the log line.
  const bool card = std::holds_alternative<CardChatKey>(held.key.value);
  const std::string& id = card ? std::get<CardChatKey>(held.key.value).card_id
                               : std::get<SessionChatKey>(held.key.value).session_id;
  return fmt::format("{} {}", card ? "card" : "session", base::escape_control_characters(base::clip_code_points(id, 64)));
}

// Logs why the chat's stored records could not be taken over, unless that was logged and nothing
// was taken over since. The caller holds the adoption lock.
void log_adoption_failure(HeldChat& held, const PbError& error) {
  // The flag is cleared only by a successful adoption, so a run of failures is logged once until
  // records are taken over again.
  if (held.adoption_failure_logged) return;
  held.adoption_failure_logged = true;
  log_agent_line(fmt::format("agent host: gave up loading the stored messages of the chat of {}: {}", held_chat_for_log(held),
                             base::cut_for_log(base::escape_control_characters(error.display()), kLogTextLimit)));
}

}  // namespace

asio::awaitable<std::optional<Json>> copy_row_by_cid(const ChatThread& thread, const std::string& cid) {
  auto guard = co_await lock_chat_thread(thread);
  // The row is copied out so it stays valid after the guard releases the thread's lock.
  if (const Json* row = find_by_cid(guard->messages, cid)) co_return *row;
  co_return std::nullopt;
}

void hand_row_to_intake(const std::shared_ptr<HeldChat>& held, Json row) {
  {
    std::lock_guard lock(held->relay_mutex);
    // The cid is recorded under the relay mutex before the intake task exists, so a hand-back can
    // find the message even if the intake leaves it unclaimed.
    held->relay_book.relay_cids.insert(get_record_cid(row));
  }
  const RelayOperations& ops = relay_operations_of(*held);
  // When the relay operations carry no intake starter, the cid is still recorded but no intake
  // runs.
  if (ops.spawn_message_intake) ops.spawn_message_intake(held, std::move(row), std::nullopt);
}

asio::awaitable<bool> is_session_for_local_agent(const HostContext& context, const Json& backend) {
  // The 4 s limit makes this test read the user's agents far more readily than the intake's 30 s
  // default before a relay start.
  const bool local = co_await fresh_kickoff_targets_here(context.agent_cache, *context.host_backend, *context.clock,
                                                         backend, kAgentCacheMaxAge);
  co_return local;
}

asio::awaitable<bool> hold_session_chat(std::shared_ptr<HeldChat> held, RelayHoldTimings timings) {
  {
    // The adoption lock is held across the board lookup, every try and every pause, so a second
    // hold waits here and then returns true at once if the first succeeded.
    auto adoption = co_await held->adoption_lock.async_lock();
    if (held->adopted) co_return true;
    // Only card chats have a board whose repository URLs are set; session chats skip this.
    if (const auto* card = std::get_if<CardChatKey>(&held->key.value)) {
      std::string board = card->board_id;
      std::string urls = co_await held->context->host_backend->board_repository_url(std::move(board));
      set_repository_urls(*held->session, std::move(urls));
    }
    // With the default 500 ms, failures pause 500, 1000 and 1500 ms; the pause follows the third
    // failure too, so a hold that fails completely waits 3 s before returning false.
    for (int attempt = 1; attempt <= kAdoptionTries; ++attempt) {
      std::string user = held->context->user_id;
      const auto result = co_await adopt_thread_records(held->thread, std::move(user));
      if (result) {
        held->adopted = true;
        // Re-arms the one-time failure log for a later run of failures.
        held->adoption_failure_logged = false;
        break;
      }
      if (attempt == kAdoptionTries) log_adoption_failure(*held, result.error());
      const std::chrono::milliseconds wait = timings.adoption_pause * attempt;
      co_await base::async::sleep_for(wait);
    }
  }
  // The lock is taken again only to read the flag, so the session record is applied without it; a
  // chat already adopted at the top returned without reapplying the record.
  bool adopted = false;
  {
    auto adoption = co_await held->adoption_lock.async_lock();
    adopted = held->adopted;
  }
  if (!adopted) co_return false;
  co_await reapply_session_record(held);
  co_return true;
}

asio::awaitable<void> resync_held_chat(std::shared_ptr<HeldChat> held) {
  std::string user = held->context->user_id;
  // The adoption itself runs without the adoption lock; only the flag update and the failure log
  // are serialized.
  const auto result = co_await adopt_thread_records(held->thread, std::move(user));
  {
    auto adoption = co_await held->adoption_lock.async_lock();
    if (!result) {
      // A failed resync leaves `adopted` as it was, so an earlier adoption still counts and the
      // session record is not reapplied.
      log_adoption_failure(*held, result.error());
      co_return;
    }
    held->adopted = true;
    held->adoption_failure_logged = false;
  }
  co_await reapply_session_record(held);
}

asio::awaitable<void> reapply_session_record(std::shared_ptr<HeldChat> held) {
  std::optional<Json> record;
  {
    auto guard = co_await lock_chat_thread(*held->thread);
    // The record is copied so that applying it does not hold the thread's lock.
    record = guard->session_record;
  }
  // Without a stored session record the heartbeat state is left untouched.
  if (!record) co_return;
  {
    std::lock_guard lock(held->relay_mutex);
    // Cleared before applying so that a gone thread id and heartbeat back-off from earlier do not
    // carry over into the reapplied session.
    held->relay_book.gone_thread_id.clear();
    held->relay_book.heartbeat_failures = 0;
    held->relay_book.next_heartbeat_at.reset();
  }
  co_await apply_session_record(held, std::move(*record));
}

asio::awaitable<bool> adopt_session(std::shared_ptr<HeldChat> held, std::string message_id,
                                    RelayHoldTimings timings) {
  const bool holding = co_await hold_session_chat(held, timings);
  if (!holding) co_return false;
  co_await expire_relayed_approvals(held);
  // With kFirstPassLooks at 1 this is a single look with no pause; the second pass makes 12 looks
  // with 11 pauses, 4.4 s at the default 400 ms.
  const bool found = co_await relay_stored_message(message_id, kFirstPassLooks, held, timings);
  if (found) co_return true;
  co_await resync_held_chat(held);
  co_await expire_relayed_approvals(held);
  // Not there after the second look either: no answer yet, so the next catch-up feeds it again.
  co_return co_await relay_stored_message(message_id, kSecondPassLooks, held, timings);
}

asio::awaitable<void> adopt_kickoff(std::shared_ptr<HeldChat> held, std::string kickoff_id,
                                    RelayHoldTimings timings) {
  const bool holding = co_await hold_session_chat(held, timings);
  if (!holding) co_return;
  co_await expire_relayed_approvals(held);
  // A kickoff row is scanned for once per pass, without repeated looks or pauses.
  const bool found = co_await relay_kickoff_row(held, kickoff_id);
  if (found) co_return;
  co_await resync_held_chat(held);
  co_await expire_relayed_approvals(held);
  co_await relay_kickoff_row(held, kickoff_id);
}

asio::awaitable<void> expire_relayed_approvals(std::shared_ptr<HeldChat> held) {
  const SessionRelay relay = co_await read_session_relay(*held);
  const Json* device = base::find_key(relay.backend, "device");
  // Approvals are expired only when the backend's `device` is a string equal to this device; a
  // missing or non-string device leaves every row alone.
  if (device == nullptr || !device->is_string() || *device != held->context->device_id) co_return;
  {
    auto guard = co_await lock_chat_thread(*held->thread);
    const std::vector<std::string> cids = relayed_approval_cids(guard->messages);
    // No relayed approvals: returns without waking the chat.
    if (cids.empty()) co_return;
    for (const std::string& cid : cids) {
      if (Json* row = find_by_cid(guard->messages, cid)) {
        (*row)["decided"] = "expired";
        base::erase_key(*row, "relay");
      }
    }
  }
  // The wake comes after the guard's scope closes, so the thread's lock is not held while the sync
  // is woken.
  wake_held_chat(*held->thread);
}

asio::awaitable<bool> relay_stored_message(std::string message_id, int looks, std::shared_ptr<HeldChat> held,
                                           RelayHoldTimings timings) {
  // For example, message id "42" is looked up as cid "r_42".
  const std::string cid = "r_" + message_id;
  std::optional<Json> row;
  for (int look = 1; look <= looks; ++look) {
    row = co_await copy_row_by_cid(*held->thread, cid);
    if (row) break;
    // The last look fails without a pause, so `looks` looks take `looks - 1` pauses.
    if (look == looks) co_return false;
    co_await base::async::sleep_for(timings.look_pause);
  }
  if (!row) co_return false;
  // A row that is found but has no user role still counts as found, so no resync follows, but it
  // is not handed to the intake.
  if (base::text_at(*row, "role") == "user") hand_row_to_intake(held, std::move(*row));
  co_return true;
}

asio::awaitable<bool> relay_kickoff_row(std::shared_ptr<HeldChat> held, std::string kickoff_id) {
  std::optional<Json> row;
  {
    auto guard = co_await lock_chat_thread(*held->thread);
    for (const Json& candidate : guard->messages) {
      // Rows are scanned in thread order and the first user row carrying the kickoff wins.
      if (base::text_at(candidate, "role") == "user" && kickoff_push_of(candidate) == kickoff_id) {
        row = candidate;
        break;
      }
    }
  }
  if (!row) co_return false;
  // A claimed row counts as found, which stops adopt_kickoff from resyncing, but it is not handed
  // over again.
  if (base::truthy(base::find_key(*row, "relay_claim"))) co_return true;
  hand_row_to_intake(held, std::move(*row));
  co_return true;
}

}  // namespace veltrane::host
