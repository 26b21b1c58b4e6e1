#include "agent-host/src/host/presence_task.hpp"

#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>

#include "agent-host/src/host/state.hpp"
#include "agent-host/src/pb/records.hpp"
#include "agent-host/src/tools/checks.hpp"
#include "base/time_format.hpp"
#include "tests/agent-host/agent/pool_fixture.hpp"
#include "tests/agent-host/pb/pb_testing.hpp"
#include "tests/support/fake_host_interface.hpp"
#include "tests/support/pocketbase.hpp"

namespace veltrane::host {
namespace {

// The backend's presence store, counting its calls; a read can be made to fail once.
class CountingPresenceStore final : public PresenceStore {
 public:
  explicit CountingPresenceStore(std::shared_ptr<PresenceStore> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<std::expected<PresenceRecord, PbError>> read_presence() override {
    ++reads;
    if (fail_next_read.exchange(false)) co_return std::unexpected(PbError{.status = 500, .message = "refused"});
    co_return co_await inner_->read_presence();
  }
  boost::asio::awaitable<std::expected<void, PbError>> write_presence(std::string id, base::Json presence) override {
    ++writes;
    co_return co_await inner_->write_presence(std::move(id), std::move(presence));
  }
  std::atomic<int> reads{0};
  std::atomic<int> writes{0};
  std::atomic<bool> fail_next_read{false};

 private:
  std::shared_ptr<PresenceStore> inner_;
};

// The presence task's passes over a pool in a temporary folder (no tool installed), a backend
// user with a preferences record on the PocketBase test backend and a clock the test moves.
class PresenceTaskTest : public PoolSessionsTest {
 protected:
  static void SetUpTestSuite() { pb_ = new test::PocketBase(); }
  static void TearDownTestSuite() {
    delete pb_;
    pb_ = nullptr;
  }

  PresenceTaskTest() {
    options_.clock = &clock_;
    static int count = 0;
    user_ = pb_->create_user("presence-task" + std::to_string(++count) + "@veltrane.test");
    client_ = std::make_shared<PbClient>(pb_->base_url(), build_pb_http_client(),
                                         std::make_shared<test::ScriptedTokenProvider>(),
                                         PbSession{pb_->token_for(user_, 1h), user_});
    store_ = std::make_shared<CountingPresenceStore>(std::make_shared<PbPresenceStore>(client_));
  }

  // Builds the services and host state on first use.
  void build() {
    auto presence = std::make_shared<PresenceState>();
    presence->device_id = "device-1";
    presence->helper_name = "Test PC";
    presence->identity = HostIdentity{"helper", "helper-1"};
    presence->store = store_;
    auto setup = std::make_shared<SetupState>();
    setup->pool = pool();
    setup->backend = client_;
    setup->host = host_;
    auto services = std::make_shared<HostServices>();
    services->backend = client_;
    services->host = host_;
    services->presence = std::move(presence);
    services->setup = std::move(setup);
    services->pool = pool();
    services->clock = &clock_;
    services->ask_kickoffs_soon = [this](std::shared_ptr<HostState>) -> asio::awaitable<void> {
      ++kickoff_asks_;
      co_return;
    };
    services_ = services;
    state_ = std::make_shared<HostState>();
    state_->tasks = std::make_shared<base::async::TaskGroup>(io_.get_executor());
  }

  void pass() { await(run_presence_pass(ticker_, services_, state_)); }

  std::string create_preferences(test::Json presence) {
    test::Json fields = {{"user", user_}, {"desktop_presence", std::move(presence)}};
    auto created = pb_->admin("POST", "/api/collections/preferences/records", &fields);
    EXPECT_EQ(created.status, 200) << created.text;
    return created.body.value("id", "");
  }
  test::Json stored_presence(const std::string& id) {
    return pb_->admin("GET", "/api/collections/preferences/records/" + id).body.at("desktop_presence");
  }

  ~PresenceTaskTest() override {
    if (state_) await(state_->tasks->shutdown());
  }

  static test::PocketBase* pb_;
  base::TestClock clock_;
  std::string user_;
  std::shared_ptr<PbClient> client_;
  std::shared_ptr<CountingPresenceStore> store_;
  std::shared_ptr<test::FakeHostInterface> host_ = std::make_shared<test::FakeHostInterface>();
  std::shared_ptr<const HostServices> services_;
  std::shared_ptr<HostState> state_;
  PresenceTicker ticker_;
  std::atomic<int> kickoff_asks_{0};
};
test::PocketBase* PresenceTaskTest::pb_ = nullptr;

TEST_F(PresenceTaskTest, WritesOnChangeOrEvery30SecondsAndAsksForKickoffsAfterAGap) {
  const std::int64_t now_ms = base::unix_ms_now(clock_);
  const test::Json other = {{"machine", "Laptop"}, {"seen", base::format_unix_ms(now_ms - 60'000)}};
  const std::string id = create_preferences(
      test::Json{{"old", {{"machine", "Gone"}, {"seen", base::format_unix_ms(now_ms - 25 * 3'600'000LL)}}},
                 {"other", other}});
  build();

  pass();
  test::Json presence = stored_presence(id);
  ASSERT_TRUE(presence.is_object()) << presence.dump();
  EXPECT_FALSE(presence.contains("old"));
  EXPECT_EQ(presence["other"], other);
  EXPECT_EQ(presence["device-1"]["device"], "device-1");
  EXPECT_EQ(presence["device-1"]["machine"], "Test PC");
  EXPECT_EQ(presence["device-1"]["seen"], base::format_unix_ms(now_ms));
  EXPECT_EQ(store_->writes, 1);
  ASSERT_TRUE(eventually([&] { return kickoff_asks_ == 1; }));
  // The snapshot the host's presence read reuses is what was written.
  auto snapshot = await([](std::shared_ptr<const HostServices> s) -> asio::awaitable<base::Json> {
    auto guard = co_await s->presence->presence_lock.async_lock();
    co_return s->presence->presence_cache.snapshot->presence;
  }(services_));
  EXPECT_EQ(snapshot, presence);

  // Unchanged passes 10 s apart: the writes come at 0 s and 30 s.
  for (int second : {10, 20, 30}) {
    clock_.advance(10s);
    pass();
    EXPECT_EQ(store_->writes, second == 30 ? 2 : 1) << second;
  }
  EXPECT_EQ(store_->reads, 2);

  // A failed read at 60 s: nothing written, and the next pass (70 s) tries again.
  clock_.advance(30s);
  store_->fail_next_read = true;
  pass();
  EXPECT_EQ(store_->reads, 3);
  EXPECT_EQ(store_->writes, 2);
  clock_.advance(10s);
  pass();
  EXPECT_EQ(store_->writes, 3);
  // Successes 40 s apart ask nothing more; one 61 s after the last asks again.
  clock_.advance(61s);
  pass();
  EXPECT_EQ(store_->writes, 4);
  ASSERT_TRUE(eventually([&] { return kickoff_asks_ == 2; }));
  EXPECT_EQ(kickoff_asks_, 2);
}

TEST_F(PresenceTaskTest, WithoutAPreferencesRecordNothingIsWrittenAndEveryPassTriesAgain) {
  build();
  pass();
  clock_.advance(10s);
  pass();
  EXPECT_EQ(store_->reads, 2);
  EXPECT_EQ(store_->writes, 0);
  EXPECT_EQ(kickoff_asks_, 0);
}

TEST_F(PresenceTaskTest, ABackgroundModelReadStoresTheIdsOrLogsItsFailure) {
  const ScriptedAgent codex = configure("codex", {{"session/new",
                       {{"result",
                         {{"sessionId", "probe"},
                          {"models", {{"availableModels", test::Json::array({{{"modelId", "gpt-5"}, {"name", "GPT-5"}},
                                                                             {{"modelId", "gpt-5-mini"}, {"name", "Mini"}}})}}}}}}}});
  auto results = std::make_shared<ProbeResults>();
  await(read_brand_models(pool(), "codex", results));
  ASSERT_TRUE(results->get().contains("codex")) << ::testing::PrintToString(test::captured_agent_log_lines());
  EXPECT_EQ(results->get().at("codex"), (std::vector<std::string>{"gpt-5", "gpt-5-mini"}));
  EXPECT_TRUE(log_lines_starting("agent host: could not read").empty());

  // No grok adapter configured: the read fails, one line names the brand, nothing is stored.
  await(read_brand_models(pool(), "grok", results));
  const auto lines = log_lines_starting("agent host: could not read grok's models: ");
  EXPECT_EQ(lines.size(), 1u) << ::testing::PrintToString(test::captured_agent_log_lines());
  EXPECT_FALSE(results->get().contains("grok"));

  // A pass copies what the reads found into the setup state's table, where lookups find it.
  build();
  ticker_.probe_results = results;
  create_preferences(test::Json::object());
  pass();
  EXPECT_EQ(services_->setup->brand_models.get().at("codex"), (std::vector<std::string>{"gpt-5", "gpt-5-mini"}));
  EXPECT_EQ(ticker_.models_by_brand.at("codex"), (std::vector<std::string>{"gpt-5", "gpt-5-mini"}));
}

// Codex as this computer has it when it is ready: its program on the search path, a signed-in
// `auth.json` in the profile, the SDK fake agent as its adapter (named in the agent settings) and
// the tool linked. Answers the fake agent.
ScriptedAgent codex_connected(const test::TestSearchPath& search, test::FakeHostInterface& host, test::Json session_new) {
  test::write_text(search.bin() / "codex", "#!/bin/sh\nexit 0\n");
  fs::permissions(search.bin() / "codex", fs::perms::owner_all);
  const char* profile = std::getenv("HOME");
  test::write_text(fs::path(profile) / ".codex" / "auth.json",
                   R"({"OPENAI_API_KEY":null,"tokens":{"access_token":"a","refresh_token":"r"}})");
  forget_tool_checks();
  ScriptedAgent agent = test::make_fake_agent({{"session/new", std::move(session_new)}});
  host.settings.programs.codex_acp = test::write_fake_agent_launcher(agent, agent.dir, "codex-acp").string();
  host.settings.linked.codex = true;
  return agent;
}

TEST_F(PresenceTaskTest, ConnectedCodexGetsOneBackgroundModelReadWhoseIdsArePublished) {
  const test::Json models = {{"availableModels", test::Json::array({{{"modelId", "gpt-5"}, {"name", "GPT-5"}},
                                                                     {{"modelId", "gpt-5-mini"}, {"name", "Mini"}}})}};
  const ScriptedAgent codex =
      codex_connected(search_, *host_, {{"result", {{"sessionId", "probe"}, {"models", models}}}});
  const std::string id = create_preferences(test::Json::object());
  build();

  // The first pass starts the read in the background.
  pass();
  ASSERT_EQ(ticker_.last_probe.count("codex"), 1u);
  ASSERT_TRUE(eventually([&] { return ticker_.probe_results->get().contains("codex"); }))
      << ::testing::PrintToString(test::captured_agent_log_lines());

  // The next passes carry the ids to the document and to the host backend's lookup, reading no more.
  for (int i = 0; i < 3; ++i) {
    clock_.advance(10s);
    pass();
  }
  EXPECT_EQ(stored_presence(id)["device-1"]["models"]["codex"], test::Json::array({"gpt-5", "gpt-5-mini"}));
  EXPECT_EQ(make_host_backend(services_)->lookup_cached_list("codex"),
            (std::vector<std::string>{"gpt-5", "gpt-5-mini"}));
  clock_.advance(601s);
  pass();
  EXPECT_EQ(received(codex, "session/new").size(), 1u);
  EXPECT_TRUE(log_lines_starting("agent host: could not read").empty());
}

TEST_F(PresenceTaskTest, AFailedCodexModelReadLogsOnceAndIsTriedAgainOnlyAfter600Seconds) {
  const ScriptedAgent codex =
      codex_connected(search_, *host_, {{"error", {{"code", -32000}, {"message", "models unavailable"}}}});
  create_preferences(test::Json::object());
  build();
  const std::string failed = "agent host: could not read codex's models: ";

  pass();
  ASSERT_TRUE(eventually([&] { return log_lines_starting(failed).size() == 1; }))
      << ::testing::PrintToString(test::captured_agent_log_lines());
  const auto first_read = ticker_.last_probe.at("codex");
  for (int i = 0; i < 60; ++i) {
    clock_.advance(10s);
    pass();
  }
  // 600 s after the read started: not yet.
  EXPECT_EQ(ticker_.last_probe.at("codex"), first_read);
  EXPECT_EQ(received(codex, "session/new").size(), 1u);
  EXPECT_EQ(log_lines_starting(failed).size(), 1u);

  clock_.advance(1s);
  pass();
  ASSERT_TRUE(eventually([&] { return log_lines_starting(failed).size() == 2; }))
      << ::testing::PrintToString(test::captured_agent_log_lines());
  EXPECT_EQ(received(codex, "session/new").size(), 2u);
  EXPECT_FALSE(services_->setup->brand_models.get().contains("codex"));
}

}  // namespace
}  // namespace veltrane::host
