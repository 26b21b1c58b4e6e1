// Chat threads: the agent host's local copy of one workspace chat session (its `ai_chat_sessions`
// record and its `ai_chat_messages` records), which relay, turn, host and session code change
// under one asynchronous lock, and the held chat around it.
//
// Whoever changes a thread changes it under the lock and then fires its change signal
// (wake_held_chat); the thread's sync task (sync.hpp) stores the changes. The store gate keeps a
// store and an adoption of stored records apart.
//
// Lifetime: holders keep shared handles; the sync task keeps only a weak one, and the thread's
// end wakes it so that it ends too.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/chat/record_hooks.hpp"
#include "agent-host/src/chat/store.hpp"
#include "agent-host/src/chat/write_window.hpp"
#include "base/async/gate.hpp"
#include "base/async/mutex.hpp"
#include "base/async/notifier.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace veltrane::host {

// The key of a held chat: a card's chat (card id, board id) or a chat session (record id). Cards
// compare by card id alone.
struct CardChatKey {
  std::string card_id;
  std::string board_id;
};
struct SessionChatKey {
  std::string session_id;
};
struct ChatKey {
  std::variant<CardChatKey, SessionChatKey> value;
  bool operator==(const ChatKey& other) const;
};

// A fingerprint of a written text: the store only asks whether a row's text is still the one it
// wrote, and a held chat keeps one per row, so the text itself is not kept.
using base::TextDigest;
using base::text_digest;

// What the last store wrote for one row.
struct StoredRow {
  std::string id;     // the record id
  TextDigest digest{};  // of the compact JSON text written
  std::uint64_t seq = 0;
};

// What the last stores wrote, by cid, in cid order. A held chat keeps one entry for each of its
// rows, so they sit side by side in one block: a hash map would add a node of its own and a bucket
// for each. The block grows by an eighth at a time, not by doubling, as one new row after an
// adoption would otherwise leave room for a second history unused.
class StoredRows {
 public:
  using value_type = std::pair<std::string, StoredRow>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  StoredRows() = default;
  // The entries in cid order, without spare room; of two entries for one cid the later counts.
  explicit StoredRows(std::vector<value_type> entries);

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::size_t capacity() const { return entries_.capacity(); }
  void clear() { std::vector<value_type>().swap(entries_); }
  void reserve(std::size_t count) { entries_.reserve(count); }

  iterator find(const std::string& cid);
  const_iterator find(const std::string& cid) const;
  bool contains(const std::string& cid) const { return find(cid) != end(); }
  // The entry of `cid`, added empty when missing.
  StoredRow& operator[](const std::string& cid);
  // The entry of `cid`; throws std::out_of_range when missing.
  StoredRow& at(const std::string& cid);
  const StoredRow& at(const std::string& cid) const;
  // How many entries went (0 or 1).
  std::size_t erase(const std::string& cid);

 private:
  std::vector<value_type> entries_;
};

// One row of a thread: a JSON object keeping its key order ("cid", "role", "content",
// "streaming", and the turn's own keys).
using ChatMessage = base::Json;

struct ChatThreadState {
  std::string user;        // the owner's user id
  std::string session_id;  // the `ai_chat_sessions` record; empty until created or adopted
  std::string title;       // as last stored or adopted
  std::vector<ChatMessage> messages;
  std::optional<base::Json> session_record;
  std::optional<std::chrono::steady_clock::time_point> last_full_stream_store;
  StoredRows stored;
  // The cids of the rows the running store creates, by seq: the workspace may update such a record
  // (a decision written at once) before the create's answer, and so its id, arrives here.
  std::unordered_map<std::uint64_t, std::string> creating;
  std::uint64_t last_seq = 0;
  // False until the stored records have been adopted; a store writes nothing while it is false.
  bool ready = false;
  // The stored records must be adopted again before the next store: the sync task's own
  // adoption failed, or a created record's id was lost. Cleared by a successful adoption.
  bool adoption_owed = false;
};

class ChatThreadGuard;

class ChatThread {
 public:
  ChatThread(std::string device, std::shared_ptr<ChatStore> store, ChatRecordHooks hooks,
             std::shared_ptr<ChatWriteWindow> write_window);
  // Wakes the sync task, which then finds the thread gone and ends.
  ~ChatThread();
  ChatThread(const ChatThread&) = delete;
  ChatThread& operator=(const ChatThread&) = delete;

  const std::string device;
  const std::shared_ptr<ChatStore> store;
  const ChatRecordHooks hooks;
  const std::shared_ptr<ChatWriteWindow> write_window;
  const std::shared_ptr<base::async::Notifier> changed;
  base::async::Gate store_gate;
  std::atomic<bool> store_again{false};
  std::atomic<bool> tool_call_finished{false};
  // The backend was seen answering again (retry_held_chat_now): ends the sync task's slow pause.
  // Cleared by the task as each store attempt begins, and set again when that attempt found the
  // store gate taken.
  std::atomic<bool> store_at_once{false};

 private:
  friend class ChatThreadGuard;
  friend boost::asio::awaitable<ChatThreadGuard> lock_chat_thread(const ChatThread& thread);
  friend std::optional<ChatThreadGuard> try_lock_chat_thread(const ChatThread& thread);
  mutable base::async::AsyncMutex mutex_;
  mutable ChatThreadState state_;
};

// The lock over a thread's state; released when the guard goes.
class ChatThreadGuard {
 public:
  ChatThreadState& operator*() const { return *state_; }
  ChatThreadState* operator->() const { return state_; }
  void unlock() {
    guard_.release();
    state_ = nullptr;
  }

 private:
  friend boost::asio::awaitable<ChatThreadGuard> lock_chat_thread(const ChatThread& thread);
  friend std::optional<ChatThreadGuard> try_lock_chat_thread(const ChatThread& thread);
  ChatThreadGuard(base::async::PermitGuard guard, ChatThreadState* state)
      : guard_(std::move(guard)), state_(state) {}
  base::async::PermitGuard guard_;
  ChatThreadState* state_;
};

std::shared_ptr<ChatThread> new_chat_thread(std::string device, std::shared_ptr<ChatStore> store,
                                            ChatRecordHooks hooks,
                                            std::shared_ptr<ChatWriteWindow> write_window);

// Waits for the thread's lock.
boost::asio::awaitable<ChatThreadGuard> lock_chat_thread(const ChatThread& thread);

// The thread's lock when it is free, taken without waiting; none while a task holds it or waits
// for it.
std::optional<ChatThreadGuard> try_lock_chat_thread(const ChatThread& thread);

// A copy of the thread's session record id; empty before the record exists.
boost::asio::awaitable<std::string> get_thread_agent_session_id(const ChatThread& thread);

// Fires the change signal (one wake-up is kept when the sync task is busy).
void wake_held_chat(const ChatThread& thread);

// The backend answers again: wakes the sync task and has it store at once, also when it is past
// its quick tries (where changes leave its slow pause alone).
void retry_held_chat_now(ChatThread& thread);

// The hooks of a key.
ChatRecordHooks record_hooks_for(const ChatKey& key);

// ---- the held chat ----

struct ThreadSession;  // the chat's agent session
struct TurnState;      // the chat's turn

struct PendingRelayConfig {
  std::string mode;
  std::string level;
  std::optional<std::string> model;
  std::optional<std::string> effort;
};

// The relay's per-chat state, under the held chat's relay mutex.
struct RelayBook {
  std::string last_relay_state_text;
  std::string relay_control_at;
  std::string gone_thread_id;
  std::string applied_record_id;
  std::optional<PendingRelayConfig> pending_relay_config;
  std::optional<std::string> relay_config_at;
  std::optional<base::Json> pending_relay_state;
  std::optional<std::chrono::steady_clock::time_point> last_heartbeat_ok;
  std::optional<std::chrono::steady_clock::time_point> next_heartbeat_at;
  std::set<std::string> relay_cids;
  std::set<std::string> running_relay_keys;
  std::set<std::string> taken_cids;
  std::set<std::string> handed_back_cids;
  std::uint32_t heartbeat_failures = 0;
  bool clear_relay_config = false;
  bool clear_relay_control = false;
};

struct HostContext;

// A chat this computer holds: the thread with its agent session, its turn and the relay's state.
// `session` and `turn` are set by the chat's opening.
struct HeldChat {
  ChatKey key;
  std::weak_ptr<HeldChat> self;
  std::shared_ptr<const HostContext> context;
  std::shared_ptr<ChatThread> thread;
  std::shared_ptr<ThreadSession> session;
  std::shared_ptr<TurnState> turn;
  std::mutex relay_mutex;
  RelayBook relay_book;  // under relay_mutex
  base::async::AsyncMutex publisher_lock;
  base::async::AsyncMutex adoption_lock;
  bool adopted = false;  // under adoption_lock
  // Why the stored records could not be taken over was logged, and nothing was taken over since:
  // a chat that keeps failing is logged once, not at every try. Under adoption_lock.
  bool adoption_failure_logged = false;
  std::atomic<bool> relay_busy{false};
  std::atomic<bool> publish_wanted{false};
};

// A held chat around a thread, with its weak self handle, an empty relay book, free locks and
// clear flags.
std::shared_ptr<HeldChat> make_held_chat(ChatKey key, std::shared_ptr<const HostContext> context,
                                         std::shared_ptr<ChatThread> thread);

}  // namespace veltrane::host
