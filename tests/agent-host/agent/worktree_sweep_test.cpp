#include <chrono>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/src/agent/worktree.hpp"
#include "tests/support/git_sandbox.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::GitSandbox;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Paths = std::vector<fs::path>;

class Sweep : public ::testing::Test {
 protected:
  void SetUp() override { repo = git.make_repo("app"); }

  // A task worktree with one commit, merged into main and recorded as the land script does.
  fs::path landed(const std::string& branch) {
    const fs::path path = task(branch);
    git.git(repo, {"merge", "--quiet", "--ff-only", branch});
    const fs::path record = landed_record_path(repo / ".git", branch);
    test::write_text(record, git.git(path, {"rev-parse", "HEAD"}) + "\n");
    return path;
  }

  fs::path task(const std::string& branch) {
    auto record = create_task_worktree(repo, "", branch);
    EXPECT_TRUE(record) << record.error();
    git.commit(record->path, branch_leaf(branch) + ".txt", "work\n");
    return record->path;
  }

  void age(const fs::path& worktree, std::chrono::hours by) {
    fs::last_write_time(worktree / ".git", fs::file_time_type::clock::now() - by);
  }

  bool has_branch(const std::string& branch) {
    return git.git_code(repo, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}) == 0;
  }

  GitSandbox git;
  fs::path repo;
};

TEST_F(Sweep, LandedWorktreeGoesOnceNoSessionUsesIt) {
  EXPECT_FALSE(has_landed_records(repo));
  const fs::path path = landed("fix/T-1");
  EXPECT_TRUE(has_landed_records(repo));

  // A busy session works in a folder inside it.
  fs::create_directories(path / "sub");
  EXPECT_THAT(remove_landed_worktrees(repo, {}, {path / "sub"}, false), IsEmpty());
  // The stale keep list does not protect a landed worktree.
  EXPECT_THAT(remove_landed_worktrees(repo, {path}, {}, true), ElementsAre(path));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(has_branch("fix/T-1")) << "kept branches stay";
  EXPECT_FALSE(fs::exists(landed_record_path(repo / ".git", "fix/T-1")));
  EXPECT_FALSE(has_landed_records(repo));

  const fs::path second = landed("T-2");
  EXPECT_THAT(remove_landed_worktrees(second, {}, {}, false), ElementsAre(second));
  EXPECT_FALSE(has_branch("T-2"));
}

TEST_F(Sweep, DirtyLandedWorktrees) {
  const fs::path tracked = landed("T-1");
  test::write_text(tracked / "README", "an edit nobody committed\n");
  const fs::path untracked = landed("T-2");
  test::write_text(untracked / "build.log", "leftovers\n");

  EXPECT_THAT(remove_landed_worktrees(repo, {}, {}, false), ElementsAre(untracked));
  EXPECT_TRUE(fs::exists(tracked / "README"));
  EXPECT_TRUE(fs::exists(landed_record_path(repo / ".git", "T-1")));
}

TEST_F(Sweep, StaleWorktrees) {
  // Merged but never landed, untouched for two days, inside the worktrees folder: removed.
  const fs::path stale = task("T-1");
  git.git(repo, {"merge", "--quiet", "--ff-only", "T-1"});
  age(stale, 48h);
  // The same made by a person beside the checkout, and one not merged: kept.
  const fs::path by_hand = git.root() / "elsewhere";
  git.git(repo, {"worktree", "add", "--quiet", "-b", "T-9", by_hand.string()});
  age(by_hand, 48h);
  const fs::path unmerged = task("T-3");
  age(unmerged, 48h);
  // Merged but only a few hours old: kept.
  const fs::path young = task("T-4");
  git.git(repo, {"merge", "--quiet", "--ff-only", "T-4"});
  age(young, 23h);

  // A session still in the stale one keeps it (the landed keep list does not).
  EXPECT_THAT(remove_landed_worktrees(repo, {stale}, {}, false), IsEmpty());
  EXPECT_THAT(remove_landed_worktrees(repo, {}, {stale}, false), ElementsAre(stale));
  EXPECT_FALSE(has_branch("T-1"));
  EXPECT_TRUE(fs::exists(by_hand));
  EXPECT_TRUE(fs::exists(unmerged));
  EXPECT_TRUE(fs::exists(young));

  // A stale worktree is never forced: untracked files keep it.
  age(young, 48h);
  test::write_text(young / "notes.txt", "mine\n");
  EXPECT_THAT(remove_landed_worktrees(repo, {}, {}, false), IsEmpty());
}

TEST_F(Sweep, LandedButNotMerged) {
  const fs::path path = landed("T-1");
  git.commit(path, "more.txt", "after the landing\n");
  EXPECT_THAT(remove_landed_worktrees(repo, {}, {}, false), IsEmpty());
  EXPECT_TRUE(fs::exists(path));
  // Nothing at all for a folder outside a repository, or a detached main checkout.
  EXPECT_THAT(remove_landed_worktrees(git.root(), {}, {}, false), IsEmpty());
  git.git(repo, {"checkout", "--quiet", "--detach"});
  git.git(path, {"reset", "--quiet", "--hard", "HEAD~1"});
  EXPECT_THAT(remove_landed_worktrees(repo, {}, {}, false), IsEmpty());
}

TEST(CollectWorktreePaths, ResolvesAndDropsMissing) {
  test::TempFolder dir;
  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  const fs::path real = fs::canonical(dir / "real");
  EXPECT_THAT(collect_worktree_paths({dir / "link", dir / "gone", dir / "real/../real"}), ElementsAre(real, real));
}

}  // namespace
}  // namespace veltrane::host
