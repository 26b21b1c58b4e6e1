/*
 * Tests the session lifecycle of the agent pool. Pure helpers choose sessions over a live limit or
 * past an idle threshold, find the longest-idle one, read the close capability, read and set mode
 * ids, and gather project MCP config documents. `PoolSessionsTest` then runs against a scripted
 * fake agent: each method gets a scenario (a result list answered in turn, an error, a delay, a
 * file gate, or no answer), and `received` reads back the requests the agent got. Sessions are
 * opened, parked (adapter generation 0), reopened by `session/load` or by `session/new` plus an
 * alias, recovered after a kill, closed, and shut down.
 */
#include "agent-host/src/agent/sessions.hpp"

#include "agent-host/src/agent/prompt.hpp"
#include "tests/agent-host/agent/pool_fixture.hpp"

namespace veltrane::host {
namespace {

// ---- Pure selections ----

TEST(SessionSelections, OverLimitLongestIdleFirstSkippingBusy) {
  // Idle times run from longest to shortest, and `first_busy` marks only the longest-idle entry as
  // busy.
  auto entries = [](bool first_busy) {
    return std::vector<LiveSessionEntry>{
        {"s50", 50s, first_busy}, {"s40", 40s, false}, {"s30", 30s, false}, {"s20", 20s, false}, {"s10", 10s, false}};
  };
  // Five entries against a limit of four leave one over, and the longest-idle one is chosen.
  EXPECT_EQ(sessions_over_limit(entries(false), 4), (std::vector<std::string>{"s50"}));
  EXPECT_EQ(sessions_over_limit(entries(false), 3), (std::vector<std::string>{"s50", "s40"}));
  // Busy entries are neither chosen nor counted: the four idle ones fit a limit of four, and
  // against three only s40 is over.
  EXPECT_TRUE(sessions_over_limit(entries(true), 4).empty());
  EXPECT_EQ(sessions_over_limit(entries(true), 3), (std::vector<std::string>{"s40"}));
  // Equal idle times keep their list order.
  const std::vector<LiveSessionEntry> ties{{"a", 5s, false}, {"b", 5s, false}, {"c", 1s, false}};
  // Two must go out of three; a and b tie at 5s and come out in list order.
  EXPECT_EQ(sessions_over_limit(ties, 1), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(sessions_over_limit({}, 0).empty());

  // The threshold is inclusive (s30 at exactly 30s is chosen); busy s50 is skipped and s20 is
  // below it.
  EXPECT_EQ(collect_idle_sessions(entries(true), 30s), (std::vector<std::string>{"s40", "s30"}));
}

TEST(SessionSelections, LongestIdleSessionLiveOrNot) {
  // Offset from the clock's epoch so that later times can be built by adding to it.
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  std::unordered_map<std::string, AgentSession> sessions;
  sessions["busy"] = AgentSession{.key = "busy", .last_used = t0, .busy = true};
  sessions["lane"] = AgentSession{.key = "lane", .last_used = t0, .lane_held = true};
  // Busy and lane-held sessions are never candidates, so with only those there is no answer.
  EXPECT_EQ(longest_idle_session(sessions), std::nullopt);
  sessions["parked"] = AgentSession{.key = "parked", .last_used = t0 + 5s, .adapter_generation = 0};
  sessions["newer"] = AgentSession{.key = "newer", .last_used = t0 + 9s, .adapter_generation = 3};
  // Both parked and live sessions are candidates; "parked" wins because its last use is 4s
  // earlier.
  EXPECT_EQ(longest_idle_session(sessions), "parked");
}

TEST(SessionSelections, CloseCapabilityAndModeIds) {
  const struct {
    const char* init;
    bool closes;
  } cases[] = {
      {R"({"agentCapabilities":{"sessionCapabilities":{"close":{}}}})", true},
      {R"({"agentCapabilities":{"sessionCapabilities":{"close":{"x":1}}}})", true},
      {R"({"agentCapabilities":{"sessionCapabilities":{"close":true}}})", false},
      {R"({"agentCapabilities":{"sessionCapabilities":{"close":null}}})", false},
      {R"({"agentCapabilities":{"sessionCapabilities":{"close":[]}}})", false},
      {R"({"agentCapabilities":{"sessionCapabilities":{}}})", false},
      {R"({"agentCapabilities":{}})", false},
      {R"([])", false},
  };
  // Only an object under `close`, empty or not, counts; true, null, an array, a missing key or a
  // non-object document do not.
  for (const auto& c : cases) EXPECT_EQ(supports_session_close(Json::parse(c.init)), c.closes) << c.init;

  EXPECT_EQ(current_mode_id_of(Json::parse(R"({"currentModeId":"plan"})")), "plan");
  EXPECT_EQ(current_mode_id_of(Json::parse(R"({"currentModeId":3})")), "");
  // A non-string id and a null document both read as empty.
  EXPECT_EQ(current_mode_id_of(nullptr), "");
  Json modes = Json::parse(R"({"currentModeId":"a","availableModes":[]})");
  set_current_mode_id(modes, "b");
  EXPECT_EQ(modes.dump(), R"({"currentModeId":"b","availableModes":[]})");
  Json without = Json::parse(R"({"availableModes":[]})");
  set_current_mode_id(without, "b");
  // A missing `currentModeId` is appended as the last key, while an existing one is replaced in
  // its place.
  EXPECT_EQ(without.dump(), R"({"availableModes":[],"currentModeId":"b"})");
  Json list = Json::array();
  set_current_mode_id(list, "b");
  // A non-object document is left untouched.
  EXPECT_EQ(list.dump(), "[]");
}

TEST(SessionSelections, ProjectMcpSources) {
  test::TempFolder folder;
  test::TempFolder config_dir;
  ::setenv("CLAUDE_CONFIG_DIR", config_dir.path().c_str(), 1);
  const std::string cwd = (folder.path() / "project").string();
  fs::create_directories(cwd);
  {
    // The project entry is keyed by the exact cwd text.
    std::ofstream(config_dir.path() / ".claude.json") << R"({"projects":{")" << cwd << R"(":{"mcpServers":{}}}})";
  }
  auto documents = read_project_mcp_servers(cwd);
  // With no `.mcp.json`, two documents are returned, the second being the project's own entry.
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_EQ(documents[1].dump(), R"({"mcpServers":{}})");
  // Another spelling of the folder finds no project entry; a `.mcp.json` comes first.
  { std::ofstream(fs::path(cwd) / ".mcp.json") << R"({"mcpServers":{"x":{}}})"; }
  // The trailing slash makes the cwd text differ from the key, so the project entry is not
  // matched: the documents are `.mcp.json` and the file holding `projects`.
  documents = read_project_mcp_servers(cwd + "/");
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_EQ(documents[0].dump(), R"({"mcpServers":{"x":{}}})");
  EXPECT_TRUE(documents[1].contains("projects"));
  ::unsetenv("CLAUDE_CONFIG_DIR");
}

// ---- Against the SDK fake agent ----

TEST_F(PoolSessionsTest, LiveSessionIsReturnedWithoutRequests) {
  // An empty scenario leaves every method at the fake agent's default answer.
  const ScriptedAgent agent = configure("codex", {});
  const std::string key = open(kCodex);
  auto live = ensure(key);
  ASSERT_TRUE(live) << live.error();
  // A session opened in this adapter is returned under its own key, with no load or second new.
  EXPECT_EQ(live->second, key);
  EXPECT_TRUE(received(agent, "session/load").empty());
  EXPECT_TRUE(received(agent, "session/new").size() == 1);
  // An unknown key is refused with the message the user sees.
  EXPECT_EQ(ensure("nobody").error(), "unknown agent session - open the chat again");
}

TEST_F(PoolSessionsTest, ParkedSessionComesBackWithLoadKeepingItsId) {
  // Load support and an object `close` capability let parking close the session and reopening load
  // it. The load replays one history chunk.
  const ScriptedAgent agent = configure("codex", {{"initialize", initialize_with({{"loadSession", true},
                                                                                {"sessionCapabilities", {{"close", test::Json::object()}}}})},
                                                  {"session/load", {{"updates", {{{"sessionId", "sess-1"},
                                                                                   {"update", {{"sessionUpdate", "agent_message_chunk"},
                                                                                               {"content", {{"type", "text"}, {"text", "old"}}}}}}}}}}});
  const std::string key = open(kCodex);
  park(key);
  const auto closes = received(agent, "session/close");
  ASSERT_EQ(closes.size(), 1u);
  // The close names the adapter's session id, and parking sets the session's generation to 0.
  EXPECT_EQ(closes[0].dump(), R"({"sessionId":"sess-1"})");
  EXPECT_EQ(session(key).adapter_generation, 0u);
  // Parking an already parked session sends no second close.
  park(key);  // parked already: nothing is sent
  EXPECT_EQ(received(agent, "session/close").size(), 1u);

  auto live = ensure(key);
  ASSERT_TRUE(live) << live.error();
  // The load keeps the adapter id "sess-1", so no alias is needed.
  EXPECT_EQ(live->second, "sess-1");
  const auto loads = received(agent, "session/load");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0]["sessionId"], "sess-1");
  EXPECT_EQ(loads[0]["cwd"], home_.path().string());
  // A reopened session records the id of the adapter that now holds it.
  EXPECT_EQ(session(key).adapter_generation, adapter_id(kCodex));
  // The replayed history was muted: no update reached the host.
  auto event = events_rx_->try_receive();
  EXPECT_FALSE(event.has_value());
}

TEST_F(PoolSessionsTest, WithoutLoadANewSessionIsAliased) {
  // Runs once with no `loadSession` and once with it set to false; both must fall back to
  // `session/new`.
  for (const test::Json& capabilities : {test::Json::object(), test::Json{{"loadSession", false}}}) {
    const ScriptedAgent agent = configure("codex", {{"initialize", initialize_with(capabilities)},
                                                    {"session/new", {{{"result", {{"sessionId", "first"}}}},
                                                                     {{"result", {{"sessionId", "second"}, {"models", {{"availableModels", {"m1"}}}}}}}}}});
    const std::string key = open(kCodex);
    ASSERT_EQ(key, "first");
    park(key);
    auto live = ensure(key);
    ASSERT_TRUE(live) << live.error();
    EXPECT_EQ(live->second, "second");
    EXPECT_TRUE(received(agent, "session/load").empty());
    // The reopen takes the models from the new session's answer.
    EXPECT_EQ(session(key).models.dump(), R"({"availableModels":["m1"]})");
    // The adapter's messages under the new id reach the session; nothing under the old one.
    const std::map<AdapterSessionId, std::string> routes = {{{session(key).adapter_generation, "second"}, "first"}};
    EXPECT_EQ(pool()->session_aliases.get(), routes);
    // Each iteration tears its pool down so the next one starts without adapters or aliases.
    await(shutdown_adapters(pool()));
    EXPECT_TRUE(pool()->session_aliases.get().empty());
    await(pool()->tasks->shutdown());
    pool_.reset();
  }
}

TEST_F(PoolSessionsTest, FailedLoadFallsBackAndANumericIdFails) {
  const ScriptedAgent agent = configure(
      "codex", {{"session/load", {{"error", {{"code", -32000}, {"message", "gone"}}}}},
                {"session/new", {{{"result", {{"sessionId", "s1"}}}}, {{"result", {{"sessionId", 7}}}}, {{"result", {{"sessionId", "s1"}}}}}}});
  const std::string key = open(kCodex);
  park(key);
  auto failed = ensure(key);
  ASSERT_FALSE(failed);
  // A numeric id is not accepted; the session stays parked with its old id.
  EXPECT_EQ(failed.error(), "agent returned no sessionId on recovery");
  EXPECT_EQ(session(key).adapter_generation, 0u);
  EXPECT_EQ(session(key).session_id, "s1");
  // The answer names the session key itself, on the adapter now running.
  auto live = ensure(key);
  ASSERT_TRUE(live) << live.error();
  // Each reopen tries the load first, so two failed loads were sent.
  EXPECT_EQ(received(agent, "session/load").size(), 2u);
  // An alias is recorded even though the new id equals the key, because it is scoped to the new
  // adapter generation.
  const std::map<AdapterSessionId, std::string> routes = {{{session(key).adapter_generation, "s1"}, key}};
  EXPECT_EQ(pool()->session_aliases.get(), routes);
}

TEST_F(PoolSessionsTest, RecoveryAfterAKillPutsTheModeBack) {
  const ScriptedAgent agent = configure(
      "codex", {{"session/new", {{"result", {{"sessionId", "s1"}, {"modes", {{"currentModeId", "default"}, {"availableModes", test::Json::array()}}}}}}},
                {"session/load", {{"result", {{"modes", {{"currentModeId", "default"}, {"availableModes", test::Json::array()}}}}}}}});
  // The session is opened with mode "plan", and the trailing true marks its modes as the agent's
  // own.
  const std::string key = open(kCodex, {{"currentModeId", "plan"}, {"availableModes", test::Json::array()}}, true);
  const auto first_id = adapter_id(kCodex);
  // The fake agent's journal gives the pid of the adapter process, so it can be killed from
  // outside.
  const pid_t pid = test::fake_agent_journal_entry(agent, "start")["pid"].get<pid_t>();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Waits until the pool sees the runtime dead, so that the reopen has to start a new adapter.
  ASSERT_TRUE(eventually([&] {
    return with_state([](AgentPoolState& s) { return !is_runtime_alive(*find_adapter(s.adapters, kCodex)->runtime); });
  }));
  auto live = ensure(key);
  ASSERT_TRUE(live) << live.error();
  EXPECT_GT(adapter_id(kCodex), first_id);
  const auto set_modes = received(agent, "session/set_mode");
  ASSERT_EQ(set_modes.size(), 1u);
  // The mode the session had before the kill is sent back to the agent after the load.
  EXPECT_EQ(set_modes[0].dump(), R"({"sessionId":"s1","modeId":"plan"})");
  // The answer's modes are taken, then the mode the agent accepted again is recorded.
  EXPECT_EQ(session(key).modes.dump(), R"({"currentModeId":"plan","availableModes":[]})");

  // A session whose modes came from the registry gets no set_mode.
  await([](std::shared_ptr<AgentPool> pool, std::string key) -> asio::awaitable<void> {
    auto guard = co_await pool->lock.async_lock();
    pool->state.sessions.at(key).agent_modes = false;
    pool->state.sessions.at(key).modes = Json{{"currentModeId", "plan"}};
    co_await park_session(*pool, guard, key);
  }(pool(), key));
  ASSERT_TRUE(ensure(key));
  // Still one set_mode: the second reopen sent none.
  EXPECT_EQ(received(agent, "session/set_mode").size(), 1u);
}

TEST_F(PoolSessionsTest, CloseOnlyWhereTheAdapterCanTakeIt) {
  // `close` true is no capability: parking sends nothing.
  const ScriptedAgent agent = configure(
      "codex", {{"initialize", initialize_with({{"sessionCapabilities", {{"close", true}}}})}});
  const std::string key = open(kCodex);
  park(key);
  EXPECT_TRUE(received(agent, "session/close").empty());
  // With no usable close capability the session is still parked.
  EXPECT_EQ(session(key).adapter_generation, 0u);
}

TEST_F(PoolSessionsTest, SilentCloseIsLoggedAfterItsTimeLimit) {
  // A short close limit keeps the test fast; the agent below never answers the close.
  options_.timings.session_close = 300ms;
  const ScriptedAgent agent = configure(
      "codex", {{"initialize", initialize_with({{"sessionCapabilities", {{"close", test::Json::object()}}}})},
                {"session/close", {{"never", true}}}});
  const std::string key = open(kCodex);
  park(key);
  // Only the log records the silent close; parking does not fail.
  EXPECT_EQ(log_lines_starting("[veltrane agent] could not close"),
            (std::vector<std::string>{"[veltrane agent] could not close session sess-1 in its adapter: session/close timed out"}));
  // The session counts as parked even though its close was never answered.
  EXPECT_EQ(session(key).adapter_generation, 0u);
}

TEST_F(PoolSessionsTest, ClosingDropsAliasesAndChildren) {
  const ScriptedAgent agent = configure(
      "codex", {{"initialize", initialize_with({{"sessionCapabilities", {{"close", test::Json::object()}}}})}});
  const std::string key = open(kCodex);
  const std::string other = open(kCodex);
  // Aliases and children under a made-up generation 9 point at both sessions, so the test can
  // check that only the closed one's go.
  pool()->session_aliases.update([&](auto& aliases) {
    aliases[AdapterSessionId{9, "alias-1"}] = key;
    aliases[AdapterSessionId{9, "alias-2"}] = other;
  });
  pool()->child_sessions.update([&](auto& children) {
    children[AdapterSessionId{9, "child-1"}] = ChildSession{key, true};
    children[AdapterSessionId{9, "child-2"}] = ChildSession{other, true};
  });
  // Closing a live session sends one close and removes its state, aliases and children, leaving
  // the other session's untouched.
  await(close_session(pool(), key));
  EXPECT_EQ(received(agent, "session/close").size(), 1u);
  EXPECT_FALSE(with_state([&](AgentPoolState& s) { return s.sessions.contains(key); }));
  for (const auto& [id, target] : pool()->session_aliases.get()) EXPECT_NE(target, key) << id.session_id;
  EXPECT_TRUE(pool()->session_aliases.get().contains(AdapterSessionId{9, "alias-2"}));
  EXPECT_EQ(pool()->child_sessions.get().size(), 1u);
  EXPECT_TRUE(pool()->child_sessions.get().contains(AdapterSessionId{9, "child-2"}));
  EXPECT_EQ(ensure(key).error(), "unknown agent session - open the chat again");
  // A parked session is closed without a request.
  park(other);
  await(close_session(pool(), other));
  EXPECT_EQ(received(agent, "session/close").size(), 2u);  // the park's only
  // After both closes no session folders remain in the pool.
  EXPECT_TRUE(await(list_session_folders(pool())).empty());
}

TEST_F(PoolSessionsTest, ReopeningParksTheLongestIdleBeyondThree) {
  const ScriptedAgent agent = configure("codex", {});
  // The five sessions are opened with staggered ages, so keys[0] is the longest idle.
  const std::vector<std::string> keys = open_aged(5);
  park(keys[4]);
  // Reopening keys[4] makes five live sessions; the longest-idle other one, keys[0], is parked and
  // logged.
  ASSERT_TRUE(ensure(keys[4]));  // four others live: the oldest is parked
  EXPECT_EQ(log_lines_starting("[veltrane agent] 4 idle"),
            (std::vector<std::string>{fmt::format("[veltrane agent] 4 idle sessions live, parking the longest-idle one ({})", keys[0])}));
  EXPECT_EQ(session(keys[0]).adapter_generation, 0u);
  // A session already live adds none, so nothing is parked and the log keeps one line.
  ASSERT_TRUE(ensure(keys[1]));  // live: nothing parked
  EXPECT_EQ(log_lines_starting("[veltrane agent] 4 idle").size(), 1u);
}

// An adapter silent on a session request holds up its own sessions only: while its request of a
// reopen is pending, a prompt in a session on another adapter is answered.
struct SilentCase {
  // Used as the instance's test name suffix.
  const char* name;
  // The request the codex agent never answers; the test waits until it has been sent.
  const char* silent_method;
  // The codex agent's scenario that leaves that request unanswered.
  test::Json scenario;
};

class SilentSessionRequest : public PoolSessionsTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentSessionRequest, HoldsUpNoOtherAdaptersChat) {
  // The long limits keep the silent request pending through the 30s waits below instead of timing
  // out.
  options_.timings.session_open = 45s;
  options_.timings.set_mode = 45s;
  const ScriptedAgent codex = configure("codex", GetParam().scenario);
  const ScriptedAgent claude = configure("claude", {{"session/new", {{"result", {{"sessionId", "claude-1"}}}}}});
  const test::Json modes = {{"currentModeId", "plan"}, {"availableModes", test::Json::array()}};
  // Modes marked as the agent's own, so the mode-restore case sends a set_mode.
  const std::string silent = open(kCodex, modes, /*agent_modes=*/true);
  const std::string other = open(AgentKey{"claude", "fable", ""});
  ASSERT_NE(other, silent);
  park(silent);

  auto reopened = asio::co_spawn(io_, ensure_session(pool(), silent), asio::use_future);
  // The silent request has been sent before the prompt is started, so the prompt runs while it is
  // pending.
  ASSERT_TRUE(eventually([&] { return received(codex, GetParam().silent_method).size() == 1; }, 30s));
  // The prompt goes to the session on the claude adapter, which answers normally.
  auto answered = asio::co_spawn(io_, prompt_session(pool(), std::nullopt, other, "hello"), asio::use_future);
  ASSERT_EQ(answered.wait_for(30s), std::future_status::ready);
  const auto answer = answered.get();
  EXPECT_TRUE(answer) << answer.error();
  // Answered while the silent adapter's request is still pending.
  EXPECT_NE(reopened.wait_for(0s), std::future_status::ready);
}

test::Json failed_load_then_silent_new() {
  test::Json scenario = test::Json::object();
  scenario["session/load"] = {{"error", {{"code", -32000}, {"message", "gone"}}}};
  // The first `session/new` opens the session; the reopen's never gets an answer.
  scenario["session/new"] = test::Json::array({test::Json::object(), {{"never", true}}});
  return scenario;
}

test::Json load_in_another_mode_then_silent_set_mode() {
  // The load answers "ask" while the session wants "plan", so a set_mode follows and is never
  // answered.
  test::Json modes = {{"currentModeId", "ask"}, {"availableModes", test::Json::array()}};
  test::Json scenario = test::Json::object();
  scenario["session/load"]["result"]["modes"] = std::move(modes);
  scenario["session/set_mode"] = {{"never", true}};
  return scenario;
}

INSTANTIATE_TEST_SUITE_P(Requests, SilentSessionRequest,
                         ::testing::Values(SilentCase{"Load", "session/load", {{"session/load", {{"never", true}}}}},
                                           SilentCase{"NewAfterAFailedLoad", "session/new", failed_load_then_silent_new()},
                                           SilentCase{"ModePutBack", "session/set_mode",
                                                      load_in_another_mode_then_silent_set_mode()}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two callers make one parked session live at once: one `session/load`, both get the session.
TEST_F(PoolSessionsTest, TwoReopensOfOneSessionLoadItOnce) {
  // Delaying the load keeps the first reopen pending while the second one starts.
  const ScriptedAgent codex = configure("codex", {{"session/load", {{"delay_ms", 300}}}});
  const std::string key = open(kCodex);
  park(key);
  auto first = asio::co_spawn(io_, ensure_session(pool(), key), asio::use_future);
  auto second = asio::co_spawn(io_, ensure_session(pool(), key), asio::use_future);
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->second, key);
  EXPECT_EQ(b->second, key);
  // One load served both callers, and the only session/new is the one from opening.
  EXPECT_EQ(received(codex, "session/load").size(), 1u);
  EXPECT_EQ(received(codex, "session/new").size(), 1u);
}

// A session closed while its reopen waits for the adapter stays closed, and the session the
// adapter loaded for it is closed there.
TEST_F(PoolSessionsTest, ASessionClosedDuringItsReopenStaysClosed) {
  test::TempFolder gates;
  // The load is answered only once the file "go" exists, which holds the reopen open as long as
  // needed.
  test::Json scenario = {{"session/load", {{"until_file", (gates / "go").string()}}}};
  scenario["initialize"] = initialize_with({{"loadSession", true},
                                            {"mcpCapabilities", {{"http", true}}},
                                            {"sessionCapabilities", {{"close", test::Json::object()}}}});
  const ScriptedAgent codex = configure("codex", scenario);
  const std::string key = open(kCodex);
  park(key);
  // Counted after the park, so the close for the loaded session can be told apart.
  const std::size_t closes = received(codex, "session/close").size();  // the park's
  auto reopened = asio::co_spawn(io_, ensure_session(pool(), key), asio::use_future);
  // The load has been sent but is held back by the gate.
  ASSERT_TRUE(eventually([&] { return received(codex, "session/load").size() == 1; }, 30s));
  // The close does not wait for the adapter's answer to the load.
  await(close_session(pool(), key), 30s);
  // Releases the held load once the session is already closed.
  test::write_text(gates / "go", "go");
  ASSERT_EQ(reopened.wait_for(30s), std::future_status::ready);
  // The reopen reports failure instead of bringing the closed session back.
  EXPECT_FALSE(reopened.get());
  EXPECT_FALSE(with_state([&](AgentPoolState& s) { return s.sessions.contains(key); }));
  // The session the adapter loaded is closed there once the load returns.
  EXPECT_TRUE(eventually([&] { return received(codex, "session/close").size() == closes + 1; }, 30s));
  EXPECT_TRUE(pool()->session_aliases.get().empty());
}

TEST_F(PoolSessionsTest, ShutdownLeavesNothing) {
  const ScriptedAgent codex = configure("codex", {});
  const ScriptedAgent claude = configure("claude", {});
  open(kCodex);
  open(AgentKey{"claude", "fable", ""});
  // An alias under generation 1 checks that shutdown clears aliases too.
  pool()->session_aliases.update([](auto& aliases) { aliases[AdapterSessionId{1, "x"}] = "y"; });
  const pid_t first = test::fake_agent_journal_entry(codex, "start")["pid"].get<pid_t>();
  const pid_t second = test::fake_agent_journal_entry(claude, "start")["pid"].get<pid_t>();
  await(shutdown_adapters(pool()));
  EXPECT_TRUE(with_state([](AgentPoolState& s) { return s.adapters.empty() && s.sessions.empty(); }));
  EXPECT_TRUE(pool()->session_aliases.get().empty());
  // Signal 0 only probes for the process, so the call fails once each adapter process is gone.
  for (pid_t pid : {first, second}) EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
}

}  // namespace
}  // namespace veltrane::host
