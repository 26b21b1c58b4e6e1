/*
 * Implements the thread's pieces. StoredRows keeps its entries in one vector sorted by cid, and
 * every lookup is a binary search over that order. The lock helpers hand out guards over the
 * thread's state. The destructor and the two signal functions notify the change notifier that the
 * sync task waits on. Key equality, hook selection and held-chat assembly round it out.
 */
#include "agent-host/src/chat/thread.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/asio/use_awaitable.hpp>

namespace veltrane::host {

namespace {

// The comparison for std::lower_bound: entries are ordered by cid alone.
bool cid_before(const StoredRows::value_type& entry, const std::string& cid) { return entry.first < cid; }

}  // namespace

StoredRows::StoredRows(std::vector<value_type> entries) : entries_(std::move(entries)) {
  // A stable sort keeps entries with one cid in their input order, so the later one ends each run:
  // ("b",x),("a",y),("b",z) sorts to ("a",y),("b",x),("b",z) and keeps ("a",y),("b",z).
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const value_type& a, const value_type& b) { return a.first < b.first; });
  // Keeps the last of each run of one cid.
  auto kept = entries_.begin();
  for (auto at = entries_.begin(); at != entries_.end(); ++at) {
    // An entry followed by one with the same cid is skipped, so only the last of its run moves
    // down to `kept`.
    if (std::next(at) != entries_.end() && std::next(at)->first == at->first) continue;
    if (kept != at) *kept = std::move(*at);
    ++kept;
  }
  entries_.erase(kept, entries_.end());
  // The header promises no spare room after construction.
  entries_.shrink_to_fit();
}

StoredRows::iterator StoredRows::find(const std::string& cid) {
  // Binary search is correct only because every insertion below goes to its lower_bound position
  // and keeps the vector sorted.
  auto at = std::lower_bound(entries_.begin(), entries_.end(), cid, cid_before);
  return at != entries_.end() && at->first == cid ? at : entries_.end();
}

StoredRows::const_iterator StoredRows::find(const std::string& cid) const {
  auto at = std::lower_bound(entries_.begin(), entries_.end(), cid, cid_before);
  return at != entries_.end() && at->first == cid ? at : entries_.end();
}

StoredRow& StoredRows::operator[](const std::string& cid) {
  auto at = std::lower_bound(entries_.begin(), entries_.end(), cid, cid_before);
  if (at != entries_.end() && at->first == cid) return at->second;
  // Reserving an eighth more plus 4 replaces the vector's own growth (often doubling): a full
  // block of 200 grows to 229. The index is saved first because reserve invalidates `at`.
  if (entries_.size() == entries_.capacity()) {
    const auto index = at - entries_.begin();
    entries_.reserve(entries_.size() + entries_.size() / 8 + 4);
    at = entries_.begin() + index;
  }
  return entries_.emplace(at, cid, StoredRow{})->second;
}

StoredRow& StoredRows::at(const std::string& cid) {
  auto found = find(cid);
  if (found == end()) throw std::out_of_range("no stored row for " + cid);
  return found->second;
}

const StoredRow& StoredRows::at(const std::string& cid) const {
  auto found = find(cid);
  if (found == end()) throw std::out_of_range("no stored row for " + cid);
  return found->second;
}

std::size_t StoredRows::erase(const std::string& cid) {
  auto found = find(cid);
  if (found == end()) return 0;
  // Erasing from the vector keeps the order and leaves the capacity as it is.
  entries_.erase(found);
  return 1;
}

bool ChatKey::operator==(const ChatKey& other) const {
  // Keys of different alternatives never match. Card keys compare by card_id, so two keys with
  // different board ids can still be equal.
  if (value.index() != other.value.index()) return false;
  if (const auto* card = std::get_if<CardChatKey>(&value)) {
    return card->card_id == std::get<CardChatKey>(other.value).card_id;
  }
  return std::get<SessionChatKey>(value).session_id ==
         std::get<SessionChatKey>(other.value).session_id;
}

ChatThread::ChatThread(std::string device_id, std::shared_ptr<ChatStore> chat_store,
                       ChatRecordHooks record_hooks, std::shared_ptr<ChatWriteWindow> window)
    : device(std::move(device_id)),
      store(std::move(chat_store)),
      hooks(std::move(record_hooks)),
      write_window(std::move(window)),
      changed(std::make_shared<base::async::Notifier>()) {}

// The woken sync task finds its weak handle expired and ends.
ChatThread::~ChatThread() { changed->notify_one(); }

std::shared_ptr<ChatThread> new_chat_thread(std::string device, std::shared_ptr<ChatStore> store,
                                            ChatRecordHooks hooks,
                                            std::shared_ptr<ChatWriteWindow> write_window) {
  return std::make_shared<ChatThread>(std::move(device), std::move(store), std::move(hooks),
                                      std::move(write_window));
}

boost::asio::awaitable<ChatThreadGuard> lock_chat_thread(const ChatThread& thread) {
  auto guard = co_await thread.mutex_.lock();
  // The guard owns the lock for its lifetime, and the state pointer is only for use while it does.
  co_return ChatThreadGuard(std::move(guard), &thread.state_);
}

std::optional<ChatThreadGuard> try_lock_chat_thread(const ChatThread& thread) {
  auto free = thread.mutex_.try_lock();
  if (!free) return std::nullopt;
  return ChatThreadGuard(std::move(*free), &thread.state_);
}

boost::asio::awaitable<std::string> get_thread_agent_session_id(const ChatThread& thread) {
  auto state = co_await lock_chat_thread(thread);
  co_return state->session_id;
}

void wake_held_chat(const ChatThread& thread) { thread.changed->notify_one(); }

void retry_held_chat_now(ChatThread& thread) {
  // The flag is set before the wake-up, so a slow pause woken by it already finds the flag set and
  // ends early.
  thread.store_at_once.exchange(true);
  thread.changed->notify_one();
}

ChatRecordHooks record_hooks_for(const ChatKey& key) {
  if (const auto* card = std::get_if<CardChatKey>(&key.value)) return card_record_hooks(card->card_id);
  return session_record_hooks(std::get<SessionChatKey>(key.value).session_id);
}

std::shared_ptr<HeldChat> make_held_chat(ChatKey key, std::shared_ptr<const HostContext> context,
                                         std::shared_ptr<ChatThread> thread) {
  auto chat = std::make_shared<HeldChat>();
  chat->key = std::move(key);
  // The weak self handle points at the chat's own shared block, so it expires with the last
  // holder.
  chat->self = chat;
  chat->context = std::move(context);
  chat->thread = std::move(thread);
  return chat;
}

}  // namespace veltrane::host
