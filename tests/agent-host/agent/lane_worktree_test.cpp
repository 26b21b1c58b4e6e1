#include "agent-host/src/agent/lane_worktree.hpp"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/git_sandbox.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::host {
namespace {

namespace fs = std::filesystem;
using test::GitSandbox;
using ::testing::StartsWith;

class LaneWorktree : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = git.make_repo("app");
    lanes = git.root() / "app.worktrees";
  }

  fs::path made_lane(const std::string& name = "lane-1") {
    auto record = create_lane_worktree(repo, name);
    EXPECT_TRUE(record) << record.error();
    return record ? record->path : fs::path();
  }

  bool has_branch(const std::string& branch) {
    return git.git_code(repo, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}) == 0;
  }

  std::string head_branch(const fs::path& dir) {
    return git.git_code(dir, {"symbolic-ref", "--quiet", "HEAD"}) == 0
               ? git.git(dir, {"symbolic-ref", "--short", "HEAD"})
               : "";
  }

  fs::path landed_record(const std::string& branch) {
    return landed_record_path(repo / ".git", branch);
  }

  // The lane's task branch committed on, landed on main, and recorded as the land script does.
  void land(const fs::path& lane, const std::string& branch) {
    git.commit(lane, branch_leaf(branch) + ".txt", "work\n");
    git.git(repo, {"merge", "--quiet", "--ff-only", branch});
    test::write_text(landed_record(branch), git.git(lane, {"rev-parse", "HEAD"}) + "\n");
  }

  GitSandbox git;
  fs::path repo;
  fs::path lanes;
};

TEST_F(LaneWorktree, MadeDetachedThenFoundAgain) {
  auto first = create_lane_worktree(repo, "lane-1");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (WorktreeRecord{lanes / "lane-1", "", "main", repo, true}));
  EXPECT_EQ(head_branch(first->path), "") << "detached";
  EXPECT_EQ(git.git(first->path, {"rev-parse", "HEAD"}), git.git(repo, {"rev-parse", "main"}));
  EXPECT_TRUE(fs::is_regular_file(repo / ".git" / "veltrane" / "land.sh"));

  auto again = create_lane_worktree(repo, "lane-1");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, (WorktreeRecord{lanes / "lane-1", "", "main", repo, false}));

  ASSERT_TRUE(switch_lane_to_task_branch(first->path, "T-1", "T-1", "", true));
  auto on_task = create_lane_worktree(repo, "lane-1");
  ASSERT_TRUE(on_task) << on_task.error();
  EXPECT_EQ(*on_task, (WorktreeRecord{lanes / "lane-1", "T-1", "main", repo, false}));
}

TEST_F(LaneWorktree, CreationRefusals) {
  for (const char* bad : {"a/b", "", "-x", "x.lock", "a b"}) {
    EXPECT_EQ(create_lane_worktree(repo, bad).error(), std::string("not a usable lane folder: ") + bad);
  }

  // A folder at the target that git does not know (left after a crash): kept, and refused.
  test::write_text(lanes / "lane-9" / "notes.txt", "mine\n");
  EXPECT_EQ(create_lane_worktree(repo, "lane-9").error(),
            (lanes / "lane-9").string() + " exists and is not this lane's worktree");
  EXPECT_EQ(test::read_text(lanes / "lane-9" / "notes.txt"), "mine\n");

  // A registered lane whose folder was deleted by hand: git forgets it and a new one is made.
  const fs::path lane = made_lane("lane-2");
  fs::remove_all(lane);
  auto remade = create_lane_worktree(repo, "lane-2");
  ASSERT_TRUE(remade) << remade.error();
  EXPECT_TRUE(remade->created);

  const fs::path plain = git.root() / "plain";
  fs::create_directories(plain);
  EXPECT_THAT(create_lane_worktree(plain, "lane-1").error(),
              StartsWith("git worktree list --porcelain failed: fatal: not a git repository"));

  const fs::path detached = git.make_repo("detached");
  git.git(detached, {"checkout", "--quiet", "--detach"});
  EXPECT_EQ(create_lane_worktree(detached, "lane-1").error(),
            detached.string() + " is on a detached HEAD, so there is no branch to work from");
  EXPECT_FALSE(fs::exists(git.root() / "detached.worktrees"));
}

TEST_F(LaneWorktree, SwitchChecksTheLaneFirst) {
  const fs::path lane = made_lane();
  const std::string tip = git.git(lane, {"rev-parse", "HEAD"});
  EXPECT_EQ(switch_lane_to_task_branch(lane, "T-1", "bad name", "", true).error(),
            "not a usable branch name: bad name");
  EXPECT_EQ(switch_lane_to_task_branch(lane, "T 1", "T-1", "", true).error(),
            "not a usable branch name: T-1");

  // A changed tracked file refuses the switch and the lane stays as it was.
  test::write_text(lane / "README", "edited\n");
  EXPECT_EQ(switch_lane_to_task_branch(lane, "T-1", "T-1", "", true).error(),
            "the lane's worktree has uncommitted changes");
  EXPECT_EQ(head_branch(lane), "");
  EXPECT_EQ(test::read_text(lane / "README"), "edited\n");
  EXPECT_FALSE(has_branch("T-1"));
  git.git(lane, {"checkout", "--quiet", "--", "README"});

  // Untracked files do not count, and stay.
  test::write_text(lane / "scratch.txt", "notes\n");
  auto record = switch_lane_to_task_branch(lane, "T-1", "T-1", "", true);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(*record, (WorktreeRecord{fs::canonical(lane), "T-1", "main", repo, false}));
  EXPECT_EQ(head_branch(lane), "T-1");
  EXPECT_EQ(git.git(lane, {"rev-parse", "HEAD"}), tip) << "a new branch starts at main's tip";
  EXPECT_TRUE(fs::exists(lane / "scratch.txt"));

  // A branch checked out in the main checkout is refused.
  git.git(repo, {"checkout", "--quiet", "-b", "T-5"});
  EXPECT_EQ(switch_lane_to_task_branch(lane, "T-5", "T-5", "T-1", false).error(),
            "the task's branch T-5 is checked out in another worktree");
  EXPECT_EQ(head_branch(lane), "T-1");
  git.git(repo, {"checkout", "--quiet", "main"});

  // So is one of the key's branches checked out in another linked worktree.
  ASSERT_TRUE(create_task_worktree(repo, "T-6", "T-6-own"));
  EXPECT_EQ(switch_lane_to_task_branch(lane, "T-6", "T-6", "T-1", false).error(),
            "the task's branch T-6-own is checked out in another worktree");

  // The lane's own branch is not "elsewhere": switching to it again is fine.
  auto same = switch_lane_to_task_branch(lane, "T-1", "T-1", "T-1", false);
  ASSERT_TRUE(same) << same.error();
  EXPECT_TRUE(has_branch("T-1"));
}

TEST_F(LaneWorktree, SwitchClearsThePreviousBranch) {
  struct Case {
    const char* name;
    bool merged;
    bool keep;
    const char* previous;  // empty: the task's branch "T-1"
    bool branch_stays;
  };
  const Case cases[] = {
      {"merged, not kept", true, false, "", false},
      {"merged, kept", true, true, "", true},
      {"unmerged: git refuses the safe delete", false, false, "", true},
      {"previous equals the main checkout's branch", true, false, "main", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a lane and task branches of its own in the one repository.
    ++n;
    const std::string first = "A-" + std::to_string(n);
    const std::string second = "B-" + std::to_string(n);
    const fs::path lane = made_lane("lane-" + std::to_string(n));
    ASSERT_TRUE(switch_lane_to_task_branch(lane, first, first, "", true));
    if (c.merged) {
      land(lane, first);
    } else {
      git.commit(lane, "wip.txt", "wip\n");
      test::write_text(landed_record(first), "0\n");
    }
    const std::string previous = *c.previous ? c.previous : first;
    auto record = switch_lane_to_task_branch(lane, second, second, previous, c.keep);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->branch, second);
    EXPECT_EQ(has_branch(first), c.branch_stays);
    EXPECT_TRUE(has_branch("main"));
    // The landed record goes with the previous branch, kept or not; a previous branch that is
    // main's leaves the task branch's record alone.
    EXPECT_EQ(fs::exists(landed_record(first)), previous != first);
  }
}

TEST_F(LaneWorktree, ReadyForTheNextTask) {
  const fs::path lane = made_lane();
  EXPECT_TRUE(lane_ready_for_next_task(lane, "", false)) << "fresh, at main's tip";

  ASSERT_TRUE(switch_lane_to_task_branch(lane, "T-1", "T-1", "", true));
  git.commit(lane, "t1.txt", "work\n");
  EXPECT_FALSE(lane_ready_for_next_task(lane, "T-1", false)) << "ahead of main, not landed";
  EXPECT_TRUE(lane_ready_for_next_task(lane, "T-1", true)) << "clean is enough";

  land(lane, "T-1");
  EXPECT_TRUE(lane_ready_for_next_task(lane, "T-1", false)) << "on main's tip after landing";
  git.commit(repo, "other.txt", "main moved\n");
  EXPECT_TRUE(lane_ready_for_next_task(lane, "T-1", false)) << "main moved, but T-1 landed";
  EXPECT_FALSE(lane_ready_for_next_task(lane, "", false)) << "main moved, no branch to look up";
  fs::remove(landed_record("T-1"));
  EXPECT_FALSE(lane_ready_for_next_task(lane, "T-1", false)) << "main moved, no landed record";

  test::write_text(lane / "README", "edited\n");
  EXPECT_FALSE(lane_ready_for_next_task(lane, "T-1", true)) << "changed tracked file";
  EXPECT_FALSE(lane_ready_for_next_task(git.root() / "missing", "", true));
}

TEST_F(LaneWorktree, RemovalNeverLosesWork) {
  // Detached and clean: removed without any merge check.
  const fs::path clean = made_lane("lane-a");
  EXPECT_TRUE(remove_lane_worktree(clean, false));
  EXPECT_FALSE(fs::exists(clean));

  // Untracked files keep a lane: removal does not force.
  const fs::path untracked = made_lane("lane-b");
  test::write_text(untracked / "scratch.txt", "notes\n");
  EXPECT_FALSE(remove_lane_worktree(untracked, false));
  EXPECT_TRUE(fs::exists(untracked / "scratch.txt"));

  // An unmerged branch keeps the worktree and the branch.
  const fs::path unmerged = made_lane("lane-c");
  ASSERT_TRUE(switch_lane_to_task_branch(unmerged, "T-3", "T-3", "", true));
  git.commit(unmerged, "t3.txt", "work\n");
  EXPECT_FALSE(remove_lane_worktree(unmerged, false));
  EXPECT_TRUE(fs::exists(unmerged / "t3.txt"));
  EXPECT_TRUE(has_branch("T-3"));

  // Merged: removed, its branch deleted unless kept, its landed record deleted either way.
  for (const bool keep : {false, true}) {
    const std::string branch = keep ? "T-5" : "T-4";
    const fs::path lane = made_lane(keep ? "lane-e" : "lane-d");
    ASSERT_TRUE(switch_lane_to_task_branch(lane, branch, branch, "", true));
    land(lane, branch);
    EXPECT_TRUE(remove_lane_worktree(lane, keep)) << branch;
    EXPECT_FALSE(fs::exists(lane));
    EXPECT_EQ(has_branch(branch), keep);
    EXPECT_FALSE(fs::exists(landed_record(branch)));
  }

  EXPECT_FALSE(remove_lane_worktree(git.root() / "missing", false));
}

}  // namespace
}  // namespace veltrane::host
