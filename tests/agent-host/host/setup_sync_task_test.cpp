/*
 * Tests the host's setup sync. distinct_session_folders reduces the sessions' working folders to
 * one entry per place, sorted by path. run_setup_sync_once runs one clean-up per such folder,
 * removing a task worktree whose branch landed, the branch itself, and its compose stack. Each
 * clean-up here reads the settings record from a local HTTP server, so request counts stand for
 * clean-ups. The ticker cleans up at once, then once per setup_sync_period, until its task group
 * shuts down.
 */
#include "agent-host/src/host/setup_sync_task.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/agent-host/setup/lanes_fixture.hpp"
#include "tests/support/http_server.hpp"

namespace veltrane::host {
namespace {

// Spellings of one place give one entry: "/w/app/" with "/w/app" yields "/w/app", a lone trailing
// separator is kept as written, and of "/w//app" and "/w/app" the first stays. Entries are sorted
// by components, so "/w/app/x" comes before "/w/app-b".
TEST(DistinctSessionFolders, EachPlaceOnceInPathOrder) {
  struct Row {
    const char* name;
    std::vector<fs::path> folders;
    std::vector<std::string> distinct;
  };
  const std::vector<Row> rows = {
      {"none", {}, {}},
      {"two sessions in one folder", {"/w/app", "/w/app"}, {"/w/app"}},
      {"a trailing separator", {"/w/app/", "/w/app"}, {"/w/app"}},
      {"a trailing separator first kept as it came", {"/w/app/", "/w/lib"}, {"/w/app/", "/w/lib"}},
      {"a repeated separator", {"/w//app", "/w/app"}, {"/w//app"}},
      {"a folder inside another stays", {"/w/app/sub", "/w/app"}, {"/w/app", "/w/app/sub"}},
      {"by components, not bytes", {"/w/app-b", "/w/app/x"}, {"/w/app/x", "/w/app-b"}},
      {"mixed", {"/w/b", "/w/a/", "/w/b", "/w/a"}, {"/w/a", "/w/b"}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> got;
    for (const fs::path& folder : distinct_session_folders(row.folders)) got.push_back(folder.string());
    EXPECT_EQ(got, row.distinct) << row.name;
  }
}

// One run over the pool's sessions, against a recording backend and real git.
class SetupSyncTask : public SetupLanesTest {
 public:
  // Builds fresh services holding only the pool and the backend client, and awaits one pass to its
  // end.
  void run_once() {
    auto services = std::make_shared<HostServices>();
    services->pool = pool();
    services->backend = client_;
    await([](std::shared_ptr<HostServices> s) -> asio::awaitable<void> { co_await run_setup_sync_once(*s); }(services));
  }

  test::HttpServer server_;
};

TEST_F(SetupSyncTask, OneCleanUpPerFolderRemovesALandedWorktreeAndItsStack) {
  use_backend(server_.base_url());
  server_.on("GET", "/api/collections/settings/records",
             test::Reply::json(200, test::Json{{"items", test::Json::array({{{"git_keep_task_branches", false}}})}}));
  // A script named docker on the search path appends each argument line to docker.log and answers
  // "ps" with one project, proj-a, giving the clean-up a stack to take down.
  const fs::path docker_log = git_.root() / "docker.log";
  const fs::path docker = search_.bin() / "docker";
  test::write_text(docker, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + docker_log.string() +
                               "'\nif [ \"$1\" = ps ]; then printf 'proj-a\\n'; fi\n");
  ::chmod(docker.c_str(), 0755);
  start_codex();

  // A task worktree whose branch landed on main, with the land script's record.
  auto task = create_task_worktree(repo_, "", "task-1");
  ASSERT_TRUE(task) << task.error();
  git_.commit(task->path, "task.txt", "work\n");
  git_.git(repo_, {"merge", "--quiet", "--ff-only", "task-1"});
  // The landed record holds the task branch's head commit, which the fast-forward merge has just
  // put on the main branch.
  test::write_text(landed_record_path(repo_ / ".git", "task-1"), git_.git(task->path, {"rev-parse", "HEAD"}) + "\n");

  // Three sessions, all in the repository's own folder (once written with a trailing separator).
  session_in(repo_);
  session_in(repo_);
  session_in(fs::path(repo_.string() + "/"));

  run_once();
  // Three sessions in one place make one settings request, so there was one clean-up.
  EXPECT_EQ(server_.requests("GET", "/api/collections/settings/records").size(), 1u);
  EXPECT_FALSE(fs::exists(task->path));
  EXPECT_FALSE(has_branch("task-1"));
  // The stack teardown is polled for, as it may finish after the pass returns.
  ASSERT_TRUE(eventually([&] {
    return test::read_text(docker_log).find("compose -p proj-a down") != std::string::npos;
  })) << test::read_text(docker_log);
}

// While the setting cannot be read the landed record stays, so every clean-up of the folder asks
// for it again: the requests count the clean-ups.
TEST_F(SetupSyncTask, SessionsInOneFolderGiveOneCleanUp) {
  use_backend(server_.base_url());
  run_once();
  // With no sessions the pass sends no request at all.
  EXPECT_TRUE(server_.requests().empty()) << "no session, no clean-up";

  server_.on("GET", "/api/collections/settings/records", test::Reply::json(500, test::Json{{"message", "down"}}));
  start_codex();
  test::write_text(landed_record_path(repo_ / ".git", "gone"), "0\n");
  session_in(repo_);
  session_in(fs::path(repo_.string() + "/"));
  session_in(repo_);
  run_once();
  // Each pass makes one request, however many sessions share the folder.
  EXPECT_EQ(server_.requests("GET", "/api/collections/settings/records").size(), 1u);
  run_once();
  EXPECT_EQ(server_.requests("GET", "/api/collections/settings/records").size(), 2u);
}

// The ticker: a clean-up at once, then one per period (shrunk here), until it is aborted.
TEST_F(SetupSyncTask, TheTickerCleansUpAtOnceThenEveryPeriod) {
  use_backend(server_.base_url());
  server_.on("GET", "/api/collections/settings/records", test::Reply::json(500, test::Json{{"message", "down"}}));
  start_codex();
  test::write_text(landed_record_path(repo_ / ".git", "gone"), "0\n");
  session_in(repo_);

  auto services = std::make_shared<HostServices>();
  services->pool = pool();
  services->backend = client_;
  services->task_timings.setup_sync_period = 400ms;
  auto group = std::make_shared<base::async::TaskGroup>(io_.get_executor());
  const auto started = std::chrono::steady_clock::now();
  group->spawn(run_setup_sync_ticker(services));
  const auto runs = [&] { return server_.requests("GET", "/api/collections/settings/records").size(); };
  ASSERT_TRUE(eventually([&] { return runs() >= 1; }));
  ASSERT_TRUE(eventually([&] { return runs() >= 3; }));
  // Three runs need at least two periods.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 800ms);
  // Shutting the group down stops the ticker. A 600 ms wait, longer than the period, then sees no
  // further request.
  await(group->shutdown());
  const std::size_t after_stop = runs();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(runs(), after_stop);
}

}  // namespace
}  // namespace veltrane::host
