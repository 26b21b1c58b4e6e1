/*
 * Tests prompting through the agent pool and several features built around it. These are the
 * Claude adapter update that follows a "Claude Code too old" error, the probe that asks an agent
 * brand for its models, and the status and inventory documents. PromptTest builds on
 * PoolSessionsTest, whose helpers (configure, open, received, session, with_state and others) are
 * used here only through their calls. It adds helpers that place fake adapter launchers and an npm
 * script in the search folder. Each of those helpers calls search_.forget() so the next lookup
 * finds the new program. Scripted agents answer each method as their scenario JSON says, and
 * received reads back what they were sent.
 */
#include "agent-host/src/agent/prompt.hpp"

#include <sys/stat.h>

#include "agent-host/src/agent/node_rt.hpp"
#include "agent-host/src/agent/status.hpp"
#include "agent-host/src/tools/checks.hpp"
#include "agent-host/src/tools/inventory.hpp"
#include "base/async/task.hpp"
#include "base/files.hpp"
#include "tests/agent-host/agent/pool_fixture.hpp"
#include "tests/support/fake_host_interface.hpp"

namespace veltrane::host {
namespace {

// The three strings are brand, model and effort, the same fields the status document reports.
const AgentKey kClaude{"claude", "fable", ""};
// The prompt error text that sets off the adapter update. The expected messages below are all
// built from it.
constexpr std::string_view kVersionFailure =
    "Claude Code 2.0.1 does not support this model - version 2.1.0 or newer is required";

test::Json version_failure() {
  // A JSON-RPC error reply (code -32603, internal error) that the scripted agent sends instead of
  // a result.
  return {{"error", {{"code", -32603}, {"message", std::string(kVersionFailure)}}}};
}

void write_script(const fs::path& path, const std::string& body) {
  // The 0755 mode makes the script runnable by the program lookup.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

// A prompt whose outcome nobody reads, as a task that can be abandoned.
asio::awaitable<void> prompt_and_drop(std::shared_ptr<AgentPool> pool, std::string key) {
  // An empty requested key leaves the session on the key it already has.
  std::optional<AgentKey> none;
  std::string text = "hi";
  auto ignored = co_await prompt_session(pool, none, key, text);
  (void)ignored;
}

class PromptTest : public PoolSessionsTest {
 protected:
  // The Claude adapter on the search path (`claude-agent-acp`), and what npx would start.
  ScriptedAgent on_path(const std::string& name, test::Json scenario) {
    scenario["env_journal"] = {"PATH"};
    ScriptedAgent agent = test::make_fake_agent(scenario);
    test::write_fake_agent_launcher(agent, search_.bin(), name);
    // Drops cached lookups so the launcher just written is found.
    search_.forget();
    return agent;
  }
  void npm(const std::string& body) {
    write_script(search_.bin() / "npm", body);
    search_.forget();
  }
  bool busy(const std::string& key) { return session(key).busy; }
  // The text is always "hello". With no requested key, the session keeps its current agent key.
  std::expected<Json, std::string> prompt(const std::string& key, std::optional<AgentKey> requested = std::nullopt) {
    return await(prompt_session(pool(), std::move(requested), key, "hello"));
  }
};

TEST_F(PromptTest, VersionFailureUpdatesPinsRestartsThroughNpxAndRetries) {
  // The adapter on the path fails every prompt with the version error. The npx launcher answers
  // normally, and npm reports 0.110.0 in JSON quotes.
  const ScriptedAgent old_adapter = on_path("claude-agent-acp", {{"session/prompt", version_failure()}});
  const ScriptedAgent npx = on_path("npx", {});
  npm(R"(printf '"0.110.0"\n')");
  const std::string key = open(kClaude);

  auto result = prompt(key);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->dump(), R"({"stopReason":"end_turn"})");
  // The updated adapter is started through npx with -y and the exact version npm reported.
  EXPECT_EQ(test::fake_agent_journal_entry(npx, "start")["args"].dump(),
            R"(["-y","@agentclientprotocol/claude-agent-acp@0.110.0"])");
  auto pins = base::read_whole_file(home_.path() / "adapter-pins.json");
  ASSERT_TRUE(pins);
  EXPECT_EQ(base::parse_json(*pins)->dump(), R"({"claude":"0.110.0"})");
  // The log names both versions, 0.109.0 before and 0.110.0 after.
  EXPECT_EQ(log_lines_starting("[veltrane agent] Claude adapter moved"),
            (std::vector<std::string>{
                "[veltrane agent] Claude adapter moved 0.109.0 -> 0.110.0 (model needs a newer Claude Code)"}));
  // The session was reopened on the new process (load keeps its id) and prompted there.
  EXPECT_EQ(received(npx, "session/load").size(), 1u);
  EXPECT_EQ(received(npx, "session/prompt").size(), 1u);
  EXPECT_EQ(received(npx, "session/prompt")[0].dump(),
            fmt::format(R"({{"sessionId":"{}","prompt":[{{"type":"text","text":"hello"}}]}})", key));
  EXPECT_FALSE(busy(key));
}

TEST_F(PromptTest, EveryUpdateFailureIsWrapped) {
  const ScriptedAgent adapter = on_path("claude-agent-acp", {{"session/prompt", version_failure()}});
  // 500ms for the npm query lets the `sleep 30` row below fail quickly.
  options_.timings.npm_view = 500ms;
  const std::string key = open(kClaude);
  // Every failed update keeps the original agent error text in front and adds one sentence with
  // the reason.
  const std::string first = fmt::format("agent error -32603: {}", kVersionFailure);
  const struct {
    const char* npm;  // script body; null: no npm at all
    std::string reason;
  } cases[] = {
      {nullptr, "npm is not installed"},
      {"exit 1", "the npm registry could not be reached"},
      {"exec /bin/sleep 30", "the npm registry did not answer in time"},
      {"true", "npm returned an unexpected version ``"},
      {R"(printf '"1.0.0;rm -rf x"\n')", "npm returned an unexpected version `1.0.0;rm -rf x`"},
      {R"(printf 'latest\n')", "npm returned an unexpected version `latest`"},
      {R"(printf '"0.109.0"\n')", "no newer adapter is published yet (latest is 0.109.0)"},
  };
  // The npm script of each row stays on the path for the next one. The null row, which writes no
  // npm at all, therefore only works while it comes first.
  for (const auto& c : cases) {
    if (c.npm) npm(c.npm);
    auto result = prompt(key);
    // Versions are rejected when empty, when they hold anything but digits and dots, or when they
    // are not newer than the current 0.109.0.
    ASSERT_FALSE(result) << c.reason;
    EXPECT_EQ(result.error(), fmt::format("{} Veltrane could not update the local agent adapter: {}.", first, c.reason));
    EXPECT_FALSE(busy(key));
  }
  // No failed update writes the pins file.
  EXPECT_FALSE(fs::exists(home_.path() / "adapter-pins.json"));

  auto paths = pool()->adapter_paths.get();
  // With an adapter path set in Settings, the update reports that override as the reason, even
  // though npm is still on the path.
  paths.claude_acp = "/configured/claude-agent-acp";
  pool()->adapter_paths.set(paths);
  auto configured = prompt(key);
  ASSERT_FALSE(configured);
  EXPECT_EQ(configured.error(),
            fmt::format("{} Veltrane could not update the local agent adapter: the adapter path set in Settings is too "
                        "old for this model - update that install or clear the override.",
                        first));
}

TEST_F(PromptTest, StillTooOldAfterTheUpdate) {
  const ScriptedAgent old_adapter = on_path("claude-agent-acp", {{"session/prompt", version_failure()}});
  // The npx adapter also fails with the version error. The reply then says the newest adapter
  // still cannot run the model and keeps the original error in front.
  const ScriptedAgent npx = on_path("npx", {{"session/prompt", version_failure()}});
  npm(R"(printf '0.111.0\n')");
  const std::string key = open(kClaude);
  auto result = prompt(key);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            fmt::format("agent error -32603: {} Veltrane updated the local agent adapter to the newest version and it "
                        "still cannot run this model.",
                        kVersionFailure));
  // One prompt went to the old adapter and one to the npx one. After that the error is returned.
  EXPECT_EQ(received(npx, "session/prompt").size(), 1u);  // no third attempt
}

TEST_F(PromptTest, OtherBrandsAndOtherFailuresPassUnchanged) {
  // Codex gets the same version error, but it is returned unchanged and nothing is updated. npm
  // offers a newer version, so the missing pins file is not down to npm.
  const ScriptedAgent codex = configure("codex", {{"session/prompt", version_failure()}});
  npm(R"(printf '"0.110.0"\n')");
  const std::string key = open(kCodex);
  auto result = prompt(key);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), fmt::format("agent error -32603: {}", kVersionFailure));
  EXPECT_FALSE(fs::exists(home_.path() / "adapter-pins.json"));
}

TEST_F(PromptTest, RequestedKeyParksAndMovesTheSession) {
  const ScriptedAgent codex = configure(
      "codex", {{"initialize", initialize_with({{"loadSession", true}, {"sessionCapabilities", {{"close", test::Json::object()}}}})}});
  const std::string key = open(kCodex);
  ASSERT_TRUE(prompt(key, kCodex));
  EXPECT_TRUE(received(codex, "session/close").empty());  // same key: no park

  // Only the effort differs. The old session is closed once, the session takes the new key, and an
  // adapter for that key is now running.
  auto moved = prompt(key, AgentKey{"codex", "", "high"});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(received(codex, "session/close").size(), 1u);
  EXPECT_EQ(session(key).agent_key, (AgentKey{"codex", "", "high"}));
  EXPECT_NE(adapter_id(AgentKey{"codex", "", "high"}), 0u);

  // Brand names are matched case-sensitively. "Claude" is refused and the session keeps its key.
  auto refused = prompt(key, AgentKey{"Claude", "", ""});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unsupported agent brand `Claude`");
  EXPECT_EQ(session(key).agent_key, (AgentKey{"codex", "", "high"}));
}

TEST_F(PromptTest, AbandonedPromptClearsBusy) {
  // This adapter never answers session/prompt, so the prompt stays in flight until the task is
  // aborted.
  const ScriptedAgent codex = configure("codex", {{"session/prompt", {{"never", true}}}});
  const std::string key = open(kCodex);
  // The prompt runs as a separate task, which leaves the test free to abort it while it waits for
  // the agent.
  auto handle = base::async::spawn_task(io_.get_executor(), prompt_and_drop(pool(), key));
  ASSERT_TRUE(eventually([&] { return received(codex, "session/prompt").size() == 1; }));
  EXPECT_TRUE(busy(key));
  // Aborting the waiting task is enough for busy to be cleared, with no reply from the agent.
  handle.abort();
  EXPECT_TRUE(eventually([&] { return !busy(key); }));
}

TEST_F(PromptTest, AfterAPromptAtMostFourIdleSessionsStayLive) {
  const ScriptedAgent codex = configure("codex", {});
  // Of the five sessions from open_aged, prompting keys[4] leaves only keys[0] with
  // adapter_generation 0, while the other four keep a nonzero one.
  const std::vector<std::string> keys = open_aged(5);
  ASSERT_TRUE(prompt(keys[4]));
  EXPECT_EQ(session(keys[0]).adapter_generation, 0u);
  for (int i = 1; i < 5; ++i) EXPECT_NE(session(keys[i]).adapter_generation, 0u);
}

// ---- Model probe ----

TEST_F(PromptTest, ProbeStartsAndStopsItsOwnAdapter) {
  // The probe's session/new carries only cwd and an empty mcpServers. The cwd is a fresh folder
  // under agent-sessions named with a "codex-" prefix. The models come from the session/new
  // result, and the probe closes session "probe" and deletes that folder. An adapter started for
  // the probe is stopped again (id 0).
  const ScriptedAgent codex = configure(
      "codex", {{"initialize", initialize_with({{"sessionCapabilities", {{"close", test::Json::object()}}}})},
                {"session/new", {{"result", {{"sessionId", "probe"}, {"models", {{"currentModelId", "m"}}}}}}}});
  auto models = await(probe_agent_models(pool(), "codex"));
  ASSERT_TRUE(models) << models.error();
  EXPECT_EQ(models->dump(), R"({"currentModelId":"m"})");
  const auto opened = received(codex, "session/new");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].size(), 2u);
  EXPECT_TRUE(opened[0]["cwd"].get<std::string>().starts_with((home_.path() / "agent-sessions" / "codex-").string()));
  EXPECT_EQ(opened[0]["mcpServers"].dump(), "[]");
  EXPECT_EQ(received(codex, "session/close")[0].dump(), R"({"sessionId":"probe"})");
  EXPECT_FALSE(fs::exists(opened[0]["cwd"].get<std::string>()));
  EXPECT_EQ(adapter_id(kCodex), 0u);

  // A resident adapter is reused and kept.
  open(kCodex);
  ASSERT_TRUE(await(probe_agent_models(pool(), "codex")));
  EXPECT_NE(adapter_id(kCodex), 0u);
}

TEST_F(PromptTest, ProbeKeepsAnAdapterSomeoneNeeds) {
  // session/new is delayed 1.5s and its reply carries no models, so the probe reports null.
  const ScriptedAgent codex = configure(
      "codex", {{"session/new", {{"delay_ms", 1500}}}});
  // A parked session of the key keeps the probe's adapter resident.
  const std::string key = open(kCodex);
  // The session is parked and the adapters map is emptied, so the probe must start its own
  // adapter. The parked session of the same key then keeps that adapter running.
  park(key);
  with_state([](AgentPoolState& s) {
    s.adapters.clear();
    return 0;
  });
  auto models = await(probe_agent_models(pool(), "codex"));
  ASSERT_TRUE(models) << models.error();
  EXPECT_TRUE(models->is_null());
  EXPECT_NE(adapter_id(kCodex), 0u);

  // Used while the probe waited: kept too.
  await(close_session(pool(), key));
  with_state([](AgentPoolState& s) {
    s.adapters.clear();
    return 0;
  });
  auto probe = asio::co_spawn(io_, probe_agent_models(pool(), "codex"), asio::use_future);
  // Once the probe's adapter exists, ensure_adapter_locked claims it while the probe still waits
  // on the delayed session/new. The probe then leaves it running.
  ASSERT_TRUE(eventually([&] { return adapter_id(kCodex) != 0; }));
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(await(ensure_adapter_locked(pool(), kCodex)));
  ASSERT_EQ(probe.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(probe.get());
  EXPECT_NE(adapter_id(kCodex), 0u);

  // The brand check is case-sensitive here too.
  EXPECT_EQ(await(probe_agent_models(pool(), "Claude")).error(), "unsupported agent brand `Claude`");
}

// ---- Status document ----

TEST_F(PromptTest, StatusFreshBusyAndWithoutAdapters) {
  // The document the pool holds before any fresh build.
  const char* initial =
      R"({"brand":"claude","running":false,"sessions":[],"config":{"model":"","effort":""},"capacity":{"running":0}})";
  // Busy before any fresh build: the initial document, marked busy.
  auto busy_doc = await([](std::shared_ptr<AgentPool> pool) -> asio::awaitable<Json> {
    auto guard = co_await pool->lock.async_lock();
    co_return build_agent_status(*pool);
  }(pool()));
  EXPECT_EQ(busy_doc.dump(), std::string(initial).substr(0, std::string(initial).size() - 1) + R"(,"busy":true})");

  // Built without the lock, the document adds runtimes, mcp_server and the pending permission and
  // elicitation lists.
  EXPECT_EQ(build_agent_status(*pool()).dump(),
            R"({"brand":"claude","running":false,"sessions":[],"runtimes":[],"mcp_server":"veltrane-session",)"
            R"("config":{"model":"","effort":""},"capacity":{"running":0},"pending_permissions":[],"pending_elicitations":[]})");

  const ScriptedAgent codex = configure(
      "codex", {{"initialize", {{"result", {{"protocolVersion", 1}, {"agentInfo", {{"name", "fake"}}}, {"agentCapabilities", test::Json::object()}}}}},
                {"stderr", {{{"line", "token vt_abc1 here"}}}}});
  const std::string key = open(kCodex);
  with_state([&](AgentPoolState& s) {
    s.sessions.at(key).busy = true;
    // "Codex" with a capital letter is not a brand, so the top-level brand falls back to "claude".
    // Model and effort are still reported from this key.
    s.current_key = AgentKey{"Codex", "m", "e"};  // not a brand: reported as claude
    return 0;
  });
  // Waits until the stderr line has reached the adapter's record, so the fresh build below
  // includes it.
  ASSERT_TRUE(eventually([&] {
    return with_state([](AgentPoolState& s) { return find_adapter(s.adapters, kCodex)->last_stderr->get().size() == 1; });
  }));
  const std::string fresh = build_agent_status(*pool()).dump();
  EXPECT_EQ(fresh,
            fmt::format(R"({{"brand":"claude","running":true,"sessions":[{{"id":"{0}","cwd":"{1}","modes":null,"models":null,)"
                        R"("brand":"codex","model":"","effort":"","busy":true,"lane":false}}],)"
                        R"("runtimes":[{{"brand":"codex","model":"","effort":"","sessions":1,"running":1,"agent_info":{{"name":"fake"}}}}],)"
                        R"("mcp_server":"veltrane-session","config":{{"model":"m","effort":"e"}},"capacity":{{"running":1}},)"
                        R"("agent_info":{{"name":"fake"}},"auth_methods":null,"capabilities":{{}},"last_stderr":["token vt_[redacted] here"],)"
                        R"("pending_permissions":[],"pending_elicitations":[]}})",
                        key, home_.path().string()));
  // While the lock is held: the stored document plus busy.
  auto held = await([](std::shared_ptr<AgentPool> pool) -> asio::awaitable<Json> {
    auto guard = co_await pool->lock.async_lock();
    co_return build_agent_status(*pool);
  }(pool()));
  // Under the lock, the result is the last fresh document plus busy, not a rebuild.
  EXPECT_EQ(held.dump(), fresh.substr(0, fresh.size() - 1) + R"(,"busy":true})");

  // A stopped adapter is removed by the next fresh build.
  const pid_t pid = test::fake_agent_journal_entry(codex, "start")["pid"].get<pid_t>();
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] {
    return with_state([](AgentPoolState& s) { return !is_runtime_alive(*find_adapter(s.adapters, kCodex)->runtime); });
  }));
  const Json after = build_agent_status(*pool());
  EXPECT_EQ(after["running"], false);
  EXPECT_FALSE(after.contains("agent_info"));
  EXPECT_EQ(adapter_id(kCodex), 0u);
}

TEST_F(PromptTest, StatusSortsRuntimesAndFallsBackToTheFirstAdapter) {
  const ScriptedAgent codex = configure(
      "codex", {{"initialize", {{"result", {{"protocolVersion", 1}, {"agentInfo", {{"name", "codex"}}}}}}}});
  const ScriptedAgent claude = configure(
      "claude", {{"initialize", {{"result", {{"protocolVersion", 1}, {"agentInfo", {{"name", "claude"}}}}}}}});
  open(kCodex);
  open(AgentKey{"claude", "fable", ""});
  with_state([](AgentPoolState& s) {
    // "grok" is a known brand, so it is reported as the brand, unlike "Codex" above.
    s.current_key = AgentKey{"grok", "", ""};
    return 0;
  });
  const Json status = build_agent_status(*pool());
  EXPECT_EQ(status["brand"], "grok");
  // The runtimes list claude before codex, although codex was opened first.
  ASSERT_EQ(status["runtimes"].size(), 2u);
  EXPECT_EQ(status["runtimes"][0]["brand"], "claude");
  EXPECT_EQ(status["runtimes"][1]["brand"], "codex");
  // agent_info comes from the first adapter in the pool's adapters map order.
  const std::string first = with_state([](AgentPoolState& s) { return s.adapters.begin()->first.brand; });
  EXPECT_EQ(status["agent_info"]["name"], first);
}

// ---- Inventory ----

TEST_F(PromptTest, InventoryDocuments) {
  test::FakeHostInterface host;
  // The task limit of 3 shows up as capacity.limit. Codex is the only linked brand. Keep awake is
  // set but not held, so away.holding is false.
  host.settings.task_limit = 3;
  host.settings.linked.codex = true;
  host.settings.keep_awake = true;
  host.kept_awake = false;
  ::setenv("USERPROFILE", (home_.path() / "profile").c_str(), 1);
  // Each call builds the inventory with a different set of runtime traits, passing true as the
  // third argument.
  auto inventory = [&](const platform::RuntimeTraits& traits) {
    return await(build_agent_inventory(host, pool(), true, traits)).dump();
  };
  const std::string status_part =
      R"({"brand":"claude","running":false,"sessions":[],"runtimes":[],"mcp_server":"veltrane-session",)"
      R"("config":{"model":"","effort":""},"capacity":{"running":0,"limit":3},"pending_permissions":[],"pending_elicitations":[],)";
  // `agy_download`: the server is offered for download; `agy_release`: one is published for the
  // computer (without it, and without a workspace key, the key check cannot tell).
  auto tail = [](bool claude, bool codex, bool agy_download, bool agy_release, const std::string& claude_runtime,
                 const std::string& codex_runtime) {
    const std::string a = agy_download ? "true" : "false";
    // A published Antigravity release makes the sign-in state signed_out. Without one it is
    // unknown.
    const SignInState key_state = agy_release ? SignInState::signed_out : SignInState::unknown;
    return fmt::format(
        R"("brands":{{"claude":{0},"codex":{5},"cursor":false,"grok":false,"antigravity":{1}}},)"
        R"("installers":{{"antigravity":false}},)"
        R"("clis":{{"claude":false,"codex":false,"cursor":false,"grok":false,"antigravity":{1}}},)"
        R"("vendor_auth":{{"claude":null,"codex":null,"antigravity":{6},"cursor":null,"grok":null}},)"
        R"("linked":{{"claude":false,"codex":true,"antigravity":false,"cursor":false,"grok":false}},)"
        R"("accounts":{{"claude":null,"codex":null,"antigravity":null,"cursor":null,"grok":null}},)"
        R"("requirements":{{"claude":[{{"key":"cli","ok":false,"code":"not_found"}},{{"key":"auth","ok":null,"code":"unknown"}},{2},{{"key":"skill","ok":false,"code":"missing"}}],)"
        R"("codex":[{{"key":"cli","ok":false,"code":"not_found"}},{{"key":"auth","ok":null,"code":"unknown"}},{3},{{"key":"skill","ok":false,"code":"missing"}}],)"
        R"("antigravity":{4},)"
        R"("cursor":[{{"key":"cli","ok":false,"code":"not_found"}},{{"key":"auth","ok":null,"code":"unknown"}}],)"
        R"("grok":[{{"key":"cli","ok":false,"code":"not_found"}},{{"key":"auth","ok":null,"code":"unknown"}}]}},)"
        R"("away":{{"autostart":false,"keeps_running":true,"keep_awake":true,"holding":false}}}})",
        claude, a, claude_runtime, codex_runtime, describe_tool_runtime(agy_download, false, key_state).dump(),
        codex, sign_in_json(key_state).dump());
  };
  // A runtime row that offers Node.js as a download of `mb` megabytes.
  auto download = [](int mb) { return fmt::format(R"({{"key":"runtime","ok":true,"code":"will_download","size_mb":{}}})", mb); };
  const std::string missing = R"({"key":"runtime","ok":false,"code":"node_missing"})";

  // Neither npm nor npx: Node.js comes with the adapter. The Antigravity server is offered only
  // with a digest to check it against.
  EXPECT_EQ(inventory(platform::kWindowsRuntimeTraits),
            status_part + tail(true, true, false, true, download(280), download(154)));
  platform::RuntimeTraits pinned = platform::kWindowsRuntimeTraits;
  pinned.agy_sha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // Adding an Antigravity digest makes the Antigravity server offered for download.
  EXPECT_EQ(inventory(pinned), status_part + tail(true, true, true, true, download(280), download(154)));
  // No Node.js build for this computer either.
  const platform::RuntimeTraits none{};
  // Empty traits offer nothing, and both Node brands report node_missing.
  EXPECT_EQ(inventory(none), status_part + tail(false, false, false, false, missing, missing));
  // npm present.
  write_script(search_.bin() / "npm", "exit 0");
  search_.forget();
  // With npm on the path both downloads shrink by the same amount: 280 - 244 = 36 and 154 - 118 =
  // 36 MB.
  EXPECT_EQ(inventory(pinned), status_part + tail(true, true, true, true, download(244), download(118)));
  // Claude's adapter installed: installed whatever the runtime.
  const fs::path installed = adapter_install_dir(home_.path(), "claude", "@agentclientprotocol/claude-agent-acp@0.109.0");
  fs::create_directories(installed / "node_modules" / ".bin");
  write_script(installed / "node_modules" / ".bin" / "claude-agent-acp", "exit 0");
  std::ofstream(installed / ".installed") << "x";
  fs::remove(search_.bin() / "npm");
  search_.forget();
  EXPECT_EQ(inventory(none),
            status_part + tail(true, false, false, false, R"({"key":"runtime","ok":true,"code":"installed"})", missing));
  ::unsetenv("USERPROFILE");
}

// Over this computer's own traits: whatever the inventory offers to download (nothing installed,
// no npm, nothing configured), this build can check once downloaded.
TEST_F(PromptTest, TheInventoryOffersOnlyDownloadsThisBuildCanCheck) {
  test::FakeHostInterface host;
  // Each check runs against the runtime traits of the computer running the tests.
  const platform::RuntimeTraits& here = platform::kHostRuntimeTraits;
  const Json inventory = await(build_agent_inventory(host, pool(), true, here));
  // Node.js can be checked only with a digest or a checksums file, and only as a zip or tar.xz
  // archive. The Antigravity server can be checked only with a digest.
  const bool node_checkable = (!here.node_sha256.empty() || !kNodeChecksumsFile.empty()) &&
                              (here.node_archive_kind == "zip" || here.node_archive_kind == "tar.xz");
  const struct {
    const char* download;
    bool offered;
    bool checkable;
  } rows[] = {
      {"Node.js for Claude Code", inventory["brands"]["claude"] == true, node_checkable},
      {"Node.js for Codex", inventory["brands"]["codex"] == true, node_checkable},
      {"the Antigravity server", inventory["brands"]["antigravity"] == true, !here.agy_sha256.empty()},
      {"the Antigravity server (its program)", inventory["clis"]["antigravity"] == true, !here.agy_sha256.empty()},
  };
  // A row that is not offered passes whatever its checkability.
  for (const auto& row : rows) {
    if (row.offered) {
      EXPECT_TRUE(row.checkable) << row.download << " is offered but could not be checked";
    }
  }
  EXPECT_EQ(inventory["installers"]["antigravity"], false);
}

}  // namespace
}  // namespace veltrane::host
