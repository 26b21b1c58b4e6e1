/*
 * Tests run_setup_sync, which finds worktrees recorded as landed, removes them according to the
 * keep-branches setting, closes the pool's sessions inside them and takes down the compose stacks
 * started there; it also tests close_removed_worktree_sessions on its own. SetupSync shares one
 * test backend across the suite, so keep_branches rewrites the settings records before each use.
 * SetupSyncScripted uses a recording HTTP server instead, to show when settings are read at all
 * and how a close that never answers is handled.
 */
#include <gmock/gmock.h>
#include <sys/stat.h>

#include "tests/agent-host/setup/lanes_fixture.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/pocketbase.hpp"

namespace veltrane::host {
namespace {

using ::testing::Contains;
using ::testing::UnorderedElementsAre;

class SetupSync : public SetupLanesTest {
 public:
  // One backend serves every test in the suite, so state such as the settings records carries over
  // from test to test unless a test resets it.
  static void SetUpTestSuite() { pb_ = new test::PocketBase(); }
  static void TearDownTestSuite() {
    delete pb_;
    pb_ = nullptr;
  }

  // The workspace setting as the test backend keeps it: a value, or no record at all.
  static void keep_branches(std::optional<bool> keep) {
    // Every existing settings record is deleted first, so afterwards there is exactly one record
    // with the given value, or none for nullopt.
    const test::PbReply listed = pb_->admin("GET", "/api/collections/settings/records");
    for (const auto& item : listed.body["items"]) {
      pb_->admin("DELETE", "/api/collections/settings/records/" + item["id"].get<std::string>());
    }
    if (keep) {
      test::Json body{{"git_keep_task_branches", *keep}};
      ASSERT_EQ(pb_->admin("POST", "/api/collections/settings/records", &body).status, 200);
    }
  }


  // A docker on the search path that records its arguments and lists one compose project.
  fs::path fake_docker() {
    // The fake docker appends each call's arguments as a line to this log and, for ps, prints
    // proj-a twice with a blank line between, so the checks can show that projects are taken down
    // once each and blank lines are skipped.
    const fs::path log = git_.root() / "docker.log";
    const fs::path program = search_.bin() / "docker";
    test::write_text(program, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log.string() +
                                  "'\nif [ \"$1\" = ps ]; then printf 'proj-a\\n\\nproj-a\\n'; fi\n");
    ::chmod(program.c_str(), 0755);
    return log;
  }

  // The ids of every session/close the fake adapter received, in order.
  std::vector<std::string> closed_ids() {
    std::vector<std::string> ids;
    for (const auto& params : received(codex_, "session/close")) ids.push_back(params.value("sessionId", ""));
    return ids;
  }

  void sync(const fs::path& folder) { await(run_setup_sync(folder, pool(), *client_)); }

  static test::PocketBase* pb_;
};
test::PocketBase* SetupSync::pb_ = nullptr;

TEST_F(SetupSync, LandedWorktreesGoWithTheirSessionsAndStacks) {
  use_backend(pb_->base_url(), pb_->user_token(), pb_->user_id());
  const fs::path docker_log = fake_docker();
  start_codex();
  keep_branches(false);

  const fs::path task1 = landed_worktree("task-1");
  // Its name begins with "task-1", so the sibling session staying open shows that sessions are
  // matched by folder, not by a text prefix.
  auto open_task = create_task_worktree(repo_, "", "task-10");  // not landed
  ASSERT_TRUE(open_task);
  const std::string in_task = session_in(task1);
  const std::string below = session_in(task1 / "sub");
  const std::string sibling = session_in(open_task->path);

  sync(repo_);
  EXPECT_FALSE(fs::exists(task1));
  EXPECT_FALSE(has_branch("task-1")) << "the setting is false";
  EXPECT_FALSE(fs::exists(landed_record_path(repo_ / ".git", "task-1")));
  EXPECT_THAT(closed_ids(), UnorderedElementsAre(in_task, below));
  EXPECT_FALSE(pool_holds(in_task));
  EXPECT_FALSE(pool_holds(below));
  EXPECT_TRUE(pool_holds(sibling));
  EXPECT_TRUE(fs::exists(open_task->path));

  // The stacks started there are taken down on their own, each project once.
  const std::string listing = "ps -a --filter label=com.docker.compose.project.working_dir=" + task1.string() +
                              " --format {{.Label \"com.docker.compose.project\"}}";
  // The test polls until the compose call appears, since the stack teardown may finish after sync
  // returns.
  ASSERT_TRUE(eventually([&] { return test::read_text(docker_log).find("compose -p") != std::string::npos; }));
  EXPECT_EQ(test::read_text(docker_log), listing + "\ncompose -p proj-a down --volumes --remove-orphans\n");
  EXPECT_THAT(test::captured_agent_log_lines(),
              Contains("[veltrane agent] taking down the proj-a stack of a removed task worktree"));

  // Kept branches stay; a busy session keeps its landed worktree, and is not touched.
  keep_branches(true);
  const fs::path task2 = landed_worktree("task-2");
  const fs::path task3 = landed_worktree("task-3");
  // The folder is created so that the busy session's folder resolves and counts as inside task-3.
  fs::create_directories(task3 / "sub");  // session folders count once they resolve
  const std::string busy = session_in(task3 / "sub", true);
  // task-2 itself is the starting folder and is still removed.
  sync(task2);  // any folder of the repository will do
  EXPECT_FALSE(fs::exists(task2));
  EXPECT_TRUE(has_branch("task-2"));
  EXPECT_TRUE(fs::exists(task3));
  EXPECT_TRUE(pool_holds(busy));
  // Still the two closes from the first sync: task-2 had no sessions and the busy one was left
  // alone.
  EXPECT_EQ(closed_ids().size(), 2u);
}

// Without a settings record, or without landed records, sync removes nothing, closes nothing and
// runs no docker.
TEST_F(SetupSync, NothingGoesWithoutLandedRecordsOrTheSetting) {
  use_backend(pb_->base_url(), pb_->user_token(), pb_->user_id());
  start_codex();
  const fs::path docker_log = fake_docker();

  // Landed records, but no setting to read: nothing is removed and no session closed.
  keep_branches(std::nullopt);
  const fs::path task1 = landed_worktree("task-1");
  const std::string in_task = session_in(task1);
  sync(repo_);
  EXPECT_TRUE(fs::exists(task1));
  EXPECT_TRUE(pool_holds(in_task));

  // Not in a repository, or nothing landed: nothing at all happens.
  const fs::path plain = git_.root() / "plain";
  fs::create_directories(plain);
  sync(plain);
  const fs::path other = git_.make_repo("other");
  sync(other);
  // An empty list of removed folders closes nothing.
  await(close_removed_worktree_sessions(pool(), {}));
  EXPECT_TRUE(closed_ids().empty());
  // Docker was never run, so its log file was never created.
  EXPECT_FALSE(fs::exists(docker_log));
}

// The settings are not even asked for while nothing has landed: a recording backend shows it.
class SetupSyncScripted : public SetupLanesTest {
 public:
  test::HttpServer server_;
};

TEST_F(SetupSyncScripted, NoSettingsReadWithoutLandedRecords) {
  use_backend(server_.base_url());
  server_.on("GET", "/api/collections/settings/records",
             test::Reply::json(200, test::Json{{"items", test::Json::array({{{"git_keep_task_branches", true}}})}}));
  await(run_setup_sync(repo_, pool(), *client_));
  await(run_setup_sync(git_.root(), pool(), *client_));
  EXPECT_TRUE(server_.requests().empty());
  // A landed record written by hand is enough to make the next sync read the settings exactly
  // once.
  test::write_text(landed_record_path(repo_ / ".git", "gone"), "0\n");
  await(run_setup_sync(repo_, pool(), *client_));
  EXPECT_EQ(server_.requests("GET", "/api/collections/settings/records").size(), 1u);
}

// Both closes time out after 300ms, yet both sessions leave the pool and each timeout is logged
// with its session id, in the order the adapter received the closes.
TEST_F(SetupSyncScripted, ASilentCloseIsLoggedAndTheNextStillCloses) {
  options_.timings.session_close = 300ms;
  start_codex({{"session/close", {{"never", true}}}});
  const fs::path folder = git_.root() / "gone";
  const std::vector<std::string> keys = {session_in(folder / "a"), session_in(folder / "b")};
  await(close_removed_worktree_sessions(pool(), {folder}));
  EXPECT_FALSE(pool_holds(keys[0]));
  EXPECT_FALSE(pool_holds(keys[1]));
  std::vector<std::string> expected;
  for (const auto& params : received(codex_, "session/close")) {
    expected.push_back(fmt::format("[veltrane agent] could not close session {} in its adapter: session/close timed out",
                                   params.value("sessionId", "")));
  }
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(log_lines_starting("[veltrane agent] could not close"), expected);
}

}  // namespace
}  // namespace veltrane::host
