/*
 * Checks the worktree helpers against real git repositories made in a sandbox. It covers parsing
 * of porcelain worktree lists, the branch-name, leaf and folder rules, and the git runner's output
 * trimming, errors and common-dir lookup. It also covers create_task_worktree, which makes or
 * finds a task's worktree in the `.worktrees` folder beside the checkout and writes the land
 * script under `.git/veltrane`. The tests that touch git each build a fresh repository on main,
 * then drive git directly to set up branches, detached heads or blocking files before calling the
 * code under test.
 */
#include "agent-host/src/agent/worktree.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/git_sandbox.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::host {
namespace {

namespace fs = std::filesystem;
using test::GitSandbox;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Returns the file's inode number, or 0 when stat fails. Two readings compare equal only if the
// file was not replaced, so the tests use this to tell an untouched file from one rewritten by a
// new file and a rename.
ino_t inode_of(const fs::path& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The input has a stray branch line before any worktree line, which is dropped. It also has a
// detached entry and a tag ref, both of which give an empty branch. The same text is then fed with
// CRLF endings, a bare repository is listed, and empty input is tried.
TEST(WorktreeList, PorcelainForms) {
  const std::string lf =
      "branch refs/heads/ignored\n"
      "worktree /src/app\nHEAD 1111\nbranch refs/heads/main\n\n"
      "worktree /src/app.worktrees/T-1\nHEAD 2222\nbranch refs/heads/feature/T-1\n\n"
      "worktree /src/app.worktrees/lane\nHEAD 3333\ndetached\n\n"
      "worktree /src/app.worktrees/tag\nHEAD 4444\nbranch refs/tags/v1\nlocked\n";
  // Only refs/heads/ names become branches, with that prefix removed. Detached, tag and bare
  // entries keep their path with an empty branch, and a trailing locked line changes nothing.
  const std::vector<WorktreeEntry> expected = {{"/src/app", "main"},
                                               {"/src/app.worktrees/T-1", "feature/T-1"},
                                               {"/src/app.worktrees/lane", ""},
                                               {"/src/app.worktrees/tag", ""}};
  EXPECT_EQ(parse_worktree_list(lf), expected);
  // Puts a carriage return before each newline, so the parser has to strip it and still give the
  // same entries.
  std::string crlf;
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_EQ(parse_worktree_list(crlf), expected);
  EXPECT_THAT(parse_worktree_list("worktree /srv/repo.git\nbare\n"),
              ElementsAre(WorktreeEntry{"/srv/repo.git", ""}));
  EXPECT_TRUE(parse_worktree_list("").empty());
}

TEST(WorktreeFacts, BranchNames) {
  // The good names mix letters, digits, '-', '.', '_' and '/'. The bad ones cover empty and
  // over-long names, a leading '-', '.' or '/', a trailing '.' or '/', doubled dots or slashes, a
  // .lock suffix, non-ASCII bytes, blanks and characters git gives meaning to.
  for (const char* good : {"T-12-fix", "feature/T-12", "x-", "a", "v1.2_x"}) {
    EXPECT_TRUE(is_usable_branch_name(good)) << good;
  }
  for (const std::string& bad :
       {std::string(), std::string(121, 'a'), std::string("-x"), std::string(".x"), std::string("/x"),
        std::string("x."), std::string("x/"), std::string("a..b"), std::string("a//b"),
        std::string("x.lock"), std::string("caf\xc3\xa9"), std::string("a b"), std::string("a@b"),
        std::string("a~1"), std::string("a:b"), std::string("a\\b")}) {
    EXPECT_FALSE(is_usable_branch_name(bad)) << bad;
  }
  // 120 characters is accepted while the 121-character name above is rejected, so 120 is the
  // limit.
  EXPECT_TRUE(is_usable_branch_name(std::string(120, 'a')));
  // branch_leaf turns each '/' into '-', so the distinct branches a/b and a-b share one leaf.
  // PrunedFolderAndTakenLeaf shows a taken leaf getting a numbered suffix.
  EXPECT_EQ(branch_leaf("a/b/c"), "a-b-c");
  EXPECT_EQ(branch_leaf("a/b"), branch_leaf("a-b"));
  // Landed records sit under the common git dir at veltrane/landed/<leaf>, so fix/login is stored
  // as fix-login.
  EXPECT_EQ(landed_record_path("/r/.git", "fix/login"), fs::path("/r/.git/veltrane/landed/fix-login"));
}

TEST(WorktreeFacts, FoldersAndContainment) {
  // worktrees_folder appends .worktrees to the checkout's own name in its parent, and a trailing
  // slash is ignored. The root has no parent, so it gives an error.
  EXPECT_EQ(worktrees_folder("/work/app").value(), fs::path("/work/app.worktrees"));
  EXPECT_EQ(worktrees_folder("/work/app/").value(), fs::path("/work/app.worktrees"));
  EXPECT_EQ(worktrees_folder("/").error(), "the checkout has no parent folder");
  // is_inside_folder compares whole path components, so /a/t10 is not inside /a/t1. A folder
  // counts as inside itself, and doubled or trailing slashes make no difference.
  EXPECT_TRUE(is_inside_folder("/a/t1/x", "/a/t1"));
  EXPECT_TRUE(is_inside_folder("/a/t1/", "/a/t1"));
  EXPECT_TRUE(is_inside_folder("/a//t1", "/a/t1/"));
  EXPECT_FALSE(is_inside_folder("/a/t10", "/a/t1"));
  EXPECT_FALSE(is_inside_folder("/a", "/a/t1"));
}

TEST(GitRunner, OutputErrorsAndCommonDir) {
  GitSandbox git;
  const fs::path repo = git.make_repo("app");
  // Trailing white space goes, leading stays.
  git.git(repo, {"config", "x.y", "  spaced  "});
  // run_git trims trailing white space only, so a value stored with two blanks on each side comes
  // back with just the leading two.
  EXPECT_EQ(run_git(repo, {"config", "x.y"}).value(), "  spaced");
  EXPECT_EQ(run_git(repo, {"status", "--porcelain"}).value(), "");

  // Outside any repository git fails. The error starts with the git command that was run and
  // carries git's own fatal message.
  const fs::path outside = git.root() / "plain";
  fs::create_directories(outside);
  auto listed = list_worktrees(outside);
  ASSERT_FALSE(listed);
  EXPECT_THAT(listed.error(), StartsWith("git worktree list --porcelain failed: fatal: not a git repository"));
  EXPECT_THAT(git_common_dir(outside).error(), StartsWith("git rev-parse --git-common-dir failed: fatal:"));

  // A linked worktree reports the main checkout's .git as its common dir. list_worktrees gives the
  // main checkout first, then the linked one with its branch.
  git.git(repo, {"worktree", "add", "--quiet", "-b", "T-1", (git.root() / "linked").string()});
  EXPECT_EQ(git_common_dir(repo).value(), repo / ".git");
  EXPECT_EQ(git_common_dir(git.root() / "linked").value(), repo / ".git");
  EXPECT_THAT(list_worktrees(repo).value(),
              ElementsAre(WorktreeEntry{repo, "main"}, WorktreeEntry{git.root() / "linked", "T-1"}));
}

TEST(TaskWorktree, MadeThenFoundAgain) {
  GitSandbox git;
  const fs::path repo = git.make_repo("app");
  // The first call makes app.worktrees/feature-T-12 beside the repo on a new branch starting at
  // main's commit, and marks created as true.
  auto first = create_task_worktree(repo, "T-12", "feature/T-12");
  ASSERT_TRUE(first) << first.error();
  const fs::path folder = git.root() / "app.worktrees" / "feature-T-12";
  EXPECT_EQ(*first, (WorktreeRecord{folder, "feature/T-12", "main", repo, true}));
  EXPECT_EQ(git.git(folder, {"symbolic-ref", "--short", "HEAD"}), "feature/T-12");
  EXPECT_EQ(git.git(folder, {"rev-parse", "HEAD"}), git.git(repo, {"rev-parse", "main"}));
  // The record serialises with keys in the order path, branch, base, main, created.
  EXPECT_EQ(base::dump_json_compact(worktree_record_json(*first)),
            R"({"path":")" + folder.string() + R"(","branch":"feature/T-12","base":"main","main":")" +
                repo.string() + R"(","created":true})");

  // Making a worktree also writes the land script into the common git dir. Its inode is kept so
  // the second call can be shown to leave the file alone.
  const fs::path script = repo / ".git" / "veltrane" / "land.sh";
  EXPECT_EQ(test::read_text(script), land_script_text());
  const ino_t inode = inode_of(script);

  // The same key and branch again find the existing worktree, and created is now false.
  auto again = create_task_worktree(repo, "T-12", "feature/T-12");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, (WorktreeRecord{folder, "feature/T-12", "main", repo, false}));
  EXPECT_EQ(inode_of(script), inode) << "an unchanged script is not written again";

  // Another branch of the same key is the task's too.
  auto first_of_key = create_task_worktree(repo, "T-13", "T-13-a");
  ASSERT_TRUE(first_of_key) << first_of_key.error();
  // A different branch under key T-13 returns T-13-a's worktree, because the key already has a
  // branch. T-13-b is not made.
  auto by_key = create_task_worktree(repo, "T-13", "T-13-b");
  ASSERT_TRUE(by_key) << by_key.error();
  EXPECT_EQ(*by_key, (WorktreeRecord{first_of_key->path, "T-13-a", "main", repo, false}));
}

TEST(TaskWorktree, ChoosesExistingBranches) {
  GitSandbox git;
  const fs::path repo = git.make_repo("app");
  // T-12 sits at main's commit and T-12-old is one commit ahead. T-123 and t-12-lower are built on
  // top as near misses for key T-12: one has no separator after the key and the other differs in
  // case.
  git.git(repo, {"branch", "T-12"});
  git.git(repo, {"checkout", "--quiet", "-b", "T-12-old"});
  const std::string newer = git.commit(repo, "a.txt", "a\n");
  git.git(repo, {"checkout", "--quiet", "-b", "T-123"});
  git.commit(repo, "b.txt", "b\n");
  git.git(repo, {"checkout", "--quiet", "-b", "t-12-lower"});
  git.commit(repo, "c.txt", "c\n");
  git.git(repo, {"checkout", "--quiet", "main"});

  // Neither T-123 nor t-12-lower belongs to T-12; of T-12 and T-12-old the newer commit wins.
  auto record = create_task_worktree(repo, "T-12", "T-12-login");
  ASSERT_TRUE(record) << record.error();
  // T-12-old wins over T-12 because its tip is newer. The folder takes that branch's leaf even
  // though T-12-login was asked for.
  EXPECT_EQ(record->branch, "T-12-old");
  EXPECT_EQ(record->path, git.root() / "app.worktrees" / "T-12-old");
  EXPECT_TRUE(record->created);
  EXPECT_EQ(git.git(record->path, {"rev-parse", "HEAD"}), newer);

  // The exact branch exists without a worktree: taken without making a new one.
  auto exact = create_task_worktree(repo, "", "T-123");
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->branch, "T-123");
  // The worktree starts at the existing branch's tip, which is ahead of main, rather than at main.
  EXPECT_EQ(git.git(repo, {"rev-parse", "T-123"}), git.git(exact->path, {"rev-parse", "HEAD"}));
}

TEST(TaskWorktree, PrunedFolderAndTakenLeaf) {
  GitSandbox git;
  const fs::path repo = git.make_repo("app");
  // A folder left from an older task with the same leaf.
  fs::create_directories(git.root() / "app.worktrees" / "T-7");
  // The leaf T-7 is already taken by a stray folder, so the worktree goes to T-7-2.
  auto first = create_task_worktree(repo, "T-7", "T-7");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->path, git.root() / "app.worktrees" / "T-7-2");

  // Deleting the folder behind git's back leaves git's worktree entry pointing nowhere. The next
  // call still reports created and rebuilds a full checkout at the same T-7-2 path.
  fs::remove_all(first->path);
  auto remade = create_task_worktree(repo, "T-7", "T-7");
  ASSERT_TRUE(remade) << remade.error();
  EXPECT_TRUE(remade->created);
  EXPECT_EQ(remade->path, git.root() / "app.worktrees" / "T-7-2");
  EXPECT_TRUE(fs::exists(remade->path / "README"));
}

TEST(TaskWorktree, Failures) {
  GitSandbox git;
  const fs::path repo = git.make_repo("app");
  EXPECT_EQ(create_task_worktree(repo, "T-1", "bad name").error(), "not a usable branch name: bad name");
  // An unusable key gives the same message, naming the requested branch T-1.
  EXPECT_EQ(create_task_worktree(repo, "T 1", "T-1").error(), "not a usable branch name: T-1");

  const fs::path plain = git.root() / "plain";
  fs::create_directories(plain);
  EXPECT_THAT(create_task_worktree(plain, "T-1", "T-1").error(),
              StartsWith("git worktree list --porcelain failed: fatal: not a git repository"));

  // Here the main checkout is on T-1-x, which belongs to key T-1. Both the key lookup and an exact
  // request for T-1-x are refused, since git cannot check out one branch in two worktrees.
  git.git(repo, {"checkout", "--quiet", "-b", "T-1-x"});
  EXPECT_EQ(create_task_worktree(repo, "T-1", "T-1").error(),
            "the task's branch T-1-x is checked out in " + repo.string() + " itself");
  EXPECT_EQ(create_task_worktree(repo, "", "T-1-x").error(),
            "the task's branch T-1-x is checked out in " + repo.string() + " itself");

  // A detached main checkout has no branch to base on. The check runs before the land script is
  // written, so .git/veltrane must not appear.
  const fs::path detached = git.make_repo("detached");
  git.git(detached, {"checkout", "--quiet", "--detach"});
  EXPECT_EQ(create_task_worktree(detached, "T-1", "T-1").error(),
            detached.string() + " is on a detached HEAD, so there is no branch to work from");
  EXPECT_FALSE(fs::exists(detached / ".git" / "veltrane")) << "nothing is written before the checks pass";

  // A regular file where the veltrane folder belongs makes the script write fail with that path
  // and the system's reason.
  const fs::path blocked = git.make_repo("blocked");
  test::write_text(blocked / ".git" / "veltrane", "a file where the folder goes");
  EXPECT_THAT(create_task_worktree(blocked, "T-1", "T-1").error(),
              StartsWith("cannot write " + (blocked / ".git" / "veltrane").string() + ": "));

  // After returning to main so the branch check passes, a file named app.worktrees blocks creation
  // of the worktrees folder.
  git.git(repo, {"checkout", "--quiet", "main"});
  test::write_text(git.root() / "app.worktrees", "a file in the way");
  EXPECT_THAT(create_task_worktree(repo, "T-1", "T-1").error(),
              StartsWith("cannot create " + (git.root() / "app.worktrees").string() + ": "));
}

TEST(LandScriptFile, WrittenOnlyWhenDifferent) {
  GitSandbox git;
  const fs::path repo = git.make_repo("app");
  // The script path is .git/veltrane/land.sh. The text must open with a shebang, hold no carriage
  // returns, and have every byte between 1 and 126.
  auto path = write_land_script(repo);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, repo / ".git" / "veltrane" / "land.sh");
  const std::string_view text = land_script_text();
  EXPECT_TRUE(text.starts_with("#!/bin/sh\n# Veltrane: land this task's branch on the branch the main "
                               "checkout is on.\n"));
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return c > 0 && c < 0x7f; }));

  // A second write with identical content keeps the inode, so the file was not replaced.
  const ino_t inode = inode_of(*path);
  ASSERT_TRUE(write_land_script(repo));
  EXPECT_EQ(inode_of(*path), inode);

  // A CRLF copy, a half-length prefix and a one-character file are each replaced by the exact
  // text. This shows the comparison covers the whole content, not just a length or a prefix.
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  for (const std::string& stale : {crlf, std::string(text.substr(0, text.size() / 2)), std::string("x")}) {
    test::write_text(*path, stale);
    ASSERT_TRUE(write_land_script(repo));
    EXPECT_EQ(test::read_text(*path), text);
  }
  // A missing script is written again.
  fs::remove(*path);
  ASSERT_TRUE(write_land_script(repo));
  EXPECT_EQ(test::read_text(*path), text);
  // Written beside the script and renamed: no temporary file is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(path->parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace veltrane::host
