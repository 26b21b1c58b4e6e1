/*
 * Checks finding a local clone for a repository link under configured clone roots, running git
 * through a wrapper script that logs a folder for each call so tests can count which folders were
 * asked. Each test builds clones with chosen origins under a roots folder. A clone in the owner
 * and name folder is preferred over one found by listing down to two levels, and the link's branch
 * and commit are checked in the chosen clone. With no clone, the answer is a clone target when
 * cloning is approved, or an error.
 */
#include "agent-host/src/agent/discovery.hpp"

#include <algorithm>
#include <filesystem>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.hpp"
#include "tests/support/git_sandbox.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::host {
namespace {

namespace fs = std::filesystem;
using common::CloneSettings;
using common::OpenLink;
using common::RepoCloneRequired;
using common::RepoFound;
using test::GitSandbox;

constexpr std::string_view kRemote = "https://github.com/acme/app.git";

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    roots = git.root() / "roots";
    fs::create_directories(roots);
    // A git that logs the folder of every call, to see which folders were asked.
    const auto real = base::locate_program("git", std::getenv("PATH"));
    ASSERT_TRUE(real);
    wrapper = git.root() / "git-logging";
    // The script logs its second argument to the calls file, then runs the real git with every
    // argument unchanged.
    test::write_text(wrapper, "#!/bin/sh\nprintf '%s\\n' \"$2\" >> '" + (git.root() / "calls").string() +
                                  "'\nexec " + *real + " \"$@\"\n");
    // Owner permissions include execute, so the script can run.
    fs::permissions(wrapper, fs::perms::owner_all);
  }

  // A clone at `dir` whose origin is `origin`.
  fs::path clone_at(const fs::path& dir, std::string_view origin) {
    fs::create_directories(dir);
    git.git(dir, {"init", "--quiet"});
    git.commit(dir, "README", "x\n");
    git.git(dir, {"remote", "add", "origin", std::string(origin)});
    return dir;
  }

  // approved says whether cloning on demand is allowed when no clone is found.
  std::expected<common::RepoLookup, common::RepoError> find(OpenLink link, std::vector<fs::path> folders,
                                                            bool approved = false) {
    return find_git_repositories(link, CloneSettings{std::move(folders), approved},
                                 common::GitRunner(wrapper.string()));
  }

  // Counts how often each folder was logged.
  std::map<std::string, int> calls() {
    std::map<std::string, int> count;
    const std::string text = test::read_text(git.root() / "calls");
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      ++count[text.substr(start, end - start)];
      start = end + 1;
    }
    return count;
  }

  static OpenLink link(std::string_view repo, std::optional<std::string> branch = {},
                       std::optional<std::string> sha = {}) {
    OpenLink l;
    l.repo = std::string(repo);
    l.branch = std::move(branch);
    l.sha = std::move(sha);
    return l;
  }

  GitSandbox git;
  fs::path roots;
  fs::path wrapper;
};

TEST_F(Discovery, OwnerFolderFirstThenTheListing) {
  // Both clones name the same repository, one in https and one in ssh form; the one in the owner
  // and name folder wins over the listing.
  clone_at(roots / "app", kRemote);
  clone_at(roots / "acme" / "app", "git@github.com:acme/app.git");
  auto found = find(link(kRemote), {roots});
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(std::get<RepoFound>(*found), (RepoFound{roots / "acme" / "app", "git@github.com:acme/app.git", {}, {}}));
}

TEST_F(Discovery, DepthOtherOriginsAndWorktrees) {
  // Another repository under the wanted name is passed over; a root that is itself a clone is no
  // candidate; a linked worktree is not a clone; three levels down is too deep.
  clone_at(roots / "app", "https://github.com/other/app");
  clone_at(git.root() / "rooted", kRemote);
  git.git(git.root() / "rooted", {"worktree", "add", "--quiet", "-b", "w", (roots / "wt").string()});
  clone_at(roots / "a" / "b" / "deep", kRemote);
  // None of these clones qualify, so without approval the answer is the approval error.
  EXPECT_EQ(find(link(kRemote), {roots, git.root() / "rooted"}).error().message(), "clone on demand is not approved");

  // Two levels down is still searched, and the origin matches despite the ssh form, an upper-case
  // host and no .git ending.
  const fs::path two_down = clone_at(roots / "group" / "checkout", "ssh://git@GitHub.com/acme/app");
  auto found = find(link(kRemote), {roots});
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(std::get<RepoFound>(*found).path, two_down);
}

TEST_F(Discovery, OverlappingRootsAskEachFolderOnce) {
  clone_at(roots / "group" / "x", "https://github.com/acme/other");
  clone_at(roots / "group" / "y", "https://github.com/acme/another");
  // The group folder is named three times, through roots and directly with and without a trailing
  // slash.
  EXPECT_FALSE(find(link(kRemote), {roots, roots / "group", roots / "group/"}));
  for (const auto& [folder, count] : calls()) EXPECT_EQ(count, 1) << folder;
  // Just two distinct folders were asked, each once.
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(Discovery, BranchesAndCommits) {
  // The remote has a branch that the clone knows only as origin's.
  const fs::path upstream = clone_at(git.root() / "upstream", "https://unused.example/x");
  git.git(upstream, {"branch", "feature"});
  const fs::path first = roots / "acme" / "app";
  // Cloning leaves the clone knowing feature only as origin's branch.
  git.git(git.root(), {"clone", "--quiet", upstream.string(), first.string()});
  git.git(first, {"remote", "set-url", "origin", std::string(kRemote)});
  clone_at(roots / "zz" / "later", kRemote);
  git.git(roots / "zz" / "later", {"branch", "only-later"});
  const std::string sha = git.git(first, {"rev-parse", "HEAD"});

  auto found = find(link(kRemote, "feature", sha), {roots});
  ASSERT_TRUE(found) << found.error().message();
  // The owner and name clone is chosen; the branch is found through origin and the commit is its
  // HEAD.
  EXPECT_EQ(std::get<RepoFound>(*found), (RepoFound{first, std::string(kRemote), "feature", sha}));

  // Only the chosen clone is checked, so a branch that exists only in a later matching clone is
  // reported missing.
  EXPECT_EQ(find(link(kRemote, "only-later"), {roots}).error().message(),
            "branch only-later was not found in " + first.string());
  EXPECT_EQ(find(link(kRemote, std::nullopt, std::string(40, 'a')), {roots}).error().message(),
            "commit " + std::string(40, 'a') + " was not found in " + first.string());
}

TEST_F(Discovery, NoCloneFound) {
  // Without approval there is no clone target; with approval but no roots there is nowhere to put
  // one.
  EXPECT_EQ(find(link(kRemote), {}).error().message(), "clone on demand is not approved");
  EXPECT_EQ(find(link(kRemote), {}, true).error().message(), "no clone roots are configured");
  // Approved, the first root gives the target in its owner and name folder, with the link's
  // branch.
  auto target = find(link(kRemote, "main"), {roots, git.root() / "second"}, true);
  ASSERT_TRUE(target) << target.error().message();
  EXPECT_EQ(std::get<RepoCloneRequired>(*target),
            (RepoCloneRequired{std::string(kRemote), roots / "acme" / "app", "main", {}}));
  // An existing folder at the target blocks the clone.
  fs::create_directories(roots / "acme" / "app");
  EXPECT_EQ(find(link(kRemote), {roots}, true).error().message(),
            "clone target already exists: " + (roots / "acme" / "app").string());

  // An address with white space runs no git at all.
  EXPECT_EQ(find(link("https://github.com/acme/my app"), {roots}).error().message(), "repository remote is invalid");
  // The empty calls log shows no git call happened in any of the lookups above.
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace veltrane::host
