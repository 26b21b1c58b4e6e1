// Getting or reopening a thread's agent session, against the real pool with SDK fake agents as
// adapters and an agent setup that opens its sessions through that pool.
#include "agent-host/src/session/reopen.hpp"

#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "agent-host/src/agent/sessions_open.hpp"
#include "agent-host/src/chat/replay.hpp"
#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/session/agent_sessions.hpp"
#include "agent-host/src/session/calls.hpp"
#include "tests/agent-host/agent/pool_fixture.hpp"
#include "tests/agent-host/session/pool_backed_setup.hpp"

namespace veltrane::host {
namespace {

using base::Json;

// Start of the line logged when the pool no longer holds the key recorded for a thread.
constexpr std::string_view kLostLine = "agent host: the runtime no longer holds session ";

class SessionReopenTest : public PoolSessionsTest {
 protected:
  SessionReopenTest() {
    // The agent advertises http MCP and session close, and the tests below count its
    // `session/close` requests.
    agent_ = configure("codex", {{"initialize", initialize_with({{"mcpCapabilities", {{"http", true}}},
                                                                 {"sessionCapabilities", {{"close", Json::object()}}}})}});
    setup_ = std::make_shared<PoolBackedSetup>(pool());
    setup_->outcome.brand = "codex";
    setup_->outcome.model = "gpt-5";
    setup_->outcome.effort = "high";
    setup_->outcome.folder = "/work/repo";
    setup_->outcome.folder_kind = "repo";
    setup_->outcome.modes = {Json{{"id", "read-only"}}, Json{{"id", "agent"}}};
    setup_->outcome.current_mode = "read-only";
    setup_->outcome.setup_text = "You are helping with the repo.";
    setup_->outcome.task_key = "T-7";
    setup_->outcome.worktree = Json{{"path", "/work/wt"}, {"branch", "b"}};
    setup_->outcome.carried = 0.75;
    // The card and board pair is passed on to setup as `card_id` and `board_id`, which the replay
    // test checks.
    session_ = new_thread_session(pool_agent_sessions(pool()), setup_, std::pair{"card-1", "board-1"});
  }

  // The thread holds `key` recorded for `brand`.
  void record_key(const std::string& key, const std::string& brand = "codex") {
    session_->state.update([&](SessionState& s) {
      s.agent_session_key = key;
      s.brand = brand;
      s.brand_override = brand;
    });
  }

  // `true` means a session was opened through setup; `false` means the held one was kept.
  std::expected<bool, SetupFailure> ensure(std::vector<std::string> brands = {}) {
    return await(ensure_agent_session(std::move(brands), session_));
  }

  bool holds(const std::string& key) { return await(pool_agent_sessions(pool())->holds_session(key)); }

  std::size_t pool_session_count() {
    return with_state([](AgentPoolState& s) { return s.sessions.size(); });
  }

  // Sets the chat's record id and messages under the chat's own lock, on `io_`, then attaches the
  // chat to the thread session.
  std::shared_ptr<ChatThread> attach_chat(std::string record_id, std::vector<Json> messages) {
    auto chat = new_chat_thread("device-1", nullptr, ChatRecordHooks{}, nullptr);
    await([](std::shared_ptr<ChatThread> chat, std::string id, std::vector<Json> messages) -> asio::awaitable<void> {
      auto state = co_await lock_chat_thread(*chat);
      state->session_id = std::move(id);
      state->messages = std::move(messages);
    }(chat, std::move(record_id), std::move(messages)));
    attach_chat_thread(*session_, chat);
    return chat;
  }

  ScriptedAgent agent_;
  std::shared_ptr<PoolBackedSetup> setup_;
  std::shared_ptr<ThreadSession> session_;
};

// A held key is kept both for an empty brand list and for a list that contains its brand. Setup is
// not called, nothing is logged or closed, and `pending_history` and `cwd` are left as they were.
TEST_F(SessionReopenTest, KeepsASessionThePoolStillHolds) {
  const std::string key = open(kCodex);
  for (const auto& brands : {std::vector<std::string>{}, std::vector<std::string>{"claude", "codex"}}) {
    record_key(key);
    session_->state.update([](SessionState& s) { s.pending_history = "queued"; });
    const SessionState before = snapshot_session(*session_);
    EXPECT_EQ(ensure(brands), false);
    const SessionState after = snapshot_session(*session_);
    EXPECT_EQ(after.agent_session_key, key);
    EXPECT_EQ(after.pending_history, before.pending_history);
    EXPECT_EQ(after.cwd, before.cwd);
  }
  EXPECT_EQ(setup_->call_count(), 0u);
  EXPECT_TRUE(log_lines_starting(kLostLine).empty());
  EXPECT_TRUE(received(agent_, "session/close").empty());
}

// A lost key is logged, cleared before setup runs, and replaced by a new key the pool holds. There
// is nothing to close, so no `session/close` is sent.
TEST_F(SessionReopenTest, ReopensWhenThePoolLostTheSession) {
  record_key("sess-gone");
  EXPECT_EQ(ensure(), true);
  EXPECT_EQ(log_lines_starting(kLostLine),
            std::vector<std::string>{"agent host: the runtime no longer holds session sess-gone; opening another"});
  ASSERT_EQ(setup_->call_count(), 1u);
  EXPECT_EQ(setup_->calls[0].first.agent_session_key, "");  // forgotten before setup ran
  const std::string key = get_agent_session_key(*session_);
  EXPECT_NE(key, "");
  EXPECT_TRUE(holds(key));
  EXPECT_EQ(pool_session_count(), 1u);
  EXPECT_TRUE(received(agent_, "session/close").empty());  // nothing to close for a lost key
}

// A recorded brand outside the accepted list, or an empty brand, closes the old session before the
// new one is opened. Each case closes its new session at the end so the next case starts with a
// clean pool.
TEST_F(SessionReopenTest, ClosesASessionOfABrandNoLongerAccepted) {
  const struct {
    const char* name;
    const char* brand;
    std::vector<std::string> brands;
  } cases[] = {
      {"another brand", "codex", {"claude"}},
      {"no brand recorded", "", {"codex"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string old_key = open(kCodex);
    record_key(old_key, c.brand);
    const std::size_t closes = received(agent_, "session/close").size();
    EXPECT_EQ(ensure(c.brands), true);
    EXPECT_FALSE(holds(old_key));
    ASSERT_EQ(received(agent_, "session/close").size(), closes + 1);
    EXPECT_EQ(received(agent_, "session/close").back(), (Json{{"sessionId", old_key}}));
    const std::string key = get_agent_session_key(*session_);
    EXPECT_NE(key, old_key);
    EXPECT_TRUE(holds(key));
    await(pool_agent_sessions(pool())->close_session(key));
  }
  EXPECT_TRUE(log_lines_starting(kLostLine).empty());
}

// Each outcome field replaces the stored one, with three exceptions. An empty folder kind becomes
// "scratch". An empty current mode falls back to `mode_set`. An empty task key keeps the old one.
// A different brand also clears `remote_level`. `pending_history` becomes the setup text, and
// `last_cost` becomes `carried` (0.75).
TEST_F(SessionReopenTest, StoresTheSetupOutcome) {
  const struct {
    const char* name;
    const char* folder_kind;
    const char* current_mode;
    const char* task_key;
    const char* brand;
    const char* cwd_kind_after;
    const char* current_mode_after;
    const char* task_key_after;
    const char* remote_level_after;
  } cases[] = {
      {"everything given, same brand", "worktree", "agent", "T-new", "codex", "worktree", "agent", "T-new", "custom"},
      {"empty kind, mode and task", "", "", "", "codex", "scratch", "read-only", "T-old", "custom"},
      {"another brand", "repo", "agent", "T-new", "grok", "repo", "agent", "T-new", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record is reset before each case so that every case reopens from the same state.
    session_->state.update([](SessionState& s) {
      s.agent_session_key.clear();
      s.brand = "codex";
      s.brand_override.clear();
      s.task_key = "T-old";
      s.remote_level = "custom";
      s.pending_history = "queued before";
      s.last_cost = 9.0;
    });
    setup_->outcome.folder_kind = c.folder_kind;
    setup_->outcome.current_mode = c.current_mode;
    setup_->outcome.mode_set = "read-only";
    setup_->outcome.task_key = c.task_key;
    setup_->outcome.brand = c.brand;

    ASSERT_EQ(ensure(), true);
    const SessionState s = snapshot_session(*session_);
    EXPECT_TRUE(holds(s.agent_session_key));
    EXPECT_EQ(s.brand, c.brand);
    EXPECT_EQ(s.brand_override, c.brand);
    EXPECT_EQ(s.model, "gpt-5");
    EXPECT_EQ(s.effort, "high");
    EXPECT_EQ(s.cwd, "/work/repo");
    EXPECT_EQ(s.cwd_kind, c.cwd_kind_after);
    EXPECT_EQ(s.worktree, (Json{{"path", "/work/wt"}, {"branch", "b"}}));
    EXPECT_EQ(s.modes, (std::vector<Json>{Json{{"id", "read-only"}}, Json{{"id", "agent"}}}));
    EXPECT_EQ(s.current_mode, c.current_mode_after);
    EXPECT_EQ(s.pending_history, "You are helping with the repo.");
    EXPECT_EQ(s.last_cost, 0.75);
    EXPECT_EQ(s.task_key, c.task_key_after);
    EXPECT_EQ(s.remote_level, c.remote_level_after);
  }
}

// Setup receives the thread's record fields and a replay of the attached chat. Without a chat, the
// replay is empty and the session counter stays 0.
TEST_F(SessionReopenTest, HandsSetupTheRecordAndTheReplay) {
  session_->state.update([](SessionState& s) {
    s.agent_id = "agent-1";
    s.repository_urls = "git@host:repo.git";
    s.lane_request = "fast|m|e";
    s.chat_session_id = "chat-old";
  });
  // No chat thread: an empty replay, the chat session id untouched.
  ASSERT_EQ(ensure(), true);
  EXPECT_TRUE(setup_->calls[0].second.rows.empty());
  EXPECT_EQ(setup_->calls[0].second.dropped, 0u);
  EXPECT_EQ(read_session_counter(*session_), 0u);
  EXPECT_EQ(setup_->calls[0].first.agent_session_id, "chat-old");

  // A chat whose record is not created yet: the id stays; its messages are replayed.
  const std::vector<Json> messages{
      Json{{"role", "user"}, {"content", std::string(150000, 'x')}},
      Json{{"role", "assistant"}, {"content", std::string(150000, 'y')}},
      Json{{"role", "user"}, {"content", "and now?"}},
      Json{{"role", "assistant"}, {"content", "done"}},
  };
  const ReplayResult expected = build_replay(messages);
  ASSERT_GT(expected.dropped, 0u);
  attach_chat("", messages);
  // The key is cleared so that the next `ensure` must run setup again.
  forget_agent_session(*session_);
  ASSERT_EQ(ensure(), true);
  EXPECT_EQ(snapshot_session(*session_).chat_session_id, "chat-old");
  EXPECT_EQ(setup_->calls[1].second.rows, expected.entries);
  EXPECT_EQ(setup_->calls[1].second.dropped, expected.dropped);
  EXPECT_EQ(read_session_counter(*session_), expected.entries.size() + expected.dropped);

  // Once the record exists its id goes into the record before setup runs.
  attach_chat("chat-rec-9", messages);
  forget_agent_session(*session_);
  ASSERT_EQ(ensure(), true);
  const SetupRequest& request = setup_->calls[2].first;
  EXPECT_EQ(request.agent_session_id, "chat-rec-9");
  EXPECT_EQ(snapshot_session(*session_).chat_session_id, "chat-rec-9");
  EXPECT_EQ(request.agent_id, "agent-1");
  EXPECT_EQ(request.card_id, "card-1");
  EXPECT_EQ(request.board_id, "board-1");
  EXPECT_EQ(request.repo, "git@host:repo.git");
  EXPECT_EQ(request.lane, "fast|m|e");
  // "ask" is the level a thread has when none was applied.
  EXPECT_EQ(request.level, "ask");
}

// The setup failure is returned exactly as given. The key is cleared, the other recorded fields
// stay, the chat record id is already written, and the pool holds no session. Clearing the failure
// lets the next call open a session.
TEST_F(SessionReopenTest, ASetupFailureComesBackUnchanged) {
  record_key("sess-gone", "codex");
  session_->state.update([](SessionState& s) {
    s.model = "kept-model";
    s.current_mode = "kept-mode";
  });
  attach_chat("chat-rec-1", {});
  setup_->failure = SetupFailure{"signed_out", "codex: not signed in"};

  EXPECT_EQ(ensure(), std::unexpected(SetupFailure{"signed_out", "codex: not signed in"}));
  const SessionState s = snapshot_session(*session_);
  EXPECT_EQ(s.agent_session_key, "");
  EXPECT_EQ(s.model, "kept-model");
  EXPECT_EQ(s.current_mode, "kept-mode");
  EXPECT_EQ(s.cwd, "");
  EXPECT_FALSE(s.last_cost);
  EXPECT_EQ(s.chat_session_id, "chat-rec-1");  // written before setup ran
  EXPECT_EQ(read_session_counter(*session_), 0u);
  EXPECT_EQ(pool_session_count(), 0u);

  // The next call opens again.
  setup_->failure.reset();
  EXPECT_EQ(ensure(), true);
  EXPECT_EQ(setup_->call_count(), 2u);
}

// Dropping first leaves an empty key. The reopen then logs no lost-session line, and the only
// close is the drop's close of the old key.
TEST_F(SessionReopenTest, ReopensAfterTheSessionWasDropped) {
  // What a failed turn does when the agent lost its session: drop it, then reopen with any brand.
  const std::string old_key = open(kCodex);
  record_key(old_key);
  session_->state.update([](SessionState& s) { s.pending_history = "stale"; });
  await(drop_agent_session(session_));
  EXPECT_FALSE(holds(old_key));
  EXPECT_EQ(ensure(), true);
  EXPECT_EQ(setup_->call_count(), 1u);
  const SessionState s = snapshot_session(*session_);
  EXPECT_NE(s.agent_session_key, old_key);
  EXPECT_TRUE(holds(s.agent_session_key));
  EXPECT_EQ(s.pending_history, "You are helping with the repo.");
  EXPECT_EQ(get_session_brand(*session_), "codex");
  EXPECT_TRUE(log_lines_starting(kLostLine).empty());
  EXPECT_EQ(received(agent_, "session/close"), (std::vector<test::Json>{Json{{"sessionId", old_key}}}));
}

// While the first setup waits 300 ms, the second call finds the session already being opened. It
// returns `false` without running setup, so there is one setup call and one pool session.
TEST_F(SessionReopenTest, ConcurrentCallsOpenOneSession) {
  setup_->delay = 300ms;  // the first setup is still running when the second call comes
  auto first = asio::co_spawn(io_, ensure_agent_session({}, session_), asio::use_future);
  auto second = asio::co_spawn(io_, ensure_agent_session({}, session_), asio::use_future);
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  std::vector<bool> opened{first.get().value(), second.get().value()};
  // The two calls may finish in either order, so their results are compared after sorting.
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<bool>{false, true}));
  EXPECT_EQ(setup_->call_count(), 1u);
  EXPECT_EQ(pool_session_count(), 1u);
  EXPECT_TRUE(holds(get_agent_session_key(*session_)));
}

}  // namespace
}  // namespace veltrane::host
