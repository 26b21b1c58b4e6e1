#include "agent-host/src/host/held_chats.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/host/state.hpp"
#include "agent-host/src/relay/chat_open.hpp"
#include "agent-host/src/relay/hold.hpp"
#include "agent-host/src/session/thread_session.hpp"
#include "agent-host/src/turn/turn_answers.hpp"

namespace veltrane::host {

namespace asio = boost::asio;

namespace {

// Notes the chat found for a chat session id. Once the hints outnumber the held chats twice over,
// those of chats no longer held go, and all of them when that is not enough (a chat whose session
// changed leaves a stale one behind): the map stays bounded however long the host runs.
void remember_chat_session(HostState& state, const std::string& chat_session_id,
                           const std::shared_ptr<HeldChat>& chat) {
  auto& hints = state.chat_session_hints;
  const std::size_t bound = 2 * state.held_chats.size() + 16;
  if (hints.size() >= bound) {
    std::erase_if(hints, [&](const auto& entry) {
      const std::shared_ptr<HeldChat> held = entry.second.lock();
      return !held || std::ranges::find(state.held_chats, held) == state.held_chats.end();
    });
    if (hints.size() >= bound) hints.clear();
  }
  hints.insert_or_assign(chat_session_id, chat);
}

}  // namespace

asio::awaitable<std::vector<std::shared_ptr<HeldChat>>> list_held_chats(const std::shared_ptr<HostState>& state) {
  auto guard = co_await state->held_chats_lock.lock();
  co_return state->held_chats;
}

asio::awaitable<std::shared_ptr<HeldChat>> find_held_chat_by_session(const std::shared_ptr<HostState>& state,
                                                                     std::string agent_session_key) {
  if (agent_session_key.empty()) co_return nullptr;
  // Every agent update is routed through here: the list is scanned in place, under its lock and
  // with no copies, since a computer may hold a hundred chats.
  auto guard = co_await state->held_chats_lock.lock();
  for (const auto& chat : state->held_chats) {
    const bool match = chat->session->state.read(
        [&](const SessionState& s) { return s.agent_session_key == agent_session_key; });
    if (match) co_return chat;
  }
  co_return nullptr;
}

asio::awaitable<std::shared_ptr<HeldChat>> find_held_chat_by_chat_session(const std::shared_ptr<HostState>& state,
                                                                          std::string chat_session_id) {
  if (chat_session_id.empty()) co_return nullptr;
  // Every echo of a chat's own heartbeat is routed through here, so with a hundred chats held
  // the search must not copy the list or suspend once per chat: free threads are read in place
  // under the list's lock; only threads busy meanwhile are waited for, after it is let go.
  std::vector<std::shared_ptr<HeldChat>> busy;
  {
    auto guard = co_await state->held_chats_lock.lock();
    auto& hints = state->chat_session_hints;
    // Trying every thread's lock costs a hundred lock round trips per echo; the chat found last
    // time for this id is nearly always the one, and is checked like any other.
    if (const auto hint = hints.find(chat_session_id); hint != hints.end()) {
      std::shared_ptr<HeldChat> chat = hint->second.lock();
      if (chat && std::ranges::find(state->held_chats, chat) != state->held_chats.end()) {
        if (auto thread = try_lock_chat_thread(*chat->thread)) {
          if ((*thread)->session_id == chat_session_id) co_return chat;
        }
      }
    }
    for (const auto& chat : state->held_chats) {
      if (auto thread = try_lock_chat_thread(*chat->thread)) {
        if ((*thread)->session_id == chat_session_id) {
          remember_chat_session(*state, chat_session_id, chat);
          co_return chat;
        }
      } else {
        busy.push_back(chat);
      }
    }
  }
  for (const auto& chat : busy) {
    const std::string id = co_await get_thread_agent_session_id(*chat->thread);
    if (id == chat_session_id) co_return chat;
  }
  co_return nullptr;
}

asio::awaitable<void> expire_held_chat_asks(const std::shared_ptr<HostState>& state,
                                            std::optional<std::vector<std::string>> agent_session_keys) {
  const std::vector<std::shared_ptr<HeldChat>> chats = co_await list_held_chats(state);
  for (const auto& chat : chats) {
    const std::string key = get_agent_session_key(*chat->session);
    // A chat without a session holds no question of any adapter that could still be answered:
    // one adapter's end leaves it alone.
    const bool affected = !agent_session_keys || (!key.empty() && std::ranges::find(*agent_session_keys, key) !=
                                                                      agent_session_keys->end());
    if (affected) co_await expire_pending_asks(*chat->turn);
  }
}

asio::awaitable<std::shared_ptr<HeldChat>> get_or_open_held_chat(const std::shared_ptr<HostState>& state, ChatKey key) {
  std::shared_ptr<HeldChat> chat;
  {
    // Looked up and opened under one lock, so that equal keys never open two chats. Opening does
    // not wait.
    auto guard = co_await state->held_chats_lock.lock();
    const auto found = std::ranges::find_if(state->held_chats, [&](const auto& held) { return held->key == key; });
    if (found != state->held_chats.end()) {
      chat = *found;
    } else {
      ChatThreadHandles handles{.store = state->chat_store,
                                .sessions = state->sessions,
                                .setup = state->setup,
                                .turn_backend = state->turn_backend,
                                .write_window = state->write_window,
                                .agent_events = state->agent_events,
                                .tasks = state->tasks};
      chat = open_chat_thread(state->context, std::move(key), std::move(handles), state->chat_timings);
      state->held_chats.push_back(chat);
    }
  }
  // Loaded on first use; a failed load is tried again by the next caller, and the chat is
  // answered either way.
  const RelayHoldTimings timings = state->hold_timings;
  co_await hold_session_chat(chat, timings);
  co_return chat;
}

asio::awaitable<std::shared_ptr<HeldChat>> hold_chat_for_session(const std::shared_ptr<HostState>& state,
                                                                 std::string chat_session_id) {
  ChatKey key{SessionChatKey{std::move(chat_session_id)}};
  co_return co_await get_or_open_held_chat(state, std::move(key));
}

asio::awaitable<std::shared_ptr<HeldChat>> hold_chat_for_card(const std::shared_ptr<HostState>& state,
                                                              std::string card_id, std::string board_id) {
  ChatKey key{CardChatKey{std::move(card_id), std::move(board_id)}};
  co_return co_await get_or_open_held_chat(state, std::move(key));
}

}  // namespace veltrane::host
