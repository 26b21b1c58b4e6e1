// Storing a chat thread: only differences, creations rationed by the host's write window.
#include <algorithm>
#include <optional>
#include <unordered_set>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "agent-host/src/chat/history.hpp"
#include "agent-host/src/chat/storing.hpp"
#include "agent-host/src/chat/title.hpp"
#include "agent-host/src/cid.hpp"
#include "base/time_format.hpp"

namespace veltrane::host {
namespace {

namespace asio = boost::asio;
using base::Json;

// A message with no stored record yet: its record form, fingerprint and the sequence number it was
// given in `creating`.
struct NewRow {
  std::string cid;
  TextDigest digest;
  std::uint64_t seq = 0;
  Json compacted;
};

// A stored message whose record form changed: the record id to update and the fingerprint to keep
// once the update succeeds.
struct ChangedRow {
  std::string cid;
  std::string id;
  TextDigest digest;
  Json compacted;
};

// The usable record id of a create answer.
std::optional<std::string> created_id(const Json& answer) {
  auto id = answer.is_object() ? base::json_text_member(answer, "id") : std::nullopt;
  // A create answer counts only when it is an object with a text id for which check_record_id
  // returns nothing.
  if (!id || check_record_id(*id)) return std::nullopt;
  return id;
}

PbError missing_id_error() { return PbError{0, std::string(kMissingRecordId), nullptr}; }

}  // namespace

base::Json build_message_create_body(std::string_view session_id, const ChatThread& thread,
                                     base::Json compacted, std::uint64_t seq) {
  // A create body adds the session, the sequence number and the thread's device to the record
  // form; an update body adds only the device.
  compacted["session"] = session_id;
  compacted["seq"] = seq;
  compacted["device"] = thread.device;
  return compacted;
}

base::Json build_message_update_body(const ChatThread& thread, base::Json compacted) {
  compacted["device"] = thread.device;
  return compacted;
}

asio::awaitable<std::expected<bool, PbError>> store_chat_thread(
    const std::shared_ptr<ChatThread>& thread, const ChatStoreTimings& timings) {
  ChatWriteWindow& window = *thread->write_window;
  const base::Clock& clock = window.clock();
  ChatStore& store = *thread->store;

  std::string user;
  bool session_missing = false;
  {
    auto state = co_await lock_chat_thread(*thread);
    // Nothing is stored before adoption has made the thread ready, nor for a thread with neither a
    // session nor messages. False then reports that nothing was held back.
    if (!state->ready || (state->session_id.empty() && state->messages.empty())) co_return false;
    session_missing = state->session_id.empty();
    user = state->user;
  }

  if (session_missing) {
    // The session record is a creation like any other: it waits for the window too.
    auto slot = reserve_chat_writes(window, 1, thread.get());
    // With no creation slot left, even the session waits; true reports the store as held back.
    if (slot.granted() == 0) co_return true;
    Json body = thread->hooks.new_session_body();
    if (body.is_object()) {
      body["user"] = user;
      body["last_active"] = base::format_unix_ms(std::max<std::int64_t>(0, base::unix_ms_now(clock)));
    }
    auto created = co_await store.create_chat_record(std::string(kChatSessions), std::move(body));
    if (!created) co_return std::unexpected(std::move(created.error()));
    // A failed create returns before this commit, so only a record the backend made is counted
    // against the window.
    slot.commit(1);
    auto id = created_id(*created);
    auto state = co_await lock_chat_thread(*thread);
    if (!id) {
      // The record exists but cannot be named: find it again before anything else is written,
      // rather than creating a second one.
      state->ready = false;
      state->adoption_owed = true;
      co_return std::unexpected(missing_id_error());
    }
    state->session_id = *id;
    // A new session starts with no title and no stored rows, and its sequence numbers start again
    // from 1.
    state->title.clear();
    state->stored.clear();
    state->last_seq = 0;
    state->session_record = std::move(*created);
  }

  const bool tool_finished = thread->tool_call_finished.load();
  std::vector<std::pair<std::string, std::string>> gone;
  std::vector<NewRow> new_rows;
  std::vector<ChangedRow> changed_rows;
  bool full_stream_store = false;
  std::optional<std::string> new_title;
  std::string session_id;
  {
    auto state = co_await lock_chat_thread(*thread);
    const auto now = clock.steady_now();
    const auto& last = state->last_full_stream_store;
    // A full store of streaming rows is due on the first store or once full_stream_every has
    // passed. After a finished tool call it is due sooner, once full_stream_after_tool has passed.
    const bool full_due = !last || now - *last >= timings.full_stream_every ||
                          (tool_finished && now - *last >= timings.full_stream_after_tool);

    // `creating` is rebuilt on every store. It maps each sequence number handed out below to its
    // row's cid until that row is stored.
    state->creating.clear();
    std::unordered_set<std::string> cids;
    for (auto& message : state->messages) {
      if (!message.is_object()) continue;
      auto cid = base::json_text_member(message, "cid");
      // A message without a cid gets a new one written into the row itself, so later stores match
      // it to the same record.
      if (!cid || cid->empty()) {
        cid = new_cid(clock);
        message["cid"] = *cid;
      }
      cids.insert(*cid);
    }
    for (const auto& [cid, row] : state->stored) {
      // Stored rows whose cid no message carries any more are queued for deletion.
      if (!cids.contains(cid)) gone.emplace_back(cid, row.id);
    }

    for (const auto& message : state->messages) {
      if (!message.is_object()) continue;
      std::string cid = get_record_cid(message);
      const bool streaming = base::truthy(base::find_key(message, "streaming"));
      // A streaming row between full stores gets the small budgets. Other rows, and streaming rows
      // in a full round, get the standard budgets. Any streaming row in a full round marks this
      // store as a full one.
      const bool small = streaming && !full_due;
      if (streaming && full_due) full_stream_store = true;
      Json compacted = small ? compact_message(message, kStreamingTotalBudget, kStreamingItemBudget, true)
                             : compact_message(message, kStandardTotalBudget, kStandardItemBudget, false);
      const TextDigest digest = text_digest(json_to_text(compacted));
      if (auto found = state->stored.find(cid); found != state->stored.end()) {
        if (found->second.digest == digest) continue;
        changed_rows.push_back({cid, found->second.id, digest, std::move(compacted)});
      } else {
        // A new row takes its number at once. If the window holds the row back, the next store
        // gives it a later number.
        ++state->last_seq;
        state->creating[state->last_seq] = cid;
        new_rows.push_back({cid, digest, state->last_seq, std::move(compacted)});
      }
    }
    // When no title comes back, the session's title is left as it is.
    new_title = derive_thread_title(state->title, state->messages);
    session_id = state->session_id;
  }

  for (const auto& [cid, id] : gone) {
    auto deleted = co_await store.delete_chat_record(std::string(kChatMessages), id);
    // A record already gone (404) counts as deleted. Any other failure stops the store before
    // anything is created, and the stored row is kept, so its delete is tried again.
    if (!deleted && deleted.error().status != 404) co_return std::unexpected(std::move(deleted.error()));
    auto state = co_await lock_chat_thread(*thread);
    state->stored.erase(cid);
  }

  // Read and take the budget in one step, so that stores of other threads cannot overshoot it.
  auto slots = reserve_chat_writes(window, new_rows.size(), thread.get());
  const bool held_back = slots.granted() < new_rows.size();
  // Rows beyond the granted slots wait for a later store; the ones kept are the first in message
  // order.
  new_rows.resize(slots.granted());

  const std::size_t writes = new_rows.size() + changed_rows.size();
  // A single write goes as a plain create or update; more than one go in batches.
  if (writes == 1 && new_rows.size() == 1) {
    NewRow& row = new_rows.front();
    auto created = co_await store.create_chat_record(
        std::string(kChatMessages), build_message_create_body(session_id, *thread, row.compacted, row.seq));
    if (!created) co_return std::unexpected(std::move(created.error()));
    slots.commit(1);
    auto id = created_id(*created);
    if (!id) co_return std::unexpected(missing_id_error());
    auto state = co_await lock_chat_thread(*thread);
    state->creating.erase(row.seq);
    state->stored[row.cid] = StoredRow{*id, row.digest, row.seq};
  } else if (writes == 1) {
    ChangedRow& row = changed_rows.front();
    auto updated = co_await store.update_chat_record(std::string(kChatMessages), row.id,
                                                     build_message_update_body(*thread, row.compacted));
    if (!updated) co_return std::unexpected(std::move(updated.error()));
    auto state = co_await lock_chat_thread(*thread);
    // The fingerprint is kept only if the row is still stored; a row removed meanwhile stays
    // removed.
    if (auto found = state->stored.find(row.cid); found != state->stored.end()) found->second.digest = row.digest;
  } else if (writes > 1) {
    // Creates first, then updates, in batches the backend takes. Each answered batch is recorded
    // at once, so a later one failing leaves nothing written twice on the next store.
    std::size_t created = 0;
    bool lost_id = false;
    std::optional<PbError> failure;
    // Positions below new_rows.size() are creates and the rest are updates, so one batch may mix
    // both.
    for (std::size_t first = 0; first < writes; first += kBatchWriteLimit) {
      const std::size_t end = std::min(writes, first + kBatchWriteLimit);
      std::vector<BatchWrite> batch;
      batch.reserve(end - first);
      for (std::size_t i = first; i < end; ++i) {
        if (i < new_rows.size()) {
          const NewRow& row = new_rows[i];
          batch.push_back(BatchCreate{std::string(kChatMessages),
                                      build_message_create_body(session_id, *thread, row.compacted, row.seq)});
        } else {
          const ChangedRow& row = changed_rows[i - new_rows.size()];
          batch.push_back(
              BatchUpdate{std::string(kChatMessages), row.id, build_message_update_body(*thread, row.compacted)});
        }
      }
      auto answers = co_await store.write_chat_batch(std::move(batch));
      if (!answers) {
        failure = std::move(answers.error());
        // A failed batch ends the loop. Batches already answered stay recorded, and their
        // creations are still committed below.
        break;
      }
      auto state = co_await lock_chat_thread(*thread);
      for (std::size_t i = first; i < end; ++i) {
        if (i >= new_rows.size()) {
          const ChangedRow& row = changed_rows[i - new_rows.size()];
          if (auto found = state->stored.find(row.cid); found != state->stored.end()) {
            found->second.digest = row.digest;
          }
          continue;
        }
        ++created;
        const std::size_t at = i - first;
        // Answers are matched to writes by position within the batch. A create without a usable id
        // still counts as created for the window.
        auto id = at < answers->size() ? created_id((*answers)[at]) : std::nullopt;
        if (!id) {
          lost_id = true;
          continue;
        }
        state->creating.erase(new_rows[i].seq);
        state->stored[new_rows[i].cid] = StoredRow{*id, new_rows[i].digest, new_rows[i].seq};
      }
    }
    // Only creations from answered batches are committed. A batch failure is returned in
    // preference to a lost id.
    slots.commit(created);
    if (failure) co_return std::unexpected(std::move(*failure));
    if (lost_id) co_return std::unexpected(missing_id_error());
  }

  if (new_title) {
    Json body = Json::object();
    body["title"] = *new_title;
    auto updated = co_await store.update_chat_record(std::string(kChatSessions), session_id, std::move(body));
    if (!updated) co_return std::unexpected(std::move(updated.error()));
    auto state = co_await lock_chat_thread(*thread);
    state->title = *new_title;
  }

  // The finished-tool flag is cleared and the full-store time taken only after a full store of
  // streaming rows has gone through.
  if (full_stream_store) {
    thread->tool_call_finished.exchange(false);
    auto state = co_await lock_chat_thread(*thread);
    state->last_full_stream_store = clock.steady_now();
  }
  // True when some new rows waited for the window.
  co_return held_back;
}

}  // namespace veltrane::host
