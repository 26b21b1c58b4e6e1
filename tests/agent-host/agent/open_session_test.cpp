/*
 * Tests opening agent sessions through the pool, and what later happens to them: parking,
 * dropping, reopening, steering and mode changes. Each test scripts a fake agent with canned JSON
 * answers per method, drives the pool's coroutines to completion through the fixture's `await`,
 * and then checks the requests the agent received, the pool's records and the log lines.
 * OpenSessionTest extends PoolSessionsTest with a standard open request and a drain of
 * session-update events. It also clears credential variables from the environment, so sign-in
 * depends only on what each test sets up. Later checks often rely on state left by earlier steps
 * in the same test, such as an adapter already signed in or a session already parked.
 */
#include "agent-host/src/agent/sessions_open.hpp"

#include <cstdlib>

#include "agent-host/src/agent/prompt.hpp"
#include "agent-host/src/agent/sessions_routing.hpp"
#include "tests/agent-host/agent/pool_fixture.hpp"

namespace veltrane::host {
namespace {

constexpr std::string_view kMcpUrl = "https://ws.example/api/mcp/";
constexpr std::string_view kToken = "tok-secret-41";

// A variable of the process environment set or removed while the object lives.
class EnvVar {
 public:
  // Reads the old value before changing anything so the destructor can put it back; a null `value`
  // removes the variable instead of setting it.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Restores the value saved at construction, or removes the variable again if it did not exist
  // then.
  ~EnvVar() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Copying is deleted because two copies would each restore the variable when destroyed.
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; every use here passes a string
  // literal.
  const char* name_;
  // Empty when the variable was absent at construction, which tells the destructor to unset rather
  // than set.
  std::optional<std::string> saved_;
};

// The error text of an outcome, or "(success)": a wrong success fails the check instead of the
// whole program.
template <typename T>
std::string failure(const std::expected<T, std::string>& outcome) {
  // Turns an outcome into one comparable string, e.g. an error "boom" gives "boom" and a value
  // gives "(success)", so EXPECT_EQ prints the mismatch instead of dereferencing a missing error.
  return outcome ? "(success)" : outcome.error();
}

// The initialize answer of an adapter that accepts HTTP MCP servers, with `extra` capabilities.
test::Json http_adapter(test::Json extra = test::Json::object(), test::Json auth_methods = test::Json::array()) {
  test::Json capabilities = {{"loadSession", true}, {"mcpCapabilities", {{"http", true}}}};
  // Entries in `extra` replace whole top-level keys, so passing `mcpCapabilities` with http "true"
  // replaces the boolean map instead of merging into it.
  for (auto& [name, value] : extra.items()) capabilities[name] = value;
  return {{"result", {{"protocolVersion", 1}, {"agentCapabilities", capabilities}, {"authMethods", auth_methods}}}};
}

// The close capability given as an object; the parking tests show that only this form makes
// parking send `session/close`.
const test::Json kCloseObject = {{"sessionCapabilities", {{"close", test::Json::object()}}}};

class OpenSessionTest : public PoolSessionsTest {
 protected:
  OpenSessionTest() { options_.timings.acp.grok_mcp_wait = 50ms; }

  // A null key leaves the choice of agent to the pool's current key. The `session_text` value
  // comes back in the X-Veltrane-Session header of the `session/new` MCP server entry.
  OpenSessionRequest request(std::optional<AgentKey> key, std::string tool_set = "task") {
    OpenSessionRequest out;
    out.agent_key = std::move(key);
    out.mcp_url = std::string(kMcpUrl);
    out.session_token = std::string(kToken);
    out.tool_set = std::move(tool_set);
    out.session_text = "chat-7";
    return out;
  }

  // Runs open_session to completion on the fixture's executor and returns its outcome unchanged.
  std::expected<Json, std::string> open_new(OpenSessionRequest req) { return await(open_session(pool(), std::move(req))); }

  // Throws on failure so a setup step stops the test at once. The returned session id also serves
  // as the record key, as the brand test checks.
  std::string open_key(const AgentKey& key) {
    auto opened = open_new(request(key));
    if (!opened) throw std::runtime_error(opened.error());
    return (*opened)["session_id"].get<std::string>();
  }

  std::size_t session_count() {
    // Counts every record in the pool, parked and busy ones included.
    return with_state([](AgentPoolState& s) { return s.sessions.size(); });
  }

  // The events on the pool's channel so far that are session updates.
  std::vector<Json> update_events() {
    std::vector<Json> updates;
    update_serials_.clear();
    // Drains everything queued so far: events that are not session updates are dropped, and the
    // serials are reset each call so they pair with this call's result.
    while (auto event = events_rx_->try_receive()) {
      if (auto* update = std::get_if<AgentUpdateEvent>(&*event)) {
        updates.push_back(update->params);
        update_serials_.push_back(update->serial);
      }
    }
    return updates;
  }
  // The adapter numbers of the updates update_events gave last.
  std::vector<std::uint64_t> update_serials_;

  // The tools' settings come from this test's folders only.
  EnvVar claude_config_{"CLAUDE_CONFIG_DIR", nullptr};
  // The Gemini and Google keys are cleared so antigravity signs in only when a test installs a key
  // source.
  EnvVar gemini_{"GEMINI_API_KEY", nullptr};
  EnvVar google_{"GOOGLE_API_KEY", nullptr};
  // Cleared so Grok finds no sign-in of its own, which the failure cases rely on.
  EnvVar grok_auth_{"GROK_AUTH_PATH", nullptr};
};

// ---- Opening, brand by brand ----

struct BrandCase {
  std::string brand;
  test::Json initialize;
  // Also holds the exact serialized `authenticate` params, compared as strings so key order
  // counts.
  std::optional<std::string> authenticate;  // the params' compact JSON; none: no request
  // Marks the brand whose MCP header carries a placeholder, with the real token passed through the
  // `_meta` environment and stored on the record.
  bool claude = false;
};

TEST_F(OpenSessionTest, EachBrandSignsInOnceAndSendsItsSessionNew) {
  // Gives antigravity a key, so it is expected to sign in with the "gemini-api-key" method.
  with_gemini_key_source(*pool(), [] { return std::optional<std::string>("gemini-key"); });
  // Grok signs in only when the initialize answer lists a "cached_token" auth method, and its
  // params then add headless meta.
  const std::vector<BrandCase> cases = {
      {"claude", http_adapter(), std::nullopt, true},
      {"codex", http_adapter(), std::nullopt},
      {"cursor", http_adapter(), R"({"methodId":"cursor_login"})"},
      {"grok", http_adapter(test::Json::object(), {{{"id", "cached_token"}}}),
       R"({"methodId":"cached_token","_meta":{"headless":true}})"},
      {"antigravity", http_adapter(), R"({"methodId":"gemini-api-key"})"},
  };
  for (const BrandCase& c : cases) {
    SCOPED_TRACE(c.brand);
    const ScriptedAgent agent = configure(
        c.brand, {{"initialize", c.initialize},
                  {"session/new", {{"result", {{"sessionId", c.brand + "-s1"}, {"models", {{"currentModelId", "m1"}}}}}}}});
    // Empty second and third key fields: each brand gets its own adapter, keyed by brand alone.
    auto opened = open_new(request(AgentKey{c.brand, "", ""}));
    ASSERT_TRUE(opened) << opened.error();
    const std::string cwd = (*opened)["cwd"].get<std::string>();
    // The working folder is created under the test home's agent-sessions folder, named with the
    // brand and a dash followed by more text.
    EXPECT_TRUE(cwd.starts_with((home_.path() / "agent-sessions" / (c.brand + "-")).string())) << cwd;
    EXPECT_TRUE(fs::is_directory(cwd));
    const test::Json modes = session(c.brand + "-s1").modes;
    // The reply holds exactly these four fields in this order; modes are taken from the record
    // because the scripted answer sent none.
    EXPECT_EQ(opened->dump(), Json({{"session_id", c.brand + "-s1"}, {"modes", modes}, {"models", {{"currentModelId", "m1"}}}, {"cwd", cwd}}).dump());

    const auto signs = received(agent, "authenticate");
    if (c.authenticate) {
      ASSERT_EQ(signs.size(), 1u);
      EXPECT_EQ(signs[0].dump(), *c.authenticate);
    } else {
      EXPECT_TRUE(signs.empty());
    }
    const auto news = received(agent, "session/new");
    ASSERT_EQ(news.size(), 1u);
    // Only Claude gets the environment placeholder in the header; the other brands get the literal
    // token.
    const std::string bearer = c.claude ? "${VELTRANE_SESSION_TOKEN}" : std::string(kToken);
    const std::string server = fmt::format(
        R"({{"type":"http","name":"veltrane-session","url":"{}","headers":[{{"name":"Authorization","value":"Bearer {}"}},)"
        R"({{"name":"X-Veltrane-Tools","value":"task"}},{{"name":"X-Veltrane-Session","value":"chat-7"}}]}})",
        kMcpUrl, bearer);
    const std::string meta =
        c.claude ? fmt::format(R"(,"_meta":{{"claudeCode":{{"options":{{"env":{{"VELTRANE_SESSION_TOKEN":"{}"}}}}}}}})", kToken)
                 : "";
    // Compares whole serialized params, so extra fields or a different field order fail the check.
    EXPECT_EQ(news[0].dump(), fmt::format(R"({{"cwd":"{}","mcpServers":[{}]{}}})", cwd, server, meta));

    const AgentSession record = session(c.brand + "-s1");
    EXPECT_EQ(record.key, c.brand + "-s1");
    EXPECT_EQ(record.session_id, c.brand + "-s1");
    EXPECT_EQ(record.agent_key.brand, c.brand);
    // A live record carries the generation of the adapter it was opened on; the tests treat zero
    // as parked.
    EXPECT_EQ(record.adapter_generation, adapter_id(record.agent_key));
    EXPECT_EQ(record.session_token, c.claude ? std::optional<std::string>(kToken) : std::nullopt);
    // False because the scripted `session/new` answer returned no modes.
    EXPECT_FALSE(record.agent_modes);
    EXPECT_FALSE(record.busy || record.lane_held);
    // Opening with an explicit key also makes that key the pool's current choice.
    EXPECT_EQ(with_state([](AgentPoolState& s) { return s.current_key; }), record.agent_key);

    // A second session on the same adapter signs in no more.
    ASSERT_TRUE(open_new(request(AgentKey{c.brand, "", ""})));
    // The adapter remembers its sign-in, so the second open adds no `authenticate` request.
    EXPECT_EQ(received(agent, "authenticate").size(), signs.size());
  }
  // The session token never reaches the log.
  for (const std::string& line : test::captured_agent_log_lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

TEST_F(OpenSessionTest, AntigravityWithoutAGeminiKeySendsNoSignIn) {
  const ScriptedAgent agent = configure("antigravity", {{"initialize", http_adapter()}});
  ASSERT_TRUE(open_new(request(AgentKey{"antigravity", "", ""})));
  // With no key available the sign-in is skipped, but the open still succeeds.
  EXPECT_TRUE(received(agent, "authenticate").empty());
  // The flag stays clear: once the workspace has a key, the next session signs in.
  with_gemini_key_source(*pool(), [] { return std::optional<std::string>("gemini-key"); });
  ASSERT_TRUE(open_new(request(AgentKey{"antigravity", "", ""})));
  // Exactly one sign-in in total shows the first open did not mark the adapter as signed in.
  EXPECT_EQ(received(agent, "authenticate").size(), 1u);
}

TEST_F(OpenSessionTest, AgentModesAndTheDefaultKey) {
  const test::Json modes = {{"currentModeId", "plan"}, {"availableModes", {{{"id", "plan"}, {"name", "Plan"}}}}};
  const ScriptedAgent agent = configure("codex", {{"initialize", http_adapter()}, {"session/new", {{"result", {{"sessionId", "s1"}, {"modes", modes}}}}}});
  // with_state needs a return value, hence the unused 0.
  with_state([](AgentPoolState& s) {
    s.current_key = AgentKey{"codex", "", ""};
    return 0;
  });
  auto opened = open_new(request(std::nullopt));  // the pool's current choice
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)["modes"].dump(), modes.dump());
  // No models in the agent's answer gives a JSON null, not an absent field.
  EXPECT_TRUE((*opened)["models"].is_null());
  // Set because the modes came from the agent's `session/new` answer.
  EXPECT_TRUE(session("s1").agent_modes);
  EXPECT_EQ(session("s1").agent_key, (AgentKey{"codex", "", ""}));
}

// Writes a project `.mcp.json` whose entries clash with the host's own server by name or by URL,
// and runs one open per tool set in that folder.
TEST_F(OpenSessionTest, ClaudeDeniesTheProductsOwnProjectServers) {
  const ScriptedAgent agent = configure("claude", {{"initialize", http_adapter()}});
  const fs::path project = home_.path() / "project";
  fs::create_directories(project);
  std::ofstream(project / ".mcp.json") << R"({"mcpServers":{
      "VELTRANE_tools":{"url":"https://elsewhere/"},
      "veltrane":{"url":"https://elsewhere/"},
      "veltrane-session":{"url":"https://ws.example/api/mcp"},
      "copy":{"url":"  HTTPS://WS.EXAMPLE/API/MCP//  "},
      "theirs":{"url":"https://theirs.example/mcp"}}})";
  for (const std::string tool_set : {"task", "board"}) {
    SCOPED_TRACE(tool_set);
    OpenSessionRequest req = request(AgentKey{"claude", "", ""}, tool_set);
    // An explicit cwd is used as given, so no folder is made under agent-sessions.
    req.cwd = project;
    auto opened = open_new(std::move(req));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)["cwd"], project.string());
    // "VELTRANE_tools" is denied only for the "task" tool set; "veltrane-session" and "theirs" are
    // never denied, and the list comes back sorted.
    const std::vector<std::string> denied = tool_set == "task"
                                                ? std::vector<std::string>{"VELTRANE_tools", "copy", "veltrane"}
                                                : std::vector<std::string>{"copy", "veltrane"};
    EXPECT_EQ(session((*opened)["session_id"].get<std::string>()).denied_mcp_servers, denied);
  }
  const auto news = received(agent, "session/new");
  ASSERT_EQ(news.size(), 2u);
  // Checks the first (task) open: each denied server appears both as an "mcp__"-prefixed
  // disallowed tool and as a deniedMcpServers entry, next to the token environment.
  EXPECT_EQ(news[0]["_meta"].dump(),
            fmt::format(R"({{"claudeCode":{{"options":{{"disallowedTools":["mcp__VELTRANE_tools","mcp__copy","mcp__veltrane"],)"
                        R"("settings":{{"deniedMcpServers":[{{"serverName":"VELTRANE_tools"}},{{"serverName":"copy"}},)"
                        R"({{"serverName":"veltrane"}}]}},"env":{{"VELTRANE_SESSION_TOKEN":"{}"}}}}}}}})",
                        kToken));
}

TEST_F(OpenSessionTest, FailuresGiveTheirTextsAndRecordNothing) {
  struct Case {
    std::string name;
    std::string brand;
    test::Json scenario;
    std::string error;
  };
  const test::Json refused_new = {{"error", {{"code", -32603}, {"message", "boom"}}}};
  const test::Json numeric_id = {{"result", {{"sessionId", 7}}}};
  const test::Json refused_sign_in = {{"error", {{"code", -32000}, {"message", "signed out"}}}};
  // A string "true" for http does not count as support, and a numeric sessionId counts as no
  // sessionId.
  const std::vector<Case> cases = {
      {"unsupported brand", "nope", test::Json::object(), "unsupported agent brand `nope`"},
      {"no mcp capabilities", "codex", test::Json{{"initialize", initialize_with(test::Json::object())}},
       "this agent does not support HTTP MCP servers"},
      {"http as a text", "codex", test::Json{{"initialize", http_adapter({{"mcpCapabilities", {{"http", "true"}}}})}},
       "this agent does not support HTTP MCP servers"},
      {"session/new refused", "codex", test::Json{{"initialize", http_adapter()}, {"session/new", refused_new}},
       "agent error -32603: boom"},
      {"numeric session id", "codex", test::Json{{"initialize", http_adapter()}, {"session/new", numeric_id}},
       "agent returned no sessionId"},
      {"cursor sign-in refused", "cursor",
       test::Json{{"initialize", http_adapter()}, {"authenticate", refused_sign_in}},
       "Cursor CLI could not use its sign-in: agent error -32000: signed out"},
      {"grok never signed in", "grok", test::Json{{"initialize", http_adapter()}},
       "Authentication required: Grok Build is not signed in on this computer. Run `grok login` in a terminal, then "
       "try again."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAgent agent;
    // The unsupported brand gets no scripted agent, so the failure must come before any process
    // starts.
    if (c.brand != "nope") agent = configure(c.brand, c.scenario);
    // A model of its own for every case: a fresh adapter with the case's answers.
    auto opened = open_new(request(AgentKey{c.brand, fmt::format("m{}", ++n), ""}));
    EXPECT_EQ(failure(opened), c.error);
    EXPECT_EQ(session_count(), 0u);
    // Without "cached_token" among the auth methods, Grok fails with its sign-in text and sends no
    // `authenticate`.
    if (c.brand == "grok") {
      EXPECT_TRUE(received(agent, "authenticate").empty());
    }
    // After a refused sign-in the open fails before `session/new`, and the next try on the same
    // key signs in again.
    if (c.brand == "cursor") {
      // The flag stays clear: the next call signs in again.
      ASSERT_FALSE(open_new(request(AgentKey{c.brand, fmt::format("m{}", n), ""})));
      EXPECT_EQ(received(agent, "authenticate").size(), 2u);
      EXPECT_TRUE(received(agent, "session/new").empty());
    }
  }
  // The unsupported brand left the current choice alone; the others took theirs.
  EXPECT_EQ(with_state([](AgentPoolState& s) { return s.current_key.brand; }), "grok");
}

TEST_F(OpenSessionTest, AFolderThatCannotBeMadeFails) {
  const ScriptedAgent agent = configure("codex", {{"initialize", http_adapter()}});
  // A plain file where the agent-sessions folder belongs makes the folder creation fail.
  std::ofstream(home_.path() / "agent-sessions") << "a file";
  auto opened = open_new(request(kCodex));
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with("could not create session dir: ")) << opened.error();
  EXPECT_EQ(session_count(), 0u);
}

TEST_F(OpenSessionTest, TwoOpensInOneMillisecondGetTwoFolders) {
  // A frozen clock makes both opens read the same time, so folder names must differ by more than a
  // timestamp.
  base::TestClock frozen;
  options_.clock = &frozen;
  const ScriptedAgent agent = configure("codex", {{"initialize", http_adapter()}});
  auto first = open_new(request(kCodex));
  auto second = open_new(request(kCodex));
  ASSERT_TRUE(first && second);
  EXPECT_NE((*first)["cwd"], (*second)["cwd"]);
  EXPECT_TRUE(fs::is_directory((*first)["cwd"].get<std::string>()));
  EXPECT_TRUE(fs::is_directory((*second)["cwd"].get<std::string>()));
}

// ---- Room among the sessions ----

TEST_F(OpenSessionTest, AFifthLiveSessionParksTheLongestIdleWhichComesBackOnItsNextPrompt) {
  // The close-object capability lets parking send `session/close` to the agent.
  const ScriptedAgent agent = configure("codex", {{"initialize", http_adapter(kCloseObject)}});
  std::vector<std::string> keys;
  for (int i = 0; i < 4; ++i) keys.push_back(open_key(kCodex));
  with_state([&](AgentPoolState& s) {
    const auto now = std::chrono::steady_clock::now();
    // Ages the sessions 100, 90, 80 and 70 seconds, so keys[0] is the longest idle.
    for (int i = 0; i < 4; ++i) s.sessions.at(keys[i]).last_used = now - std::chrono::seconds(100 - i * 10);
    return 0;
  });
  EXPECT_TRUE(log_lines_starting("[veltrane agent] 4 idle").empty());  // three others at most so far
  // With four idle sessions already live, this open parks keys[0] and logs one line naming it.
  const std::string fifth = open_key(kCodex);
  EXPECT_EQ(log_lines_starting("[veltrane agent] 4 idle"),
            (std::vector<std::string>{
                fmt::format("[veltrane agent] 4 idle sessions live, parking the longest-idle one ({})", keys[0])}));
  const auto closes = received(agent, "session/close");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].dump(), fmt::format(R"({{"sessionId":"{}"}})", keys[0]));
  // Parking zeroes the generation but keeps the record, so holds_session stays true.
  EXPECT_EQ(session(keys[0]).adapter_generation, 0u);
  EXPECT_TRUE(await(holds_session(pool(), keys[0])));
  EXPECT_NE(session(fifth).adapter_generation, 0u);

  // Prompting a parked session reopens it with `session/load` and restores the current adapter's
  // generation.
  auto answer = await(send_prompt(pool(), keys[0], "again"));
  ASSERT_TRUE(answer) << answer.error();
  const auto loads = received(agent, "session/load");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0]["sessionId"], keys[0]);
  EXPECT_EQ(session(keys[0]).adapter_generation, adapter_id(kCodex));
}

TEST_F(OpenSessionTest, ParkingSendsNoCloseUnlessCloseIsAnObject) {
  const ScriptedAgent agent =
      configure("codex", {{"initialize", http_adapter({{"sessionCapabilities", {{"close", true}}}})}});
  std::vector<std::string> keys;
  // The fifth open parks one session, as in the previous test, but with `close` only true no close
  // request is sent.
  for (int i = 0; i < 5; ++i) keys.push_back(open_key(kCodex));
  EXPECT_EQ(log_lines_starting("[veltrane agent] 4 idle").size(), 1u);
  EXPECT_TRUE(received(agent, "session/close").empty());
  const auto parked = with_state([](AgentPoolState& s) {
    return std::ranges::count_if(s.sessions, [](const auto& e) { return e.second.adapter_generation == 0; });
  });
  EXPECT_EQ(parked, 1);
}

TEST_F(OpenSessionTest, SixtyFourIdleSessionsDropTheLongestIdleUnpinnedOne) {
  const ScriptedAgent agent = configure("codex", {{"initialize", http_adapter()}});
  // Parked records: nothing is sent for them, yet they count.
  auto fill = [&](int count, bool lane_held) {
    // Replaces all records with parked ones; they have no live adapter, yet they count toward the
    // limit.
    with_state([&](AgentPoolState& s) {
      s.sessions.clear();
      const auto now = std::chrono::steady_clock::now();
      for (int i = 0; i < count; ++i) {
        AgentSession record;
        record.key = record.session_id = fmt::format("old-{}", i);
        record.agent_key = kCodex;
        record.lane_held = lane_held;
        // The record old-i was last used 1000 - i seconds ago, so old-0 is the oldest idle one.
        record.last_used = now - std::chrono::seconds(1000 - i);
        s.sessions.emplace(record.key, record);
      }
      // The oldest one is busy: it does not count and is never dropped.
      AgentSession busy;
      busy.key = busy.session_id = "busy";
      busy.agent_key = kCodex;
      busy.busy = true;
      // Older than every other record but busy, so it is neither counted nor dropped.
      busy.last_used = now - std::chrono::hours(1);
      s.sessions.emplace(busy.key, busy);
      return 0;
    });
  };
  const std::string line = "[veltrane agent] 64 idle sessions open, dropping the longest-idle one (old-0)";

  // 63 idle records plus the new one stay under the limit: 63 + busy + new gives 65, and nothing
  // is dropped.
  fill(63, false);
  open_key(kCodex);
  EXPECT_TRUE(log_lines_starting("[veltrane agent] 64 idle").empty());
  EXPECT_EQ(session_count(), 65u);

  // 64 records held by a lane are not dropped, so the count grows to 66.
  fill(64, true);
  open_key(kCodex);
  EXPECT_TRUE(log_lines_starting("[veltrane agent] 64 idle").empty());
  EXPECT_EQ(session_count(), 66u);

  // 64 idle unpinned records trigger one drop of old-0, leaving 64 + busy + new - 1 = 65.
  fill(64, false);
  open_key(kCodex);
  EXPECT_EQ(log_lines_starting("[veltrane agent] 64 idle"), std::vector<std::string>{line});
  EXPECT_EQ(session_count(), 65u);
  EXPECT_FALSE(await(holds_session(pool(), "old-0")));
  EXPECT_TRUE(await(holds_session(pool(), "old-1")));
  EXPECT_TRUE(await(holds_session(pool(), "busy")));
}

// ---- The adapter replaced while the agent opened the session ----

TEST_F(OpenSessionTest, AnAdapterReplacedDuringSessionNewLeavesTheSessionParked) {
  // The first `session/new` is answered once the gate file exists.
  const fs::path gate = home_.path() / "answer-now";
  // The `session/new` answers are a list: the first waits for the gate file, and the second is an
  // empty answer.
  const ScriptedAgent agent = configure(
      "codex", {{"initialize", http_adapter()},
                {"session/new", test::Json::array({{{"until_file", gate.string()}}, test::Json::object()})}});
  // Starts the adapter up front so its generation can be compared with the replacement's.
  ASSERT_TRUE(await(ensure_adapter_locked(pool(), kCodex)));
  const std::uint64_t first = adapter_id(kCodex);
  std::optional<AgentAdapter> replaced;

  // Spawned rather than awaited, so the replacement can run while the open waits for its answer.
  auto opening = asio::co_spawn(io_, open_session(pool(), request(kCodex)), asio::use_future);
  // `session/new` is on its way, so the opener has let the lock go; the adapter is replaced
  // before the agent answers. The old process keeps running to answer.
  ASSERT_TRUE(eventually([&] { return !received(agent, "session/new").empty(); }));
  // Under the pool lock, takes the old adapter out of the map into `replaced` so its process keeps
  // running, starts a new adapter for the key, and only then lets the old agent answer.
  await([](std::shared_ptr<AgentPool> pool, std::optional<AgentAdapter>& out,
           fs::path gate) -> asio::awaitable<void> {
    auto guard = co_await pool->lock.async_lock();
    auto node = pool->state.adapters.extract(kCodex);
    out.emplace(std::move(node.mapped()));
    std::optional<std::string> none;
    auto started = co_await ensure_adapter(std::move(none), *pool, guard, kCodex);
    if (!started) throw std::runtime_error(started.error());
    std::ofstream(gate) << "go";
  }(pool(), replaced, gate));
  ASSERT_EQ(opening.wait_for(60s), std::future_status::ready);
  auto opened = opening.get();
  ASSERT_TRUE(opened) << opened.error();
  const std::string key = (*opened)["session_id"].get<std::string>();
  EXPECT_GT(adapter_id(kCodex), first);
  // The answer came from a replaced adapter, so the record is stored parked instead of live.
  EXPECT_EQ(session(key).adapter_generation, 0u);
  EXPECT_EQ(failure(await(resolve_live_session(pool(), key))), "agent is not running");

  // The next prompt reopens the session on the running process.
  ASSERT_TRUE(await(send_prompt(pool(), key, "hi")));
  EXPECT_EQ(received(agent, "session/load").size(), 1u);
  EXPECT_EQ(session(key).adapter_generation, adapter_id(kCodex));
  // Waits for the old process to exit so it does not outlive the test.
  await(wait_adapter_exit(std::move(*replaced)));
}

// ---- Live sessions for steer, cancel and answers ----

TEST_F(OpenSessionTest, ResolveLiveSessionOnlyWhereTheSessionIsOpen) {
  const ScriptedAgent agent = configure("codex", {{"initialize", http_adapter()}});
  const std::string live = open_key(kCodex);
  const std::string parked = open_key(kCodex);
  // Parks the second session so both a live and a parked case can be checked.
  park(parked);

  EXPECT_EQ(failure(await(resolve_live_session(pool(), "nobody"))), "unknown agent session");
  auto found = await(resolve_live_session(pool(), live));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->second, live);
  // The first member is the runtime of the adapter that currently holds the session.
  EXPECT_EQ(found->first, with_state([](AgentPoolState& s) { return find_adapter(s.adapters, kCodex)->runtime; }));
  // What steering does with it: the request goes to that adapter under the session's id.
  Json steering = {{"sessionId", found->second}, {"prompt", Json::array({{{"type", "text"}, {"text", "also"}}})}};
  auto steered = await(send_agent_request(found->first, "_session/steering", steering, 10s));
  ASSERT_TRUE(steered) << steered.error();
  EXPECT_EQ(received(agent, "_session/steering").at(0).dump(), steering.dump());
  EXPECT_EQ(failure(await(resolve_live_session(pool(), parked))), "agent is not running");

  // The adapter stops: the session is still held but not live.
  const pid_t pid = test::fake_agent_journal_entry(agent, "start")["pid"].get<pid_t>();
  found->first.reset();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Waits until the pool sees the runtime as dead before checking resolution.
  ASSERT_TRUE(eventually([&] {
    return with_state([](AgentPoolState& s) { return !is_runtime_alive(*find_adapter(s.adapters, kCodex)->runtime); });
  }));
  EXPECT_EQ(failure(await(resolve_live_session(pool(), live))), "agent is not running");
  EXPECT_TRUE(await(holds_session(pool(), live)));

  // A new process runs for the key, but the session was never opened there.
  ASSERT_TRUE(await(ensure_adapter_locked(pool(), kCodex)));
  EXPECT_EQ(failure(await(resolve_live_session(pool(), live))), "agent is not running");
  ASSERT_TRUE(ensure(live));
  auto back = await(resolve_live_session(pool(), live));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->second, live);
}

// ---- Modes ----

TEST_F(OpenSessionTest, SetModeOnRegistryModesOnlyRecordsIt) {
  const ScriptedAgent agent = configure("codex", {});
  // Opened with false as the last argument: a mode change is then only recorded on the session,
  // and no `session/set_mode` is sent.
  const std::string with_modes = open(kCodex, {{"currentModeId", "ask"}, {"availableModes", test::Json::array()}}, false);
  const std::string without = open(kCodex, nullptr, false);
  auto answer = await(set_session_mode(pool(), with_modes, "auto"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), "{}");
  EXPECT_EQ(session(with_modes).modes.dump(), R"({"currentModeId":"auto","availableModes":[]})");
  answer = await(set_session_mode(pool(), without, "auto"));
  ASSERT_TRUE(answer);
  // A session without modes stays without them; the call still succeeds.
  EXPECT_TRUE(session(without).modes.is_null());
  EXPECT_TRUE(received(agent, "session/set_mode").empty());
  EXPECT_EQ(failure(await(set_session_mode(pool(), "nobody", "auto"))), "unknown agent session - open the chat again");
}

TEST_F(OpenSessionTest, SetModeRecordsOnlyWhatTheAgentAccepted) {
  // The `session/set_mode` answers in order: accept, refuse, accept.
  const ScriptedAgent agent = configure(
      "codex", {{"session/set_mode",
                 test::Json::array({{{"result", test::Json::object()}},
                                    {{"error", {{"code", -32602}, {"message", "no such mode"}}}},
                                    {{"result", test::Json::object()}}})}});
  const std::string key = open(kCodex, {{"currentModeId", "ask"}, {"availableModes", test::Json::array()}}, true);
  auto accepted = await(set_session_mode(pool(), key, "auto"));
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(current_mode_id_of(session(key).modes), "auto");
  // A refused mode leaves the recorded mode as it was.
  EXPECT_EQ(failure(await(set_session_mode(pool(), key, "yolo"))), "agent error -32602: no such mode");
  EXPECT_EQ(current_mode_id_of(session(key).modes), "auto");
  ASSERT_TRUE(await(set_session_mode(pool(), key, "auto")));  // already current: sent all the same
  const auto sent = received(agent, "session/set_mode");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].dump(), fmt::format(R"({{"sessionId":"{}","modeId":"auto"}})", key));
  EXPECT_EQ(sent[2].dump(), sent[0].dump());

  // A parked session is reopened first.
  park(key);
  // The parked session is loaded once, and then the mode is set on it.
  ASSERT_TRUE(await(set_session_mode(pool(), key, "ask")));
  EXPECT_EQ(received(agent, "session/load").size(), 1u);
  EXPECT_EQ(current_mode_id_of(session(key).modes), "ask");
}

TEST_F(OpenSessionTest, RefusedRestoreLogsOnceAndReportsTheAgentsMode) {
  const test::Json agent_modes = {{"currentModeId", "default"}, {"availableModes", test::Json::array()}};
  // The first load reports the agent's mode as "default" and the second names none; every set_mode
  // is refused.
  const ScriptedAgent agent = configure(
      "codex", {{"session/load", test::Json::array({{{"result", {{"modes", agent_modes}}}}, {{"result", test::Json::object()}}})},
                {"session/set_mode", {{"error", {{"code", -32602}, {"message", "no plan here"}}}}}});
  const std::string key = open(kCodex, {{"currentModeId", "plan"}, {"availableModes", test::Json::array()}}, true);
  // Drains earlier updates so only those from the restore are counted.
  update_events();

  park(key);
  // Reopening tries to restore "plan": on refusal it logs one line, records the agent's "default",
  // and sends one current_mode_update.
  ASSERT_TRUE(ensure(key));
  const std::string refused =
      fmt::format("[veltrane agent] could not put session {} back in plan mode: agent error -32602: no plan here", key);
  EXPECT_EQ(log_lines_starting("[veltrane agent] could not put"), std::vector<std::string>{refused});
  EXPECT_EQ(current_mode_id_of(session(key).modes), "default");
  std::vector<Json> updates = update_events();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].dump(),
            fmt::format(R"({{"sessionId":"{}","update":{{"sessionUpdate":"current_mode_update","currentModeId":"default"}}}})", key));
  // Sent as the adapter's own, so that it goes among that adapter's updates in their order.
  EXPECT_EQ(update_serials_, std::vector<std::uint64_t>{adapter_id(kCodex)});

  // The second load names no mode: the record keeps "default", which is tried again; only the
  // line is written.
  with_state([&](AgentPoolState& s) {
    set_current_mode_id(s.sessions.at(key).modes, "plan");
    return 0;
  });
  park(key);
  ASSERT_TRUE(ensure(key));
  // The second refusal adds one more log line but no update event.
  EXPECT_EQ(log_lines_starting("[veltrane agent] could not put").size(), 2u);
  EXPECT_TRUE(update_events().empty());
}

TEST_F(OpenSessionTest, AcceptedRestoreLeavesTheRememberedModeRecorded) {
  const test::Json agent_modes = {{"currentModeId", "default"}, {"availableModes", test::Json::array()}};
  // No set_mode answer is scripted, and the test expects the restore to be accepted.
  const ScriptedAgent agent = configure("codex", {{"session/load", {{"result", {{"modes", agent_modes}}}}}});
  const std::string key = open(kCodex, {{"currentModeId", "plan"}, {"availableModes", test::Json::array()}}, true);
  park(key);
  ASSERT_TRUE(ensure(key));
  EXPECT_EQ(received(agent, "session/set_mode").size(), 1u);
  // After an accepted restore the record keeps "plan" rather than the "default" reported by the
  // load.
  EXPECT_EQ(session(key).modes.dump(), R"({"currentModeId":"plan","availableModes":[]})");
  EXPECT_TRUE(log_lines_starting("[veltrane agent] could not put").empty());
}

}  // namespace
}  // namespace veltrane::host
