// The agent host's shared state, which every host task receives: the host context
// (relay/context.hpp) and the host-wide parts around it.
//
// Both are built once by start_agent_host and never replaced; only their locked parts change. A
// plain lock is held only to copy or update and never across a wait. The host state owns the
// host's task group: every task of the host (and every task those tasks start) is started
// through it, so the host's stop can end them all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent-host/src/agent/runtime.hpp"
#include "agent-host/src/chat/store.hpp"
#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/chat/write_window.hpp"
#include "agent-host/src/host/catch_up.hpp"
#include "agent-host/src/host/kickoff_ask.hpp"
#include "agent-host/src/relay/chat_open.hpp"
#include "agent-host/src/relay/context.hpp"
#include "agent-host/src/relay/hold.hpp"
#include "agent-host/src/session/agent_sessions.hpp"
#include "agent-host/src/setup/service.hpp"
#include "agent-host/src/turn/turn_backend.hpp"
#include "base/async/mutex.hpp"
#include "base/async/task_group.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/locked.hpp"

namespace veltrane::host {

struct HostState {
  std::shared_ptr<const HostContext> context;
  std::shared_ptr<ChatStore> chat_store;
  std::shared_ptr<TurnBackend> turn_backend;
  // The host-wide window of chat record writes, handed to every chat thread the host opens.
  std::shared_ptr<ChatWriteWindow> write_window;
  // The adapters' event channel; the turns send their barriers on it.
  std::optional<AgentEventSender> agent_events;
  // Every task of the host goes through it; closed by the host's stop.
  std::shared_ptr<base::async::TaskGroup> tasks;
  // The agent pool as every chat's agent session reaches it.
  std::shared_ptr<AgentSessions> sessions;
  // The one agent set-up of the host (it keeps the host's warm lanes), shared by every chat.
  std::shared_ptr<AgentSetupService> setup;
  // The periods of the chats the host opens, and of their holding.
  ChatThreadTimings chat_timings;
  RelayHoldTimings hold_timings;

  // The chats this computer holds, in the order they were taken.
  base::async::AsyncMutex held_chats_lock;
  std::vector<std::shared_ptr<HeldChat>> held_chats;  // only with held_chats_lock held
  // The held chat last found for a chat session id, looked at first by the next search for that
  // id (a hint, checked against the thread each time); only with held_chats_lock held.
  std::unordered_map<std::string, std::weak_ptr<HeldChat>> chat_session_hints;
  // Chat session ids whose adoption is under way.
  base::Locked<std::unordered_set<std::string>> adopting_sessions;
  // The catch-up of missed messages and the kickoff asks.
  base::Locked<CatchUpState> catch_up;
  base::Locked<KickoffAskState> kickoff_ask;
  // The folders a change report may look into beside the task's own: the clone roots and the
  // workspace's storage roots on this computer. None in a build without them (nothing more is
  // looked into).
  std::function<boost::asio::awaitable<std::vector<std::filesystem::path>>()> change_report_roots;
};

// A new host state around the given parts, with no held chat and no adoption under way.
std::shared_ptr<HostState> new_host_state(std::shared_ptr<const HostContext> context,
                                          std::shared_ptr<ChatStore> chat_store,
                                          std::shared_ptr<TurnBackend> turn_backend,
                                          std::shared_ptr<ChatWriteWindow> write_window,
                                          std::optional<AgentEventSender> agent_events,
                                          std::shared_ptr<base::async::TaskGroup> tasks);

// Learns from an agent inventory document which models and modes each brand's live sessions
// offer: a session's models (when it reports any) replace its brand's list in `models_by_brand`;
// its modes (when it reports any) replace its brand's entry {"modes", "mode_current"} in
// `modes_by_brand` (an existing brand keeps its place). Later sessions of a brand win; nothing is
// ever removed, so a brand whose sessions all closed keeps what it last showed.
void collect_brand_capabilities(const base::Json& inventory,
                                std::unordered_map<std::string, std::vector<std::string>>& models_by_brand,
                                base::Json& modes_by_brand);

}  // namespace veltrane::host
