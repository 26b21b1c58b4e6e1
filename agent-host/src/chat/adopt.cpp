// Taking over a thread's stored records: its session record and its messages, merged with the
// rows the thread holds so that local work is kept and the stored bookkeeping matches again.
#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/use_awaitable.hpp>

#include "agent-host/src/chat/history.hpp"
#include "agent-host/src/chat/storing.hpp"

namespace veltrane::host {

namespace asio = boost::asio;
using base::Json;

std::uint64_t stored_seq(const Json& record) {
  const Json& seq = base::json_member(record, "seq");
  if (seq.is_number_unsigned()) return seq.get<std::uint64_t>();
  if (seq.is_number_integer() && seq.get<std::int64_t>() >= 0) return seq.get<std::uint64_t>();
  return 0;
}

asio::awaitable<std::expected<void, PbError>> load_thread_records(const std::shared_ptr<ChatThread>& thread,
                                                                  std::string user) {
  {
    auto state = co_await lock_chat_thread(*thread);
    state->user = user;
    state->ready = false;
  }
  auto filter = thread->hooks.session_filter(user);
  if (!filter) co_return std::unexpected(std::move(filter.error()));
  auto sessions = co_await thread->store->list_chat_sessions(std::move(*filter));
  if (!sessions) co_return std::unexpected(std::move(sessions.error()));
  auto picked = thread->hooks.pick_session(*sessions);
  if (picked && !thread->hooks.accept_session(*picked)) picked.reset();

  if (!picked) {
    auto state = co_await lock_chat_thread(*thread);
    state->session_id.clear();
    state->title.clear();
    state->stored.clear();
    state->last_seq = 0;
    state->session_record.reset();
    state->ready = true;
    state->adoption_owed = false;
    co_return std::expected<void, PbError>{};
  }

  std::string record_id = base::json_text(base::json_member(*picked, "id"));
  // Only the last rows stay after the merge, and stored rows come before the thread's own unstored
  // ones: the records before the last kAdoptedRowLimit cannot be among them. So only those are
  // read, from the newest end; the highest seq (which new rows go on from) is among them too.
  auto listed = co_await thread->store->list_newest_chat_messages(record_id, kAdoptedRowLimit);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  std::vector<Json> records = std::move(*listed);
  std::uint64_t highest = 0;
  for (const Json& record : records) highest = std::max(highest, stored_seq(record));

  auto state = co_await lock_chat_thread(*thread);
  std::optional<std::vector<ChatMessage>> local;
  StoredRows previous;
  if (state->session_id == record_id) {
    local = state->messages;
    previous = state->stored;
  } else if (state->session_id.empty() && !state->messages.empty()) {
    local = state->messages;
  }
  state->session_id = record_id;
  state->title = base::json_text(base::json_member(*picked, "title"));
  state->session_record = std::move(*picked);

  if (records.empty()) {
    if (!local) {
      state->stored.clear();
      state->last_seq = 0;
    }
  } else {
    // record id -> (cid, stored row); one entry per record id.
    std::unordered_map<std::string, std::pair<std::string, const StoredRow*>> stored_by_id;
    for (const auto& [cid, row] : previous) stored_by_id.emplace(row.id, std::make_pair(cid, &row));
    std::unordered_map<std::string, const Json*> local_by_cid;
    if (local) {
      for (const auto& row : *local) local_by_cid[get_record_cid(row)] = &row;
    }

    std::vector<ChatMessage> merged;
    merged.reserve(records.size() + (local ? local->size() : 0));
    std::vector<StoredRows::value_type> fresh;
    fresh.reserve(records.size());
    for (Json& record : records) {
      std::string id = base::json_text(base::json_member(record, "id"));
      Json converted = message_from_record(record);
      const TextDigest digest = text_digest(message_json_text(converted));
      Json row;
      std::string cid;
      auto found = stored_by_id.find(id);
      if (found == stored_by_id.end()) {
        row = std::move(converted);
        cid = "r_" + id;
      } else {
        cid = found->second.first;
        const StoredRow& written = *found->second.second;
        auto mine = local_by_cid.find(cid);
        if (mine == local_by_cid.end() || !mine->second->is_object()) {
          row = std::move(converted);
        } else if (digest == written.digest || base::truthy(base::find_key(*mine->second, "state"))) {
          row = *mine->second;
        } else if (text_digest(message_json_text(*mine->second)) == written.digest) {
          row = std::move(converted);  // only the backend changed it
        } else {
          row = *mine->second;  // both changed: the local row wins and is written next
        }
      }
      row["cid"] = cid;
      const std::uint64_t seq = stored_seq(record);
      fresh.emplace_back(cid, StoredRow{id, digest, seq});
      merged.push_back(std::move(row));
      // The full record goes as soon as its row is made: the rows kept then reuse its memory.
      record = Json();
    }
    if (local) {
      for (const auto& row : *local) {
        if (!previous.contains(get_record_cid(row))) merged.push_back(row);
      }
    }
    if (merged.size() > kAdoptedRowLimit) {
      // The cut rows leave the thread but not the backend: forgetting their stored entries keeps
      // the next store from deleting their records.
      const std::size_t cut = merged.size() - kAdoptedRowLimit;
      std::unordered_set<std::string> cut_cids;
      for (std::size_t i = 0; i < cut; ++i) cut_cids.insert(get_record_cid(merged[i]));
      std::erase_if(fresh, [&](const StoredRows::value_type& entry) { return cut_cids.contains(entry.first); });
      merged.erase(merged.begin(), merged.begin() + static_cast<std::ptrdiff_t>(cut));
    }
    // Room for the rows of the next few turns, not for every record read nor (as one row past a
    // full vector would bring) for a second history.
    if (const std::size_t room = adopted_rows_room(merged.size()); merged.capacity() != room) {
      std::vector<ChatMessage> kept;
      kept.reserve(room);
      std::move(merged.begin(), merged.end(), std::back_inserter(kept));
      merged = std::move(kept);
    }
    state->messages = std::move(merged);
    state->stored = StoredRows(std::move(fresh));
    state->last_seq = highest;
  }
  state->ready = true;
  state->adoption_owed = false;
  co_return std::expected<void, PbError>{};
}

asio::awaitable<std::expected<void, PbError>> adopt_thread_records(const std::shared_ptr<ChatThread>& thread,
                                                                   std::string user) {
  auto permit = co_await thread->store_gate.async_acquire(asio::use_awaitable);
  auto result = co_await load_thread_records(thread, std::move(user));
  permit.release();
  wake_held_chat(*thread);
  co_return result;
}

}  // namespace veltrane::host
