/*
 * Claims and hand-backs of queued user messages for a held chat, working on the thread's rows and
 * the chat's relay book together. claim_messages edits the rows under the thread lock, then moves
 * each cid from relay_cids to taken_cids under the relay mutex, then wakes the sync and starts the
 * publisher. collect_queued_followups reads rows and book in the same lock order, so a claimed cid
 * stays out of later batches. take_queued_followups feeds such a batch to the intake operation.
 */
#include "agent-host/src/relay/claims.hpp"

#include <mutex>
#include <utility>

#include "agent-host/src/cid.hpp"
#include "agent-host/src/relay/context.hpp"
#include "agent-host/src/relay/controls.hpp"
#include "agent-host/src/relay/core.hpp"
#include "base/time_format.hpp"

namespace veltrane::host {

namespace asio = boost::asio;
using base::Json;

namespace {

// The relay book keeps ordered std::set cids while the core filters take unordered CidSets, so
// each book set is copied here.
CidSet to_cid_set(const std::set<std::string>& cids) { return CidSet(cids.begin(), cids.end()); }

}  // namespace

asio::awaitable<void> claim_messages(std::shared_ptr<HeldChat> held, std::vector<Json> messages, bool placed) {
  // One time for the whole batch, taken before any wait.
  const std::string at = base::format_unix_ms(host_now_ms(*held));
  {
    // The thread lock ends with this block, before the relay mutex is taken, so the two are never
    // held together in this function.
    auto thread = co_await lock_chat_thread(*held->thread);
    for (const Json& message : messages) {
      Json* row = find_by_cid(thread->messages, get_record_cid(message));
      // A message no longer in the thread, or a row that is not an object, is skipped here; its
      // cid is still moved below.
      if (row == nullptr || !row->is_object()) continue;
      (*row)["relay_claim"] = Json{{"device", held->context->device_id}, {"at", at}};
      base::erase_key(*row, "queued");
      base::erase_key(*row, "relay_context");
      if (placed) (*row)["placement"] = "placed";
    }
  }
  {
    std::lock_guard lock(held->relay_mutex);
    for (const Json& message : messages) {
      std::string cid = get_record_cid(message);
      // Moving the cid into taken_cids is what keeps collect_queued_followups from offering this
      // row again, even before the thread is stored.
      held->relay_book.relay_cids.erase(cid);
      held->relay_book.taken_cids.insert(std::move(cid));
    }
  }
  // The wake follows both edits, so the sync sees the claimed rows; the publisher starts only when
  // the host registered one.
  wake_held_chat(*held->thread);
  const RelayOperations& ops = relay_operations_of(*held);
  if (ops.spawn_relay_publisher) ops.spawn_relay_publisher(held);
}

asio::awaitable<void> mark_message_claimed(Json claim, const HeldChat& held, std::string cid) {
  auto thread = co_await lock_chat_thread(*held.thread);
  Json* row = find_by_cid(thread->messages, cid);
  if (row != nullptr && row->is_object()) (*row)["relay_claim"] = std::move(claim);
}

asio::awaitable<std::vector<Json>> collect_queued_followups(HeldChat& held) {
  auto thread = co_await lock_chat_thread(*held.thread);
  std::lock_guard lock(held.relay_mutex);
  const RelayBook& book = held.relay_book;
  co_return drop_rows_with_cids(take_queued_batch(thread->messages, to_cid_set(book.relay_cids)),
                                to_cid_set(book.running_relay_keys), to_cid_set(book.taken_cids));
}

asio::awaitable<void> take_queued_followups(std::shared_ptr<HeldChat> held) {
  std::vector<Json> batch = co_await collect_queued_followups(*held);
  if (batch.empty()) co_return;
  const RelayOperations& ops = relay_operations_of(*held);
  if (!ops.spawn_message_intake) co_return;
  // The newest row is copied out before the batch is moved, because both go to the intake in one
  // call and the order in which arguments are evaluated is unspecified.
  Json last = batch.back();
  ops.spawn_message_intake(held, std::move(last), std::move(batch));
}

}  // namespace veltrane::host
