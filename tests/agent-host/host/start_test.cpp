// Starting and stopping an agent host against the real test backend, with the SDK fake agent as
// its adapters: what start-up reads and builds, the capacity it reports, the subscription it
// opens, and that a stop leaves no task and no adapter process behind.
#include "agent-host/src/host/start.hpp"

#include <signal.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/src/agent/adapter_start.hpp"
#include "agent-host/src/agent/sessions.hpp"
#include "agent-host/src/agent/worktree.hpp"
#include "agent-host/src/chat/history.hpp"
#include "agent-host/src/host/held_chats.hpp"
#include "agent-host/src/host/services.hpp"
#include "agent-host/src/host/state.hpp"
#include "agent-host/src/session/thread_session.hpp"
#include "agent-host/src/turn/turn_state.hpp"
#include "base/time_format.hpp"
#include "base/url.hpp"
#include "tests/agent-host/pb/pb_testing.hpp"
#include "tests/support/acp_agents.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_host_interface.hpp"
#include "tests/support/git_sandbox.hpp"
#include "tests/support/pocketbase.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::host {
namespace {

namespace asio = boost::asio;
using json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

const AgentKey kClaude{"claude", "", ""};
const AgentKey kCodexAdapter{"codex", "", ""};

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0; }

// The pids of every start the fake agent journaled.
std::vector<pid_t> started_pids(const test::ScriptedAgent& agent) {
  std::vector<pid_t> pids;
  for (const json& entry : test::read_fake_agent_journal(agent))
    if (entry.contains("start")) pids.push_back(entry["start"]["pid"].get<pid_t>());
  return pids;
}

class HostStart : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pb_ = new test::PocketBase(); }
  static void TearDownTestSuite() {
    delete pb_;
    pb_ = nullptr;
  }

  HostStart() {
    signal(SIGPIPE, SIG_IGN);
    static int count = 0;
    user_ = pb_->create_user("hoststart" + std::to_string(++count) + "@veltrane.test");
    host_->helper_name = "Test PC";
    host_->settings.helper_id = "helper-1";
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  ~HostStart() override {
    if (handle_) await(stop_agent_host(std::move(*handle_)));
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  template <typename T>
  T await(asio::awaitable<T> task, std::chrono::milliseconds limit = 60s) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out waiting");
    return future.get();
  }

  std::shared_ptr<PbClient> client_for(const std::string& base_url) {
    return std::make_shared<PbClient>(base_url, build_pb_http_client(), std::make_shared<test::ScriptedTokenProvider>(),
                                      PbSession{pb_->token_for(user_, 1h), user_});
  }

  HostHandle& start(std::shared_ptr<PbClient> client = nullptr) {
    if (!client) client = client_for(pb_->base_url());
    handle_ = await(start_agent_host("device-1", home_.path(), HostIdentity{"helper", "helper-1"}, client, host_));
    return *handle_;
  }

  const HostContext& context() { return *handle_->host_state->context; }

  // A fake agent set up as the adapter program of `brand`.
  test::ScriptedAgent adapter(std::string_view brand, json scenario = json::object()) {
    scenario["env_journal"] = {"PATH"};
    test::ScriptedAgent agent = test::make_fake_agent(scenario);
    const auto launcher = test::write_fake_agent_launcher(agent, agent.dir, std::string(brand) + "-adapter");
    (brand == "claude" ? host_->settings.programs.claude_acp : host_->settings.programs.codex_acp) = launcher.string();
    return agent;
  }

  static json create(std::string_view collection, json fields) {
    auto created = pb_->admin("POST", "/api/collections/" + std::string(collection) + "/records", &fields);
    EXPECT_EQ(created.status, 200) << created.text;
    return created.body;
  }

  // The bodies of the realtime subscriptions the backend received so far.
  static std::vector<json> subscriptions() {
    auto page = pb_->admin("GET", "/api/collections/received_calls/records?perPage=500&sort=created,id");
    std::vector<json> bodies;
    for (const json& item : page.body["items"])
      if (item["path"] == "/api/realtime") bodies.push_back(json::parse(item["body"].get<std::string>()));
    return bodies;
  }

  // The calls of the web application's endpoints to `path` the backend received so far.
  static std::vector<json> calls_to(std::string_view path) {
    auto page = pb_->admin("GET", "/api/collections/received_calls/records?perPage=500&sort=created,id");
    std::vector<json> calls;
    for (const json& item : page.body["items"])
      if (item["path"] == path) calls.push_back(item);
    return calls;
  }

  // The windows (the `last_active` bound, in Unix milliseconds) of this user's looks for missed
  // messages, read from the backend's own request log.
  std::vector<std::int64_t> catch_up_windows() const {
    auto page = pb_->admin("GET", "/api/logs?perPage=500&filter=data.url%7E%27ai_chat_sessions%2Frecords%27");
    std::vector<std::int64_t> windows;
    for (const json& item : page.body["items"]) {
      const std::string url = item["data"].value("url", "");
      const auto query = url.find('?');
      if (query == std::string::npos) continue;
      for (const auto& [name, value] : base::parse_form_pairs(std::string_view(url).substr(query + 1))) {
        const std::string bound = "last_active >= '";
        const auto at = value.find(bound);
        if (name != "filter" || value.find(user_) == std::string::npos || at == std::string::npos) continue;
        const auto since = parse_record_time(std::string_view(value).substr(at + bound.size()));
        if (since) windows.push_back(*since);
      }
    }
    return windows;
  }

  static test::PocketBase* pb_;
  std::string user_;
  std::shared_ptr<test::FakeHostInterface> host_ = std::make_shared<test::FakeHostInterface>();
  test::TempFolder home_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::optional<HostHandle> handle_;
};
test::PocketBase* HostStart::pb_ = nullptr;

TEST_F(HostStart, BuildsTheContextReadsTheAgentsOnceAndSubscribesToTheFiveCollections) {
  create("preferences", json{{"user", user_}, {"locale", "fr"}});
  const std::string agent = pb_->create_user("agent-" + user_ + "@veltrane.test", json{{"owner", user_}, {"name", "Bot"}});
  const std::size_t earlier = subscriptions().size();
  host_->gemini_key = "gemini-key";
  host_->settings.programs = Programs{.claude_code = "claude-code-not-an-adapter",
                                      .codex_cli = "codex",
                                      .cursor_cli = " /opt/cursor/agent ",
                                      .grok_cli = "grok",
                                      .claude_acp = "/opt/claude-acp",
                                      .codex_acp = "",
                                      .antigravity_acp = "\t/opt/agy\n"};

  HostHandle& handle = start();
  // The pool: the interface as its Gemini key source, the five adapter programs trimmed.
  EXPECT_EQ(handle.pool->gemini_key_source.get()(), "gemini-key");
  EXPECT_EQ(handle.pool->adapter_paths.get(), (AdapterPaths{"/opt/claude-acp", "", "/opt/agy", "/opt/cursor/agent", "grok"}));

  EXPECT_THAT(handle.tasks, ElementsAre("acp_update_pump", "realtime", "realtime_event_pump", "setup_sync_ticker", "idle_sweep",
                                        "heartbeat_ticker", "kickoff_ticker", "catch_up_ticker", "presence_ticker"));
  EXPECT_EQ(context().device_id, "device-1");
  EXPECT_EQ(context().helper_name, "Test PC");
  EXPECT_EQ(context().user_id, user_);
  EXPECT_EQ(context().locale, "fr");
  auto agents = cached_user_agents(context().agent_cache);
  ASSERT_TRUE(agents);
  ASSERT_EQ(agents->size(), 1u);
  EXPECT_EQ((*agents)[0]["id"], agent);
  EXPECT_EQ(handle.host_state->tasks->executor(), asio::any_io_executor(io_.get_executor()));

  // Start-up asks the host interface for its settings once (the adapter programs), then for its
  // name once; what follows is the presence task's inventory.
  const auto calls = host_->calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "load_agent_settings") << ::testing::PrintToString(calls);
  EXPECT_EQ(calls[1], "get_helper_name") << ::testing::PrintToString(calls);
  EXPECT_EQ(std::ranges::count(calls, "get_helper_name"), 1);

  ASSERT_TRUE(test::eventually([&] { return subscriptions().size() > earlier; }, 30s));
  EXPECT_EQ(subscriptions()[earlier]["subscriptions"],
            json::array({"ai_chat_messages", "ai_chat_sessions", "card_questions", "agent_runs", "agent_change_requests"}));

  // The stream is open and its events reach the event handler: a change request for this computer
  // is answered.
  const json request = create("agent_change_requests", json{{"user", user_}, {"device", "device-1"}, {"card", "c1"}});
  const std::string answer_path = "/v1/agent-changes/" + request["id"].get<std::string>() + "/answer";
  EXPECT_TRUE(test::eventually([&] { return !calls_to(answer_path).empty(); }, 30s));
}

// Each subscription of the stream, a new one after the backend came back included, is followed by a
// kickoff ask.
TEST_F(HostStart, ARestartedBackendIsSubscribedAgainAndAskedForKickoffs) {
  const std::size_t earlier = subscriptions().size();
  start();
  ASSERT_TRUE(test::eventually([&] { return subscriptions().size() > earlier; }, 30s));
  ASSERT_TRUE(test::eventually([&] { return !calls_to("/v1/agent-kickoffs/mine").empty(); }, 30s));
  // A first look has run, so the ticker's later ones start from it, not five minutes back.
  ASSERT_TRUE(test::eventually([&] { return !catch_up_windows().empty(); }, 30s));

  pb_->stop();
  pb_->start();
  const std::int64_t restarted = base::unix_ms_now(base::system_clock());
  const std::size_t before_restart = subscriptions().size();
  const std::size_t asks_before = calls_to("/v1/agent-kickoffs/mine").size();
  ASSERT_TRUE(test::eventually([&] { return subscriptions().size() > before_restart; }, 60s));
  EXPECT_TRUE(test::eventually([&] { return calls_to("/v1/agent-kickoffs/mine").size() > asks_before; }, 30s));

  // Then one look back over the last five minutes, from after the restart (the 8-second ticker's
  // looks start about 28 s back).
  const auto reconnect_looks = [&] {
    const std::int64_t latest = base::unix_ms_now(base::system_clock()) - 300'000;
    return std::ranges::count_if(catch_up_windows(),
                                 [&](std::int64_t since) { return since >= restarted - 300'000 && since <= latest; });
  };
  ASSERT_TRUE(test::eventually([&] { return reconnect_looks() >= 1; }, 30s)) << ::testing::PrintToString(catch_up_windows());
  EXPECT_EQ(reconnect_looks(), 1);
}

TEST_F(HostStart, TheLocaleIsANonEmptyTextElseEnglish) {
  struct Row {
    const char* name;
    json preferences;  // null: no record
    std::string locale;
  };
  const std::vector<Row> rows = {
      {"a language", json{{"locale", "fr"}}, "fr"},
      {"one no language has", json{{"locale", " xx-Unknown "}}, " xx-Unknown "},
      {"empty", json{{"locale", ""}}, "en"},
      {"missing", json::object(), "en"},
      {"no record", nullptr, "en"},
  };
  for (const Row& row : rows) {
    static int count = 0;
    user_ = pb_->create_user("locale" + std::to_string(++count) + "@veltrane.test");
    if (!row.preferences.is_null()) {
      json fields = row.preferences;
      fields["user"] = user_;
      create("preferences", fields);
    }
    HostHandle& handle = start();
    EXPECT_EQ(context().locale, row.locale) << row.name;
    await(stop_agent_host(std::move(handle)));
    handle_.reset();
  }
}

// With the backend out of reach start-up still answers at once with its fallbacks, and every task
// of this build is started (the stream keeps trying on its own).
// The chats the host holds share its agent sessions and its one agent set-up, and their turns
// start the relay publisher through the host's relay operations.
TEST_F(HostStart, HeldChatsShareTheHostsSessionsAndSetup) {
  create("preferences", json{{"user", user_}, {"locale", "de"}});
  const json record = create("ai_chat_sessions", json{{"user", user_}, {"title", "t"}});
  HostHandle& handle = start();
  const std::shared_ptr<HostState>& state = handle.host_state;
  ASSERT_NE(state->sessions, nullptr);
  ASSERT_NE(state->setup, nullptr);
  EXPECT_EQ(state->setup->language(), "de");
  EXPECT_EQ(state->setup->pool(), handle.pool);
  EXPECT_TRUE(context().relay_operations.spawn_relay_publisher);
  EXPECT_TRUE(context().relay_operations.publish_relay_now);

  const std::string id = record["id"].get<std::string>();
  std::shared_ptr<HeldChat> chat = await(hold_chat_for_session(state, id));
  EXPECT_EQ(chat->session->agent, state->sessions);
  EXPECT_EQ(chat->session->setup, state->setup);
  EXPECT_EQ(chat->turn->tasks, state->tasks);
  EXPECT_EQ(chat->turn->language, "de");
  EXPECT_TRUE(chat->adopted);
  EXPECT_EQ(await(get_thread_agent_session_id(*chat->thread)), id);
  EXPECT_EQ(await(find_held_chat_by_chat_session(state, id)), chat);
}

// What a turn does when it ends: its folder's landed task worktree goes at once, through the
// host's own turn backend, not at the clean-up ticker's next pass.
TEST_F(HostStart, AfterATurnTheLandedWorktreeOfItsFolderIsRemoved) {
  test::GitSandbox git;
  const std::filesystem::path repo = git.make_repo("app");
  auto task = create_task_worktree(repo, "", "task-1");
  ASSERT_TRUE(task) << task.error();
  git.commit(task->path, "task.txt", "work\n");
  git.git(repo, {"merge", "--quiet", "--ff-only", "task-1"});
  test::write_text(landed_record_path(repo / ".git", "task-1"), git.git(task->path, {"rev-parse", "HEAD"}) + "\n");
  create("settings", json{{"git_keep_task_branches", false}});
  const json record = create("ai_chat_sessions", json{{"user", user_}, {"title", "t"}});

  HostHandle& handle = start();
  std::shared_ptr<HeldChat> chat = await(hold_chat_for_session(handle.host_state, record["id"].get<std::string>()));
  ASSERT_NE(chat->turn->backend, nullptr);
  await(chat->turn->backend->run_setup_sync_task(repo.string()));
  EXPECT_FALSE(std::filesystem::exists(task->path));
  EXPECT_EQ(git.git(repo, {"branch", "--list", "task-1"}), "");
}

TEST_F(HostStart, AnUnreachableBackendStillGivesAWholeHost) {
  // Started from a task on a strand (as the helper's tasks run): the host's tasks still get the
  // runtime itself, each its own strand.
  auto strand = asio::make_strand(asio::any_io_executor(io_.get_executor()));
  handle_ = asio::co_spawn(strand,
                           start_agent_host("device-1", home_.path(), HostIdentity{"helper", "helper-1"},
                                            client_for("http://127.0.0.1:9"), host_),
                           asio::use_future)
                .get();
  HostHandle& handle = *handle_;
  EXPECT_EQ(handle.host_state->tasks->executor(), asio::any_io_executor(io_.get_executor()));
  EXPECT_EQ(context().locale, "en");
  EXPECT_EQ(context().user_id, user_);
  EXPECT_FALSE(cached_user_agents(context().agent_cache));
  EXPECT_THAT(handle.tasks, ElementsAre("acp_update_pump", "realtime", "realtime_event_pump", "setup_sync_ticker", "idle_sweep",
                                        "heartbeat_ticker", "kickoff_ticker", "catch_up_ticker", "presence_ticker"));
  EXPECT_EQ(handle.host_state->tasks->running(), 9u);
}

TEST_F(HostStart, CapacityCountsThePoolsRunningSessionsAndAsksTheInterfaceForTheRest) {
  const test::ScriptedAgent claude = adapter("claude");
  host_->settings.task_limit = 3;
  host_->other_running_tasks = 2;
  HostHandle& handle = start();
  const RelayRegistry& relay = *context().relay;

  CapacityReport report = await(relay.capacity());
  EXPECT_EQ(report.task_limit, 3);
  EXPECT_EQ(report.running, 0);
  EXPECT_EQ(report.running_elsewhere, 2);

  auto started = await(ensure_adapter_locked(handle.pool, kClaude));
  ASSERT_TRUE(started) << started.error();
  await([](std::shared_ptr<AgentPool> pool) -> asio::awaitable<void> {
    auto guard = co_await pool->lock.async_lock();
    AgentSession running;
    running.key = running.session_id = "s-running";
    running.agent_key = kClaude;
    running.busy = true;
    pool->state.sessions.emplace(running.key, running);
  }(handle.pool));
  host_->settings.task_limit = 0;
  report = await(relay.capacity());
  EXPECT_EQ(report.task_limit, 0);
  EXPECT_EQ(report.running, 1);
  EXPECT_EQ(report.running_elsewhere, 2);
}

// The stop ends the tasks first (a task in the middle of starting an adapter included), then the
// adapters: when it returns no host task runs and no adapter process is left.
TEST_F(HostStart, StopLeavesNoTaskAndNoAdapterProcess) {
  const test::ScriptedAgent claude = adapter("claude");
  // This adapter never finishes its handshake: its start is still in flight when the stop comes.
  const test::ScriptedAgent codex = adapter("codex", json{{"initialize", {{"never", true}}}});
  HostHandle& handle = start();
  std::shared_ptr<AgentPool> pool = handle.pool;
  std::shared_ptr<base::async::TaskGroup> tasks = handle.host_state->tasks;
  std::weak_ptr<HostState> state = handle.host_state;

  ASSERT_TRUE(await(ensure_adapter_locked(pool, kClaude)));
  ASSERT_TRUE(tasks->spawn([pool]() -> asio::awaitable<void> { (void)co_await ensure_adapter_locked(pool, kCodexAdapter); }));
  ASSERT_TRUE(test::eventually([&] { return started_pids(codex).size() == 1; }, 30s));
  const std::vector<pid_t> pids = {started_pids(claude).at(0), started_pids(codex).at(0)};

  await(stop_agent_host(std::move(*handle_)));
  handle_.reset();
  EXPECT_EQ(tasks->running(), 0u);
  EXPECT_TRUE(tasks->is_closed());
  EXPECT_FALSE(tasks->spawn([]() -> asio::awaitable<void> { co_return; }));
  // The resident adapter was waited for; the one whose start was cut short was killed as its task
  // unwound and is reaped by the process layer a moment later.
  EXPECT_TRUE(process_gone(pids[0]));
  EXPECT_TRUE(test::eventually([&] { return process_gone(pids[1]); }, 10s));
  EXPECT_TRUE(await([](std::shared_ptr<AgentPool> pool) -> asio::awaitable<bool> {
    auto guard = co_await pool->lock.async_lock();
    co_return pool->state.adapters.empty();
  }(pool)));
  pool.reset();
  tasks.reset();
  EXPECT_TRUE(test::eventually([&] { return state.expired(); }, 10s));
}

// Dropping the handle without a stop aborts the host's tasks (and so lets the host state go) but
// leaves the adapters to the pool.
TEST_F(HostStart, DroppingTheHandleAbortsTheTasksAndKeepsTheAdapters) {
  const test::ScriptedAgent claude = adapter("claude");
  HostHandle& handle = start();
  std::shared_ptr<AgentPool> pool = handle.pool;
  std::shared_ptr<base::async::TaskGroup> tasks = handle.host_state->tasks;
  std::weak_ptr<HostState> state = handle.host_state;
  ASSERT_TRUE(await(ensure_adapter_locked(pool, kClaude)));
  // A task that would run for good, holding the host state.
  ASSERT_TRUE(tasks->spawn([held = handle.host_state]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.async_wait(asio::use_awaitable);
  }));

  handle_.reset();
  EXPECT_TRUE(tasks->is_closed());
  EXPECT_TRUE(test::eventually([&] { return tasks->running() == 0; }, 10s));
  EXPECT_TRUE(test::eventually([&] { return state.expired(); }, 10s));
  const pid_t pid = started_pids(claude).at(0);
  EXPECT_FALSE(process_gone(pid));

  await(shutdown_adapters(pool));
  EXPECT_TRUE(process_gone(pid));
}

}  // namespace
}  // namespace veltrane::host
