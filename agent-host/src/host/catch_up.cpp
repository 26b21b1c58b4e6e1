#include "agent-host/src/host/catch_up.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent-host/src/host/realtime_handler.hpp"
#include "agent-host/src/host/state.hpp"
#include "agent-host/src/log.hpp"
#include "agent-host/src/relay/core.hpp"
#include "agent-host/src/relay/hold.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time_format.hpp"

namespace veltrane::host {

namespace asio = boost::asio;
using base::Json;

namespace {

// Clears `running` however the pass ends, an abort in the middle of a wait included: a lost flag
// would stop every later pass.
class RunningPass {
 public:
  explicit RunningPass(HostState& state) : state_(state) {}
  RunningPass(const RunningPass&) = delete;
  RunningPass& operator=(const RunningPass&) = delete;
  ~RunningPass() {
    state_.catch_up.update([&](CatchUpState& catch_up) {
      if (complete_ && !catch_up.reconnect_waiting) catch_up.last_run_ms = started_ms_;
      catch_up.reconnect_waiting = false;
      catch_up.running = false;
    });
  }

  // The pass read the session list and every message list: the next one may start from here.
  void complete(std::int64_t started_ms) {
    complete_ = true;
    started_ms_ = started_ms;
  }

 private:
  HostState& state_;
  bool complete_ = false;
  std::int64_t started_ms_ = 0;
};

// Marks the message seen now; whether it was unseen before.
bool note_seen(HostState& state, const std::string& id, std::int64_t now) {
  return state.catch_up.update([&](CatchUpState& catch_up) {
    const bool unseen = !catch_up.seen_messages.contains(id);
    catch_up.seen_messages[id] = now;
    return unseen;
  });
}

// The relayable user messages of a list read a page at a time. A user message stops being
// relayable once an answer follows it, so only those after the last answer so far are kept, run
// again with each page through the one rule, and the rest of each page is dropped as it goes.
class RelayableSoFar {
 public:
  explicit RelayableSoFar(std::string_view device) : device_(device) {}

  void take_page(std::vector<Json>& records) {
    std::vector<Json> listed = std::move(kept_);
    listed.reserve(listed.size() + records.size());
    std::move(records.begin(), records.end(), std::back_inserter(listed));
    records.clear();
    kept_ = relayable_user_messages(listed, device_);
  }
  std::vector<Json>& messages() { return kept_; }

 private:
  std::string_view device_;
  std::vector<Json> kept_;
};

}  // namespace

std::string catch_up_window_text(std::int64_t since_ms) {
  std::string text = base::format_unix_ms(since_ms);
  if (const auto t = text.find('T'); t != std::string::npos) text[t] = ' ';
  return text;
}

asio::awaitable<void> catch_up_missed_messages(std::shared_ptr<HostState> state, bool reconnect) {
  const HostContext& context = *state->context;
  const std::int64_t now = base::unix_ms_now(*context.clock);
  const std::optional<std::int64_t> since = state->catch_up.update([&](CatchUpState& catch_up) -> std::optional<std::int64_t> {
    if (catch_up.running) {
      if (reconnect) {
        catch_up.last_run_ms = 0;
        catch_up.reconnect_waiting = true;
      }
      return std::nullopt;
    }
    catch_up.running = true;
    std::erase_if(catch_up.seen_messages, [&](const auto& entry) { return now - entry.second >= kCatchUpSeenLifeMs; });
    if (reconnect || catch_up.last_run_ms == 0) return now - kCatchUpLookBackMs;
    return std::max(catch_up.last_run_ms - kCatchUpOverlapMs, now - kCatchUpMaxLookBackMs);
  });
  if (!since) co_return;
  RunningPass pass(*state);

  const std::string window = catch_up_window_text(*since);
  std::string sessions_since = window;
  auto sessions = co_await context.host_backend->list_recent_sessions(std::move(sessions_since));
  if (!sessions) {
    log_agent_line(fmt::format("agent host: could not look for messages it missed: {}", sessions.error().display()));
    co_return;
  }
  bool every_thread_read = true;
  std::unordered_set<std::string> unread_sessions;
  // A session named twice (the list's pages overlap while sessions move up in it) is read once.
  std::unordered_set<std::string> read_sessions;
  for (const Json& session : *sessions) {
    const std::string id(base::text_at(session, "id"));
    if (id.empty() || !read_sessions.insert(id).second) continue;
    const Json backend = base::json_member(session, "backend");
    const bool local = co_await is_session_for_local_agent(context, backend);
    if (!local) continue;
    std::string session_id = id;
    std::string messages_since = window;
    RelayableSoFar relayable(context.device_id);
    auto take_page = [&relayable](std::vector<Json>& records) { relayable.take_page(records); };
    auto listed = co_await context.host_backend->visit_messages_since(std::move(session_id), std::move(messages_since),
                                                                      take_page);
    if (!listed) {
      every_thread_read = false;
      unread_sessions.insert(id);
      const bool logged = state->catch_up.update([&](CatchUpState& catch_up) { return catch_up.unread_sessions.contains(id); });
      if (!logged) {
        log_agent_line(fmt::format("agent host: could not read a thread for messages it missed: {}",
                                   base::cut_for_log(base::escape_control_characters(listed.error().display()), kLogTextLimit)));
      }
      continue;
    }
    for (Json& message : relayable.messages()) {
      const std::string message_id(base::text_at(message, "id"));
      if (message_id.empty()) continue;
      if (!note_seen(*state, message_id, now)) continue;
      std::string collection = "ai_chat_messages";
      std::string action = "create";
      co_await handle_realtime_event(state, std::move(collection), std::move(action), std::move(message));
    }
  }
  state->catch_up.update([&](CatchUpState& catch_up) { catch_up.unread_sessions = std::move(unread_sessions); });
  if (every_thread_read) pass.complete(now);
}

}  // namespace veltrane::host
