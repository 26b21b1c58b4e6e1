// Storing a chat thread and taking over its stored records.
//
// store_chat_thread brings the backend up to date with one thread: it creates the session record
// when there is none, gives every row a client id, deletes the records of rows that left the
// thread, creates records for new rows (within the host's write window) and updates changed ones
// (one request, or batches of at most kBatchWriteLimit), writes a new title, and remembers what it
// wrote so that the next call sends only differences. Only the thread's sync task calls it, one call at a time.
//
// load_thread_records makes the thread's state take over what the backend holds: its session
// record and its messages, merged with the rows the thread already has so that nothing written
// locally is lost and the stored bookkeeping matches the backend again.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/cid.hpp"

namespace veltrane::host {

struct ChatStoreTimings {
  // A streaming row is written in full at most this often, and with the small budgets between.
  std::chrono::milliseconds full_stream_every{30'000};
  // ... or this often once a tool call finished since.
  std::chrono::milliseconds full_stream_after_tool{15'000};
};

// The row limit of an adoption: only the newest rows stay in the thread.
inline constexpr std::size_t kAdoptedRowLimit = 200;

// The most writes one batch request carries. PocketBase refuses a whole batch longer than its
// limit (50 unless the backend raises it), and a thread can have more rows to write than that
// (every adopted row changed, and new ones): those go as several batches.
inline constexpr std::size_t kBatchWriteLimit = 50;

// The room an adoption leaves in a thread of `rows` rows: an eighth more, and a few.
constexpr std::size_t adopted_rows_room(std::size_t rows) { return rows + rows / 8 + 4; }

// A create answer that names no usable record id.
inline constexpr std::string_view kMissingRecordId =
    "the workspace answered a created chat record without its id";

// A stored message record's `seq` when it is a non-negative integer, else 0.
std::uint64_t stored_seq(const base::Json& record);

// The compacted row, then "session", "seq" and "device".
base::Json build_message_create_body(std::string_view session_id, const ChatThread& thread,
                                     base::Json compacted, std::uint64_t seq);
// The compacted row, then "device".
base::Json build_message_update_body(const ChatThread& thread, base::Json compacted);

// Whether the write window held new rows back (the caller stores again later), or the first
// failure. Nothing is written while the thread is not ready. The session record's creation
// counts in the write window like every message creation.
boost::asio::awaitable<std::expected<bool, PbError>> store_chat_thread(
    const std::shared_ptr<ChatThread>& thread, const ChatStoreTimings& timings = {});

// The adoption proper; the caller holds the store gate and not the lock. Sets the thread's user,
// finds its session record with the hooks, and merges. A failure leaves `ready` false.
boost::asio::awaitable<std::expected<void, PbError>> load_thread_records(
    const std::shared_ptr<ChatThread>& thread, std::string user);

// The relay's adoption: waits for the store gate, loads, releases the gate and wakes the sync
// task (also after a failure).
boost::asio::awaitable<std::expected<void, PbError>> adopt_thread_records(
    const std::shared_ptr<ChatThread>& thread, std::string user);

}  // namespace veltrane::host
