// Answering a change request with the report of a card task's changes, over real git and a
// recording backend: which folders the report reads, what a git failure answers, and the line a
// lost answer leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "agent-host/src/agent/worktree.hpp"
#include "agent-host/src/host/adoption.hpp"
#include "agent-host/src/host/state.hpp"
#include "base/async/task_group.hpp"
#include "tests/agent-host/chat/testing.hpp"
#include "tests/agent-host/host/state_fixture.hpp"
#include "tests/support/acp_agents.hpp"
#include "tests/support/fake_host_backend.hpp"
#include "tests/support/fake_turn_backend.hpp"
#include "tests/support/git_sandbox.hpp"

namespace veltrane::host {
namespace {

namespace fs = std::filesystem;
using base::Json;
using ::testing::HasSubstr;

class ChangeReportTest : public test::HostStateTest<> {
 protected:
  ChangeReportTest() {
    repo_ = git_.make_repo("app");
    base_sha_ = git_.git(repo_, {"rev-parse", "HEAD"});
    allow(git_.root());
    backend_->answer("answer_change_request", Json(nullptr));
  }

  // The folders the report may look into beside the task's own.
  void allow(fs::path root) {
    state_->change_report_roots = [root]() -> boost::asio::awaitable<std::vector<fs::path>> {
      co_return std::vector<fs::path>{root};
    };
  }
  // The task ABC-12's worktree, with a changed README and a new file.
  fs::path changed_worktree() {
    auto record = create_task_worktree(repo_, "ABC-12", "abc-12-login");
    EXPECT_TRUE(record) << record.error();
    test::write_text(record->path / "README", "hello\nchanged\n");
    test::write_text(record->path / "new.txt", "brand new\n");
    return record->path;
  }
  // Runs the request for card c1 on board b1, whose folder here the backend answers `board_folder`.
  void request(const fs::path& board_folder, Json places = Json::array()) {
    backend_->answer("resolve_board_folder", Json(board_folder.string()));
    Json change = {{"id", "r1"}, {"card", "c1"}, {"board", "b1"}, {"keys", Json::array({"ABC-12"})},
                   {"places", std::move(places)}, {"folders", Json::object()}};
    run(report_task_changes(state_, std::move(change)));
  }
  // The answers sent for request r1, in order.
  std::vector<Json> answers() const {
    std::vector<Json> out;
    const std::string prefix = "answer_change_request r1 ";
    for (const std::string& call : backend_->calls()) {
      if (call.starts_with(prefix)) out.push_back(Json::parse(call.substr(prefix.size())));
    }
    return out;
  }

  test::GitSandbox git_;
  fs::path repo_;
  std::string base_sha_;
};

TEST_F(ChangeReportTest, AnsweredWithTheTaskWorktreesReport) {
  const fs::path worktree = changed_worktree();
  request(worktree);
  const std::vector<Json> sent = answers();
  ASSERT_EQ(sent.size(), 1u);
  const Json& answer = sent[0];
  ASSERT_EQ(answer["status"], "ok") << answer.dump();
  EXPECT_EQ(answer["changes"]["source"], "worktree");
  EXPECT_EQ(answer["changes"]["branch"], "abc-12-login");
  EXPECT_EQ(answer["changes"]["base_sha"], base_sha_);
  ASSERT_EQ(answer["changes"]["files"].size(), 2u);
  EXPECT_EQ(answer["changes"]["files"][0]["path"], "README");
  EXPECT_EQ(answer["changes"]["files"][1]["path"], "new.txt");
  EXPECT_THAT(backend_->calls(), ::testing::Contains(::testing::StartsWith("resolve_board_folder b1 ")));
}

TEST_F(ChangeReportTest, ABoardFolderOutsideTheAllowedFoldersIsNotRead) {
  const fs::path worktree = changed_worktree();
  const fs::path roots = git_.root() / "roots";
  fs::create_directories(roots);
  allow(roots);
  // Neither as the board's folder nor as a place of the request.
  request(worktree, Json::array({worktree.string(), repo_.string()}));
  // A path that only names a root through ".." is outside too.
  request(roots / ".." / "app");
  const std::vector<Json> sent = answers();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], Json({{"status", "no_folder"}}));
  EXPECT_EQ(sent[1], Json({{"status", "no_folder"}}));

  // The same folder is read once it lies inside an allowed one.
  allow(git_.root());
  request(worktree);
  ASSERT_EQ(answers().size(), 3u);
  EXPECT_EQ(answers()[2]["status"], "ok");
}

TEST_F(ChangeReportTest, AGitFailureIsTheAnswerAndALostAnswerIsLogged) {
  // A task branch with no common ancestor with main.
  const fs::path orphan = git_.root() / "orphan";
  git_.git(repo_, {"worktree", "add", "--quiet", "--detach", orphan.string()});
  git_.git(orphan, {"checkout", "--quiet", "--orphan", "abc-12-x"});
  git_.commit(orphan, "o.txt", "o\n");
  request(orphan);
  ASSERT_EQ(answers().size(), 1u);
  const Json answer = answers()[0];
  EXPECT_EQ(answer["status"], "failed");
  EXPECT_THAT(answer.value("message", ""), HasSubstr("git merge-base HEAD " + base_sha_ + " failed"));

  backend_->answer("answer_change_request", std::unexpected(PbError{503, "busy", nullptr}));
  // Read through the log sink: another test of this program may have installed it already, and
  // then nothing reaches standard error.
  test::clear_captured_agent_log_lines();
  request(orphan);
  EXPECT_THAT(test::captured_agent_log_lines(),
              ::testing::Contains(HasSubstr("agent host: a task's changes did not reach the server: busy (503)")));
  EXPECT_EQ(answers().size(), 2u) << "the failed send was tried once";
}

}  // namespace
}  // namespace veltrane::host
