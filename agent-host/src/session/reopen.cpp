#include "agent-host/src/session/reopen.hpp"

#include <algorithm>
#include <optional>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent-host/src/chat/replay.hpp"
#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/log.hpp"
#include "agent-host/src/session/agent_sessions.hpp"
#include "agent-host/src/session/calls.hpp"

namespace veltrane::host {

namespace asio = boost::asio;

SetupRequest setup_request_of(const SessionState& state) {
  SetupRequest request;
  request.last_cost = state.last_cost;
  request.agent_id = state.agent_id;
  request.board_id = state.board_id;
  request.card_id = state.card_id;
  request.repo = state.repository_urls;
  request.folder = state.folder;
  request.brand = state.brand;
  request.model = state.model;
  request.effort = state.effort;
  request.level = state.level;
  request.remote_level = state.remote_level;
  request.kind = state.kind;
  request.agent_session_key = state.agent_session_key;
  // The chat session's record id, copied into the record before every set-up for this.
  request.agent_session_id = state.chat_session_id;
  request.lane = state.lane_request;
  request.view_state = state.view_state;
  request.no_worktree = state.no_worktree;
  return request;
}

namespace {

// The recorded key when it may be kept: set, and of a brand the caller accepts.
std::optional<std::string> usable_key(const ThreadSession& session, const std::vector<std::string>& brands) {
  return session.state.read([&](const SessionState& s) -> std::optional<std::string> {
    const std::string& brand = s.brand_override.empty() ? s.brand : s.brand_override;
    const bool accepted = brands.empty() || std::find(brands.begin(), brands.end(), brand) != brands.end();
    if (!accepted || s.agent_session_key.empty()) return std::nullopt;
    return s.agent_session_key;
  });
}

void store_setup(ThreadSession& session, LaneTaskSetup setup) {
  session.state.update([&](SessionState& s) {
    s.agent_session_key = std::move(setup.session_key);
    s.brand_override = setup.brand;
    if (setup.brand != s.brand) s.remote_level.clear();
    s.brand = std::move(setup.brand);
    s.model = std::move(setup.model);
    s.effort = std::move(setup.effort);
    s.cwd = std::move(setup.folder);
    s.cwd_kind = setup.folder_kind.empty() ? std::string("scratch") : std::move(setup.folder_kind);
    s.worktree = std::move(setup.worktree);
    s.modes = std::move(setup.modes);
    s.current_mode = setup.current_mode.empty() ? std::move(setup.mode_set) : std::move(setup.current_mode);
    s.pending_history = std::move(setup.setup_text);
    s.last_cost = setup.carried;
    if (!setup.task_key.empty()) s.task_key = std::move(setup.task_key);
  });
}

}  // namespace

asio::awaitable<std::expected<bool, SetupFailure>> ensure_agent_session(std::vector<std::string> brands,
                                                                        std::shared_ptr<ThreadSession> session) {
  // Two calls for one thread must not both open a session: the second would overwrite the first's
  // key and leave that session open in the pool, closed by nobody. The second waits here and then
  // finds the first one's session held.
  auto permit = co_await session->reopen_gate.async_acquire(asio::use_awaitable);

  if (std::optional<std::string> key = usable_key(*session, brands)) {
    if (co_await session->agent->holds_session(*key)) co_return false;
    log_agent_line(fmt::format("agent host: the runtime no longer holds session {}; opening another", *key));
    forget_agent_session(*session);
  }
  // A key still recorded here is of a brand no longer accepted: close it.
  if (!get_agent_session_key(*session).empty()) co_await drop_agent_session(session);

  ReplayHistory history;
  std::size_t considered = 0;
  if (std::shared_ptr<ChatThread> chat = get_chat_thread(*session)) {
    if (std::string id = co_await get_thread_agent_session_id(*chat); !id.empty()) {
      set_chat_session_id(*session, std::move(id));
    }
    ReplayResult replay;
    {
      auto guard = co_await lock_chat_thread(*chat);
      replay = build_replay(guard->messages);
    }
    considered = replay.entries.size() + replay.dropped;
    history.rows = std::move(replay.entries);
    history.dropped = replay.dropped;
  }

  SetupOutcome outcome = co_await session->setup->set_up_agent(setup_request_of(snapshot_session(*session)),
                                                                std::move(history));
  if (!outcome) {
    // The user sees a fixed notice; the agent's own words go to the log, once, under the chat.
    const SessionState state = snapshot_session(*session);
    const std::string& chat = state.chat_session_id.empty() ? state.card_id : state.chat_session_id;
    log_agent_line(fmt::format("agent host: the agent session of chat {} would not open ({}): {}", chat,
                               outcome.error().code, outcome.error().message));
    co_return std::unexpected(std::move(outcome.error()));
  }
  session->replay_count.set(considered);
  store_setup(*session, std::move(*outcome));
  co_return true;
}

}  // namespace veltrane::host
