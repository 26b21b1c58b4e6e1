// The adapter install of a coding tool's setup, end to end: a runtime and an adapter brought
// from a loopback server and a fake npm, the real npm installing the Codex adapter, and the
// Antigravity server installed from an archive, each then started and answering `initialize`.
#include <signal.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent-host/src/agent/adapter_start.hpp"
#include "agent-host/src/agent/npm_acp.hpp"
#include "agent-host/src/agent/npm_install.hpp"
#include "agent-host/src/agent/runtime_install.hpp"
#include "agent-host/src/tools/programs.hpp"
#include "tests/support/acp_agents.hpp"
#include "tests/support/archive_builder.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/search_path.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::host {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpServer;
using test::Reply;

// Runs an io_context on two threads, builds one agent pool on demand over a temporary home folder,
// and points install sources at a loopback HTTP server; the destructor stops any resident adapters
// and the pool's tasks before joining the threads.
class AdapterInstallTest : public ::testing::Test {
 protected:
  AdapterInstallTest() {
    // Ignored so that writing to a child process or connection that has closed fails with an error
    // instead of ending the test process.
    signal(SIGPIPE, SIG_IGN);
    traits_ = platform::kLinuxRuntimeTraits;
    // The await helper blocks the test thread on a future, so the coroutines need threads of their
    // own; the work guard keeps run() from returning while nothing is queued.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~AdapterInstallTest() override {
    if (pool_) {
      // Under the pool lock, adapters are taken out one at a time and each is waited on until it
      // exits, then the task group is shut down, so no adapter process outlives the fixture.
      await([](std::shared_ptr<AgentPool> pool) -> asio::awaitable<void> {
        auto guard = co_await pool->lock.async_lock();
        while (!pool->state.adapters.empty()) {
          auto node = pool->state.adapters.extract(pool->state.adapters.begin());
          co_await wait_adapter_exit(std::move(node.mapped()));
        }
        co_await pool->tasks->shutdown();
      }(pool_));
    }
    // The pool goes first, then the work guard, then stop() makes both run() calls return so the
    // joins below can finish.
    pool_.reset();
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  // options only count on the first call; every later call returns the pool already made.
  std::shared_ptr<AgentPool> pool(PoolOptions options = {}) {
    if (!pool_) {
      auto [tx, rx] = base::async::make_channel<AgentEvent>();
      events_rx_.emplace(std::move(rx));
      pool_ = new_agent_pool(home_.path(), std::move(tx),
                             std::make_shared<base::async::TaskGroup>(io_.get_executor()), std::move(options));
    }
    return pool_;
  }

  template <typename T>
  T await(asio::awaitable<T> task, std::chrono::milliseconds limit = 60s) {
    // Spawned onto the io_context and waited on from the calling thread; past limit (60 s by
    // default) it throws instead of hanging, and get() rethrows any exception the coroutine ended
    // with.
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out waiting");
    return future.get();
  }

  InstallSources sources() {
    // traits points at traits_, so a digest a test sets on traits_ reaches the install; the base
    // URLs match the /dist and /releases routes the tests register.
    return InstallSources{.node_base = server_.base_url() + "/dist",
                          .agy_base = server_.base_url() + "/releases",
                          .traits = &traits_};
  }

  void link_program(const std::string& name) {
    // Looked up in the PATH saved at construction, so the real program is found and linked into
    // the test bin folder.
    const auto found = base::locate_program(name, saved_path_);
    ASSERT_TRUE(found) << name;
    fs::create_symlink(*found, search_path_.bin() / name);
    search_path_.forget();
  }

  const std::string saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
  test::TestSearchPath search_path_;
  HttpServer server_;
  test::TempFolder home_;
  test::TempFolder scratch_;
  platform::RuntimeTraits traits_;
  std::string pin_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<AgentPool> pool_;
  std::optional<base::async::ChannelReceiver<AgentEvent>> events_rx_;
};

// None of these cases may fetch or write anything: grok and cursor need no install, a configured
// path is used as given, and a codex-acp on the search path is used even when the configured path
// is only spaces.
TEST_F(AdapterInstallTest, NothingToDoForOwnProgramsConfiguredOrAvailableAdapters) {
  for (const char* brand : {"grok", "cursor"})
    EXPECT_TRUE(await(ensure_adapter_installed(*pool(), brand, "", {}, sources()))) << brand;
  EXPECT_TRUE(await(ensure_adapter_installed(*pool(), "codex", "/some/adapter", {}, sources())));
  test::write_text(search_path_.bin() / "codex-acp", "#!/bin/sh\n");
  fs::permissions(search_path_.bin() / "codex-acp", fs::perms::owner_all);
  search_path_.forget();
  EXPECT_TRUE(await(ensure_adapter_installed(*pool(), "codex", "  ", {}, sources())));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(fs::exists(home_ / "node-runtime"));
  EXPECT_FALSE(fs::exists(home_ / "acp-adapters"));
}

// npx alone is enough for the claude brand: it is reported ready with no adapter folder and no
// download.
TEST_F(AdapterInstallTest, WithOnlyNpxNothingIsInstalled) {
  test::write_text(search_path_.bin() / "npx", "#!/bin/sh\n");
  fs::permissions(search_path_.bin() / "npx", fs::perms::owner_all);
  search_path_.forget();
  EXPECT_TRUE(await(ensure_adapter_installed(*pool(), "claude", "", {}, sources())));
  EXPECT_FALSE(fs::exists(home_ / "acp-adapters"));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AdapterInstallTest, WithoutNpmTheRuntimeIsBroughtThenTheAdapterInstalled) {
  const std::string top = "node-v24.22.2-linux-x64/";
  // The fake npm makes node_modules/.bin/claude-agent-acp in its working folder, which
  // adapter_command_path then finds.
  const std::string bytes = test::tar_xz_bytes(
      {{.name = top + "bin/node", .data = "#!/bin/sh\n", .unix_mode = 0100755},
       {.name = top + "bin/npm",
        .data = "#!/bin/sh\nPATH=\"$PATH:/usr/bin:/bin\"\nmkdir -p \"$PWD/node_modules/.bin\" && echo adapter > \"$PWD/node_modules/.bin/claude-agent-acp\"\n",
        .unix_mode = 0100755}});
  // Pinning the digest of these exact bytes lets the download pass its check.
  pin_ = test::sha256_hex(bytes);
  traits_.node_sha256 = pin_;
  server_.on("GET", "/dist/v24.22.2/node-v24.22.2-linux-x64.tar.xz", Reply::text(200, bytes, "application/x-xz"));
  std::vector<std::string> phases;
  std::mutex mutex;
  // Called from the io threads, so the phases are gathered under a mutex.
  const SetupProgress progress = [&](std::string_view phase, const Json&) {
    std::lock_guard lock(mutex);
    phases.emplace_back(phase);
  };
  const auto done = await(ensure_adapter_installed(*pool(), "claude", "", progress, sources()));
  ASSERT_TRUE(done) << done.error();
  const std::string package_ref = adapter_package_spec("claude", claude_adapter_version(*pool()).version);
  EXPECT_TRUE(adapter_command_path(home_.path(), "claude", package_ref));
  EXPECT_TRUE(node_exe_path(home_.path()));
  std::lock_guard lock(mutex);
  EXPECT_FALSE(phases.empty());
  // Every phase reported belongs to the adapter install; fetching the runtime adds none.
  for (const auto& phase : phases) EXPECT_EQ(phase, "installing_adapter") << "the runtime download reports nothing";
}

TEST_F(AdapterInstallTest, ARuntimeFailureComesBackUnchanged) {
  // Every runtime request answers 404; the error keeps its node_download_failed kind and the
  // download message as they are.
  server_.on("GET", "/dist/**", Reply::text(404, "no"));
  traits_.node_sha256 = "00";
  const auto failed = await(ensure_adapter_installed(*pool(), "codex", "", {}, sources()));
  EXPECT_EQ(failed.error(), "node_download_failed:could not download the Node.js runtime: status 404 Not Found");
}

TEST_F(AdapterInstallTest, RealNpmInstallsTheCodexAdapterWhichAnswersInitialize) {
  // The real npm and node from the saved PATH with a pinned package version, so this test runs a
  // real npm install and is allowed 600 s.
  link_program("npm");
  link_program("node");
  PoolOptions options;
  options.versions.codex_spec = "@agentclientprotocol/codex-acp@2.6.0";
  const auto done = await(ensure_adapter_installed(*pool(std::move(options)), "codex", "", {}, sources()), 600s);
  ASSERT_TRUE(done) << done.error();
  const auto command = adapter_command_path(home_.path(), "codex", "@agentclientprotocol/codex-acp@2.6.0");
  ASSERT_TRUE(command);
  // The install folder joins the brand and the version part of the spec: codex and 2.6.0 give
  // codex-2.6.0.
  EXPECT_EQ(*command, home_ / "acp-adapters/codex-2.6.0/node_modules/.bin/codex-acp");
  const auto started = await(ensure_adapter_started(pool(), "codex"), 120s);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->contains("protocolVersion"));
}

TEST_F(AdapterInstallTest, TheInstalledAntigravityServerStartsAndAnswersInitialize) {
  // The fake agent's launcher becomes the archive entry agy_acp_server, mode 0100755 being a
  // regular file executable by everyone.
  const test::ScriptedAgent agent = test::make_fake_agent(test::Json{{"env_journal", {"PATH"}}});
  const fs::path launcher = test::write_fake_agent_launcher(agent, scratch_.path(), "launcher");
  const std::string bytes =
      test::zip_bytes({{.name = "agy_acp_server", .data = test::read_text(launcher), .unix_mode = 0100755}});
  pin_ = test::sha256_hex(bytes);
  traits_.agy_sha256 = pin_;
  server_.on("GET", "/releases/linux/agy-acp-server-1.2.1-linux-x86_64.zip", Reply::text(200, bytes, "application/zip"));
  const auto server = await(ensure_agy_server(home_.path(), sources()));
  ASSERT_TRUE(server) << server.error();
  EXPECT_TRUE(find_agy_server(home_.path(), ""));
  const auto started = await(ensure_adapter_started(pool(), "antigravity"), 120s);
  ASSERT_TRUE(started) << started.error();
  // The start entry in the fake agent's journal shows that the process behind the installed server
  // ran.
  EXPECT_TRUE(test::eventually([&] { return !test::fake_agent_journal_entry(agent, "start").is_null(); }))
      << "the fake agent behind the installed server answered";
}

}  // namespace
}  // namespace veltrane::host
