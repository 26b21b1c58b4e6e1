#include "agent-host/src/chat/thread.hpp"

#include <sodium.h>

#include <boost/asio/use_awaitable.hpp>

namespace veltrane::host {

TextDigest text_digest(std::string_view text) {
  TextDigest digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                     nullptr, 0);
  return digest;
}

bool ChatKey::operator==(const ChatKey& other) const {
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

ChatThread::~ChatThread() { changed->notify_one(); }

std::shared_ptr<ChatThread> new_chat_thread(std::string device, std::shared_ptr<ChatStore> store,
                                            ChatRecordHooks hooks,
                                            std::shared_ptr<ChatWriteWindow> write_window) {
  return std::make_shared<ChatThread>(std::move(device), std::move(store), std::move(hooks),
                                      std::move(write_window));
}

boost::asio::awaitable<ChatThreadGuard> lock_chat_thread(const ChatThread& thread) {
  // A free lock is taken at once: a wait completes through the executor, which hands the task to
  // another worker thread (a wake-up) for nothing. FIFO holds: try_lock fails while others wait.
  if (auto free = try_lock_chat_thread(thread)) co_return std::move(*free);
  auto guard = co_await thread.mutex_.async_lock(boost::asio::use_awaitable);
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

ChatRecordHooks record_hooks_for(const ChatKey& key) {
  if (const auto* card = std::get_if<CardChatKey>(&key.value)) return card_record_hooks(card->card_id);
  return session_record_hooks(std::get<SessionChatKey>(key.value).session_id);
}

std::shared_ptr<HeldChat> make_held_chat(ChatKey key, std::shared_ptr<const HostContext> context,
                                         std::shared_ptr<ChatThread> thread) {
  auto chat = std::make_shared<HeldChat>();
  chat->key = std::move(key);
  chat->self = chat;
  chat->context = std::move(context);
  chat->thread = std::move(thread);
  return chat;
}

}  // namespace veltrane::host
