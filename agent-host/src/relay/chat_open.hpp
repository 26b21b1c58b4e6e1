// Opening a held chat: the chat thread of a key with its sync task, its agent session record
// (ThreadSession) and its turn (TurnState), wired together. The host opens one per key it holds
// (host/held_chats.hpp); the chat is empty until the relay holds it (relay/hold.hpp), which adopts
// its stored records and applies its session record.
#pragma once

#include <memory>
#include <optional>

#include "agent-host/src/agent/runtime.hpp"
#include "agent-host/src/chat/store.hpp"
#include "agent-host/src/chat/sync.hpp"
#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/chat/write_window.hpp"
#include "agent-host/src/turn/turn_backend.hpp"
#include "agent-host/src/turn/turn_state.hpp"
#include "base/async/task_group.hpp"

namespace veltrane::host {

class AgentSessions;
class AgentSetup;
struct HostContext;

// The host's shared handles that every chat it opens receives.
struct ChatThreadHandles {
  std::shared_ptr<ChatStore> store;
  std::shared_ptr<AgentSessions> sessions;
  std::shared_ptr<AgentSetup> setup;
  std::shared_ptr<TurnBackend> turn_backend;
  // The host-wide window of record creations.
  std::shared_ptr<ChatWriteWindow> write_window;
  // The adapters' event channel; the turn sends its barriers on it.
  std::optional<AgentEventSender> agent_events;
  // The host's task group: the chat's sync task and the turn's side tasks start in it.
  std::shared_ptr<base::async::TaskGroup> tasks;
};

// The periods of a chat's sync task and of its turns; the defaults are the product's.
struct ChatThreadTimings {
  ChatSyncTimings sync;
  TurnTimings turn;
};

// A new held chat for `key`: its thread (the key's record hooks, the context's device id, the
// host's store and write window) with its sync task started in `handles.tasks` (none when the
// group is closed), a session record at level "ask" carrying the card and board of a card key,
// and a turn in the context's language and computer name whose change callback starts the
// chat's relay state publisher while the chat is held. Never fails.
std::shared_ptr<HeldChat> open_chat_thread(std::shared_ptr<const HostContext> context, ChatKey key,
                                           ChatThreadHandles handles, ChatThreadTimings timings = {});

}  // namespace veltrane::host
