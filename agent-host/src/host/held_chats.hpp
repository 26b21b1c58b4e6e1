// The host's list of held chats: every chat this computer serves (a chat session, or the chat of a
// card's task), one per key, in the order they were opened. Event handling, adoptions, kickoff
// asks, the update pump and the heartbeat find chats here or open them.
//
// The list's asynchronous lock is held only to copy the list, or across one look-up and the
// opening of a missing chat (which does not wait); never while a chat's own locks are taken or its
// stored records are loaded.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/chat/thread.hpp"

namespace veltrane::host {

struct HostState;

// A copy of the list, same order.
boost::asio::awaitable<std::vector<std::shared_ptr<HeldChat>>> list_held_chats(
    const std::shared_ptr<HostState>& state);

// The first held chat whose session holds the agent session `agent_session_key`; none for an
// empty key.
boost::asio::awaitable<std::shared_ptr<HeldChat>> find_held_chat_by_session(const std::shared_ptr<HostState>& state,
                                                                            std::string agent_session_key);

// A held chat whose thread names the chat session `chat_session_id` (the list's first among
// threads free at the time, else among busy ones); none for an empty id.
boost::asio::awaitable<std::shared_ptr<HeldChat>> find_held_chat_by_chat_session(
    const std::shared_ptr<HostState>& state, std::string chat_session_id);

// Expires the waiting asks and approvals of the held chats, one chat after the other: of every
// chat when no list is given, else only of the chats whose agent session key is listed.
boost::asio::awaitable<void> expire_held_chat_asks(const std::shared_ptr<HostState>& state,
                                                   std::optional<std::vector<std::string>> agent_session_keys);

// The held chat of the key (cards compare by card alone), opened and listed when none is held;
// then held (its stored records loaded once, relay/hold.hpp), and answered whether or not that
// succeeded. Two callers with equal keys get the same chat.
boost::asio::awaitable<std::shared_ptr<HeldChat>> get_or_open_held_chat(const std::shared_ptr<HostState>& state,
                                                                        ChatKey key);

// get_or_open_held_chat with a chat session key.
boost::asio::awaitable<std::shared_ptr<HeldChat>> hold_chat_for_session(const std::shared_ptr<HostState>& state,
                                                                        std::string chat_session_id);

// get_or_open_held_chat with a card key.
boost::asio::awaitable<std::shared_ptr<HeldChat>> hold_chat_for_card(const std::shared_ptr<HostState>& state,
                                                                     std::string card_id, std::string board_id);

}  // namespace veltrane::host
