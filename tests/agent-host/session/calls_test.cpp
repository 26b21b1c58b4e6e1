// The session operations and a thread's calls to its agent, against the real pool with SDK fake
// agents as adapters; what the agents received is read from their journals.
#include "agent-host/src/session/calls.hpp"

#include <set>

#include <boost/asio/use_future.hpp>

#include "agent-host/src/session/agent_sessions.hpp"
#include "tests/agent-host/agent/pool_fixture.hpp"

namespace veltrane::host {
namespace {

using base::Json;

// A second adapter key. `thread()` copies its brand, model and effort into the session state, so
// it can run beside `kCodex`.
const AgentKey kClaude{"claude", "fable", ""};

// The requests name the fake agent's first session; which session they name does not matter to
// the host, which keeps them by request id.
Json permission_request() {
  // One `allow_once` option with id "allow"; the answers below select it by that id or cancel.
  return {{"method", "session/request_permission"},
          {"params",
           {{"sessionId", "sess-1"},
            {"toolCall", {{"toolCallId", "t1"}, {"title", "Edit a.txt"}}},
            {"options", Json::array({Json{{"optionId", "allow"}, {"name", "Allow"}, {"kind", "allow_once"}}})}}}};
}

// A form elicitation asking for one string property, "name".
Json question_request() {
  return {{"method", "elicitation/create"},
          {"params",
           {{"sessionId", "sess-1"},
            {"mode", "form"},
            {"message", "Which name?"},
            {"requestedSchema", {{"type", "object"}, {"properties", {{"name", {{"type", "string"}}}}}}}}}};
}

// A scenario whose every prompt asks `request` and ends once it is answered.
Json asking(Json request) {
  // Each `session/prompt` first sends `request` to the host and returns `end_turn` only after that
  // request is answered, so a prompt future stays pending until the test answers.
  return {{"session/prompt", {{"requests", Json::array({std::move(request)})}, {"result", {{"stopReason", "end_turn"}}}}}};
}

// What the agent answered to its own requests, in order.
using test::answers_received;

// Every thread built by this fixture shares one `AgentSessions` over the pool, created on first
// use in `agent()`.
class SessionCallsTest : public PoolSessionsTest {
 protected:
  std::shared_ptr<AgentSessions> agent() {
    if (!agent_) agent_ = pool_agent_sessions(pool());
    return agent_;
  }

  // A thread that holds `key` with the agent choice `choice`.
  std::shared_ptr<ThreadSession> thread(const std::string& key, const AgentKey& choice = kCodex) {
    // Made with no setup and no card or board; the key and agent choice are written straight into
    // the state instead.
    auto session = new_thread_session(agent(), nullptr, std::nullopt);
    session->state.update([&](SessionState& s) {
      s.agent_session_key = key;
      s.brand = choice.brand;
      s.model = choice.model;
      s.effort = choice.effort;
    });
    return session;
  }

  template <typename T>
  std::future<T> start(asio::awaitable<T> task) {
    // The pool is built before the task is spawned on `io_`, so the task finds it in place when it
    // runs.
    pool();
    return asio::co_spawn(io_, std::move(task), asio::use_future);
  }

  std::shared_ptr<AgentRuntime> runtime_of(const AgentKey& key) {
    // Looks up the adapter under the pool state and dereferences it directly, so `key` must
    // already have been opened.
    return with_state([key](AgentPoolState& s) { return find_adapter(s.adapters, key)->runtime; });
  }

  // Waits until the runtime holds one open permission request (or question); its id.
  std::vector<std::string> wait_open(const std::shared_ptr<AgentRuntime>& runtime, bool questions) {
    auto ids = [&] { return questions ? pending_question_ids(*runtime) : pending_permission_ids(*runtime); };
    // Polls until the chosen table holds exactly one id; if that never happens, the test fails
    // with an exception.
    if (!eventually([&] { return ids().size() == 1; })) throw std::runtime_error("no open request came");
    return ids();
  }

  std::shared_ptr<AgentSessions> agent_;
};

// The prompt carries the thread's key as `sessionId` and the text as a single text block. The
// agent's result comes back as is.
TEST_F(SessionCallsTest, PromptsWithTheRecordedChoice) {
  const ScriptedAgent codex = configure("codex", {{"session/prompt", {{"result", {{"stopReason", "end_turn"}}}}}});
  const std::string key = open(kCodex);
  auto session = thread(key);

  auto answer = await(prompt_agent(session, "Fix the bug"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (Json{{"stopReason", "end_turn"}}));
  const auto prompts = received(codex, "session/prompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].dump(),
            Json({{"sessionId", key}, {"prompt", Json::array({Json{{"type", "text"}, {"text", "Fix the bug"}}})}}).dump());

  // A thread without an agent session hands the pool's failure back.
  auto unheld = await(prompt_agent(thread(""), "hello"));
  ASSERT_FALSE(unheld);
  EXPECT_EQ(unheld.error(), "unknown agent session - open the chat again");
}

// The scripted steering replies are used in order: an outcome text, a number, an empty result,
// then an error. Only a text outcome is returned as is. An error is formatted as "agent error
// <code>: <message>". Each request carries `_meta.steering.idleBehavior` set to "promptRequired".
TEST_F(SessionCallsTest, SteersTheLiveSession) {
  const ScriptedAgent codex = configure(
      "codex", {{"_session/steering", Json::array({Json{{"result", {{"outcome", "steered"}}}},
                                                   Json{{"result", {{"outcome", 5}}}}, Json{{"result", Json::object()}},
                                                   Json{{"error", {{"code", -32603}, {"message", "busy"}}}}})}});
  const std::string key = open(kCodex);
  auto session = thread(key);

  EXPECT_EQ(await(steer_agent_turn(session, "go left")), "steered");
  EXPECT_EQ(await(steer_agent_turn(session, "go right")), "");  // a number is no outcome text
  EXPECT_EQ(await(steer_agent_turn(session, "stop")), "");      // no outcome at all
  EXPECT_EQ(await(steer_agent_turn(session, "again")), std::unexpected(std::string("agent error -32603: busy")));

  const auto steering = received(codex, "_session/steering");
  ASSERT_EQ(steering.size(), 4u);
  EXPECT_EQ(steering[0].dump(),
            R"({"sessionId":")" + key +
                R"(","prompt":[{"type":"text","text":"go left"}],"_meta":{"steering":{"idleBehavior":"promptRequired"}}})");

  // Without a session nothing is sent; an unknown or parked session is not reopened.
  EXPECT_EQ(await(steer_agent_turn(thread(""), "x")), std::unexpected(std::string("no session")));
  // Keys that fail to reach the agent: an unknown key, and below, a parked key. Neither sends
  // steering nor triggers `session/load`.
  EXPECT_EQ(await(steer_agent_turn(thread("sess-none"), "x")), std::unexpected(std::string("unknown agent session")));
  park(key);
  EXPECT_EQ(await(steer_agent_turn(session, "x")), std::unexpected(std::string("agent is not running")));
  EXPECT_EQ(received(codex, "_session/steering").size(), 4u);
  EXPECT_TRUE(received(codex, "session/load").empty());
}

// Cancel goes to the thread's own session first, then to each child whose parent is this key and
// whose flag is true. So "child-done" and "child-other" get nothing. The child map is only read,
// so it still has 4 entries afterwards.
TEST_F(SessionCallsTest, CancelReachesTheSessionFirstThenItsRunningChildren) {
  const ScriptedAgent codex = configure("codex", {});
  const std::string key = open(kCodex);
  pool()->child_sessions.update([&](auto& children) {
    children[AdapterSessionId{1, "child-a"}] = {key, true};
    children[AdapterSessionId{1, "child-b"}] = {key, true};
    children[AdapterSessionId{1, "child-done"}] = {key, false};
    children[AdapterSessionId{1, "child-other"}] = {"another-session", true};
  });
  auto session = thread(key);

  await(cancel_agent_turn(session));
  // Cancels may reach the agent after the await returns, so the test polls until 3 arrive.
  ASSERT_TRUE(eventually([&] { return received(codex, "session/cancel").size() == 3; }));
  const auto cancels = received(codex, "session/cancel");
  EXPECT_EQ(cancels[0], (Json{{"sessionId", key}}));
  // Children are cancelled in no fixed order, so they are compared as a set.
  std::set<std::string> children{cancels[1]["sessionId"].get<std::string>(), cancels[2]["sessionId"].get<std::string>()};
  EXPECT_EQ(children, (std::set<std::string>{"child-a", "child-b"}));
  EXPECT_EQ(pool()->child_sessions.read([](const auto& c) { return c.size(); }), 4u);  // only read

  // The pool's own failures: the operation reports them, the call ignores them.
  EXPECT_EQ(await(agent()->cancel("sess-none")), std::unexpected(std::string("unknown agent session")));
  park(key);
  EXPECT_EQ(await(agent()->cancel(key)), std::unexpected(std::string("agent is not running")));
  // `cancel_agent_turn` swallows the pool's errors, so neither call below adds a cancel and the
  // count stays 3.
  await(cancel_agent_turn(session));
  await(cancel_agent_turn(thread("")));
  EXPECT_EQ(received(codex, "session/cancel").size(), 3u);
}

TEST_F(SessionCallsTest, CancelGivesUpAfterItsWait) {
  const ScriptedAgent codex = configure("codex", {});
  const std::string key = open(kCodex);
  auto session = thread(key);
  // While the pool's lock is held elsewhere the cancel cannot even find its session.
  auto held = await(pool()->lock.async_lock());
  const auto started = std::chrono::steady_clock::now();
  // With the pool lock held elsewhere, the cancel can only give up after its 300 ms wait. The 30 s
  // passed to `await` is the test's own bound, and 20 s is the ceiling that proves it did not
  // hang.
  await(cancel_agent_turn(session, SessionCallTimings{300ms}), 30s);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 20s);
  // The lock is released so the fixture's later pool calls can proceed.
  held.release();
}

TEST_F(SessionCallsTest, AnswersPermissionRequests) {
  const ScriptedAgent codex = configure("codex", asking(permission_request()));
  const std::string key = open(kCodex);
  const auto runtime = runtime_of(kCodex);
  auto session = thread(key);

  // Two rounds: "allow" is answered as selected with that option, and no option is answered as
  // cancelled. In both rounds a second answer to the same id fails because the first answer
  // removed it.
  for (const auto& option : {std::optional<std::string>("allow"), std::optional<std::string>()}) {
    auto prompt = start(prompt_agent(session, "Edit a.txt"));
    const std::string id = wait_open(runtime, false).front();
    ASSERT_TRUE(await(answer_permission_request(session, option, id)));
    EXPECT_EQ(await(answer_permission_request(session, option, id)),
              std::unexpected(std::string("no pending permission request with that id")));
    EXPECT_TRUE(prompt.get());
  }
  const auto answers = answers_received(codex);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["result"], Json::parse(R"({"outcome":{"outcome":"selected","optionId":"allow"}})"));
  EXPECT_EQ(answers[1]["result"], Json::parse(R"({"outcome":{"outcome":"cancelled"}})"));
}

// Two coding tools each ask with the first id of their own numbering: the same id text. A request
// is answered only on the adapter that sent it, never found by its id on another.
TEST_F(SessionCallsTest, ARequestIsAnsweredOnlyOnItsOwnAdapter) {
  const ScriptedAgent codex = configure("codex", asking(permission_request()));
  Json claude_scenario = asking(permission_request());
  // Claude gets its own session id, so the two opened keys differ while the request ids stay
  // equal.
  claude_scenario["session/new"] = {{"result", {{"sessionId", "claude-1"}}}};  // not the other one's
  const ScriptedAgent claude = configure("claude", claude_scenario);
  const std::string codex_key = open(kCodex);
  const std::string claude_key = open(kClaude);
  ASSERT_NE(codex_key, claude_key);
  auto codex_thread = thread(codex_key);
  auto claude_thread = thread(claude_key, kClaude);
  auto codex_prompt = start(prompt_agent(codex_thread, "a"));
  auto claude_prompt = start(prompt_agent(claude_thread, "b"));
  const auto codex_runtime = runtime_of(kCodex);
  const auto claude_runtime = runtime_of(kClaude);
  const std::string id = wait_open(codex_runtime, false).front();
  // Both runtimes now hold one open request with the same id text.
  ASSERT_EQ(wait_open(claude_runtime, false), std::vector<std::string>{id});

  // Without a session key no adapter is named: nothing is answered anywhere.
  auto unkeyed = thread("");
  EXPECT_EQ(await(answer_permission_request(unkeyed, "allow", id)), std::unexpected(std::string("unknown agent session")));
  EXPECT_EQ(await(answer_agent_question(unkeyed, {{"action", "cancel"}}, id)),
            std::unexpected(std::string("unknown agent session")));
  // Released on an adapter that does not run, or one that holds no such request: nothing either.
  EXPECT_EQ(await(agent()->release_request(999, id, true)), std::unexpected(std::string("agent is not running")));
  EXPECT_EQ(await(agent()->release_request(claude_runtime->serial, "\"no-such-id\"", true)),
            std::unexpected(std::string(kNoPendingPermission)));
  EXPECT_EQ(pending_permission_ids(*codex_runtime), std::vector<std::string>{id});  // both still open
  EXPECT_EQ(pending_permission_ids(*claude_runtime), std::vector<std::string>{id});

  // Released on its adapter: only that one's request is answered, cancelled.
  ASSERT_TRUE(await(agent()->release_request(claude_runtime->serial, id, true)));
  EXPECT_TRUE(claude_prompt.get());
  ASSERT_EQ(answers_received(claude).size(), 1u);
  EXPECT_EQ(answers_received(claude)[0]["result"], Json::parse(R"({"outcome":{"outcome":"cancelled"}})"));
  EXPECT_EQ(pending_permission_ids(*codex_runtime), std::vector<std::string>{id});
  EXPECT_TRUE(answers_received(codex).empty());

  // The other chat's user can still allow theirs.
  ASSERT_TRUE(await(answer_permission_request(codex_thread, "allow", id)));
  EXPECT_TRUE(codex_prompt.get());
  ASSERT_EQ(answers_received(codex).size(), 1u);
  EXPECT_EQ(answers_received(codex)[0]["result"], Json::parse(R"({"outcome":{"outcome":"selected","optionId":"allow"}})"));

  // A runtime that is no longer alive takes no release.
  auto again = start(prompt_agent(codex_thread, "c"));
  const std::string next = wait_open(codex_runtime, false).front();
  // Once the runtime's alive flag is false, a release on its serial is refused and the request
  // stays listed.
  codex_runtime->alive->store(false);
  EXPECT_EQ(await(agent()->release_request(codex_runtime->serial, next, true)),
            std::unexpected(std::string("agent is not running")));
  EXPECT_EQ(pending_permission_ids(*codex_runtime), std::vector<std::string>{next});
}

TEST_F(SessionCallsTest, AnswersQuestions) {
  const ScriptedAgent codex = configure("codex", asking(question_request()));
  const std::string key = open(kCodex);
  const auto runtime = runtime_of(kCodex);
  auto session = thread(key);

  // Checked before the table is looked at.
  EXPECT_EQ(await(answer_agent_question(session, {{"action", "maybe"}}, "\"not-open\"")),
            std::unexpected(std::string("an answer is accept, decline or cancel")));

  auto prompt = start(prompt_agent(session, "Name it"));
  const std::string id = wait_open(runtime, true).front();
  // An accept whose content is null or an array is rejected, and the question stays open. An
  // accept with no content at all is sent as an empty object, as the first answer below shows.
  for (const Json& content : {Json(nullptr), Json::array({1})}) {
    EXPECT_EQ(await(answer_agent_question(session, {{"action", "accept"}, {"content", content}}, id)),
              std::unexpected(std::string("an accepted answer carries an object")));
  }
  EXPECT_EQ(pending_question_ids(*runtime), std::vector<std::string>{id});  // still open
  ASSERT_TRUE(await(answer_agent_question(session, {{"action", "accept"}}, id)));
  EXPECT_EQ(await(answer_agent_question(session, {{"action", "decline"}}, id)),
            std::unexpected(std::string("no pending question with that id")));
  EXPECT_TRUE(prompt.get());

  // Without a key nothing is answered; released on its adapter, it is cancelled.
  auto second = start(prompt_agent(session, "Again"));
  const std::string next = wait_open(runtime, true).front();
  EXPECT_EQ(await(answer_agent_question(thread(""), {{"action", "decline"}}, next)),
            std::unexpected(std::string("unknown agent session")));
  EXPECT_EQ(pending_question_ids(*runtime), std::vector<std::string>{next});
  // `false` targets the question table; a released question is answered with action "cancel".
  ASSERT_TRUE(await(agent()->release_request(runtime->serial, next, false)));
  EXPECT_TRUE(second.get());

  const auto answers = answers_received(codex);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["result"].dump(), R"({"action":"accept","content":{}})");
  EXPECT_EQ(answers[1]["result"].dump(), R"({"action":"cancel"})");
}

// The scripted `set_mode` replies are success, error, success. The stored current mode follows
// only a success, so after the error it stays "agent". Only two requests are sent, so the third
// reply goes unused.
TEST_F(SessionCallsTest, CurrentModeChangesOnlyWhenTheAgentAccepts) {
  const ScriptedAgent codex = configure(
      "codex", {{"session/set_mode", Json::array({Json{{"result", Json::object()}},
                                                  Json{{"error", {{"code", -32602}, {"message", "Invalid params"}}}},
                                                  Json{{"result", Json::object()}}})}});
  const std::string key = open(kCodex, {{"currentModeId", "read-only"}, {"availableModes", Json::array()}}, true);
  auto session = thread(key);
  set_current_mode(*session, "read-only");

  ASSERT_TRUE(await(set_agent_mode(session, "agent")));
  EXPECT_EQ(snapshot_session(*session).current_mode, "agent");
  EXPECT_EQ(await(set_agent_mode(session, "fast")), std::unexpected(std::string("agent error -32602: Invalid params")));
  EXPECT_EQ(snapshot_session(*session).current_mode, "agent");
  const auto modes = received(codex, "session/set_mode");
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(modes[0].dump(), R"({"sessionId":")" + key + R"(","modeId":"agent"})");
}

TEST_F(SessionCallsTest, PermissionLevelsSwitchTheModeWhenNeeded) {
  const ScriptedAgent codex = configure("codex", {});
  const std::string key = open(kCodex, {{"currentModeId", "read-only"}, {"availableModes", Json::array()}}, true);
  auto session = thread(key);
  set_current_mode(*session, "read-only");
  // Collects the mode ids of every `set_mode` sent so far, in order.
  auto mode_requests = [&] {
    std::vector<std::string> ids;
    for (const Json& params : received(codex, "session/set_mode")) ids.push_back(params["modeId"].get<std::string>());
    return ids;
  };

  // `requests` accumulates across steps, and steps run in order. A level is requested as a mode
  // only when that mode is not current: "ask" pairs with read-only, "accept_edits" with agent,
  // "autonomous" with agent-full-access. A remote mode that matches no level keeps level
  // "autonomous" and is stored as `remote_level`, until a plain level clears it.
  const struct {
    const char* name;
    bool remote;
    const char* value;
    std::vector<std::string> requests;  // every set_mode so far
    const char* level;
    const char* remote_level;
    const char* current_mode;
  } steps[] = {
      {"unknown level: nothing", false, "bogus", {}, "ask", "", "read-only"},
      {"the mode already current: no request", false, "ask", {}, "ask", "", "read-only"},
      {"another level", false, "accept_edits", {"agent"}, "accept_edits", "", "agent"},
      {"a remote mode of a level", true, "agent-full-access", {"agent", "agent-full-access"}, "autonomous", "",
       "agent-full-access"},
      {"a remote mode of no level", true, "custom", {"agent", "agent-full-access", "custom"}, "autonomous", "custom",
       "custom"},
      {"the same remote mode again", true, "custom", {"agent", "agent-full-access", "custom"}, "autonomous",
       "custom", "custom"},
      {"a level ends the remote mode", false, "ask", {"agent", "agent-full-access", "custom", "read-only"}, "ask", "",
       "read-only"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Reset before every step so the assertion below can tell which steps clear the policy mode.
    set_policy_mode(*session, "imposed");
    auto applied = step.remote ? await(apply_remote_level(session, step.value))
                               : await(apply_permission_level(session, step.value));
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(mode_requests(), step.requests);
    SessionState s = snapshot_session(*session);
    EXPECT_EQ(s.level, step.level);
    EXPECT_EQ(s.remote_level, step.remote_level);
    EXPECT_EQ(s.current_mode, step.current_mode);
    // Every applied step clears the policy mode except the unknown level, which changes nothing.
    EXPECT_EQ(s.policy_mode, std::string(step.name).starts_with("unknown") ? "imposed" : "");
  }

  // Without an agent session the level is stored and the agent is not called.
  auto idle = thread("");
  ASSERT_TRUE(await(apply_permission_level(idle, "autonomous")));
  ASSERT_TRUE(await(apply_remote_level(idle, "custom")));
  EXPECT_EQ(snapshot_session(*idle).level, "autonomous");
  EXPECT_EQ(snapshot_session(*idle).remote_level, "custom");
  EXPECT_EQ(mode_requests().size(), 4u);
}

// Drop first clears the key in the record, then waits for the pool to close the session. It also
// clears `cwd` and `pending_history`. `session/close` is sent once, and the initialize reply
// advertises the session close capability.
TEST_F(SessionCallsTest, DropForgetsFirstAndClosesOnlyAHeldKey) {
  const ScriptedAgent codex = configure(
      "codex", {{"initialize", initialize_with({{"sessionCapabilities", {{"close", Json::object()}}}})}});
  const std::string key = open(kCodex);
  auto session = thread(key);
  session->state.update([](SessionState& s) {
    s.cwd = "/work";
    s.pending_history = "history";
  });
  EXPECT_TRUE(await(agent()->holds_session(key)));

  // The record lets go of the session before the pool is even reached.
  auto held = await(pool()->lock.async_lock());
  auto dropping = start(drop_agent_session(session));
  EXPECT_TRUE(eventually([&] { return get_agent_session_key(*session).empty(); }));
  // The key is already gone, but the drop is still waiting on the held pool lock.
  EXPECT_EQ(dropping.wait_for(100ms), std::future_status::timeout);
  held.release();
  ASSERT_EQ(dropping.wait_for(30s), std::future_status::ready);
  SessionState s = snapshot_session(*session);
  EXPECT_EQ(s.agent_session_key, "");
  EXPECT_EQ(s.cwd, "");
  EXPECT_EQ(s.pending_history, "");
  EXPECT_FALSE(await(agent()->holds_session(key)));
  EXPECT_EQ(received(codex, "session/close"), (std::vector<test::Json>{Json{{"sessionId", key}}}));

  // Nothing held: nothing closed; an unknown key is no error either.
  await(drop_agent_session(session));
  await(agent()->close_session("sess-none"));
  EXPECT_EQ(received(codex, "session/close").size(), 1u);
}

}  // namespace
}  // namespace veltrane::host
