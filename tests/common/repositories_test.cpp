/*
 * Tests how repository remotes are read and where a missing repository would be cloned.
 * normalize_remote turns the forms of one remote into a single RemoteKey, and remote_repo_name
 * takes the repository name and owner from a remote. list_clone_candidates and plan_clone then
 * decide which folders to look in or clone into. GitRunnerTest runs the real git program against
 * throwaway local repositories, in an environment cut off from the machine's own git
 * configuration. It checks what GitRunner reports and that its error text never names the folder.
 */
#include "common/repositories.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "base/text.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::common {
namespace {

namespace fs = std::filesystem;
using Kind = RepoError::Kind;
using test::TempFolder;

// Web, ssh and short forms all reduce to host plus path. The host is lower-cased and the path
// keeps its case. A ".git" suffix, repeated or trailing slashes, a port and the user are all
// dropped.
TEST(NormalizeRemote, TheFormsOfOneRepositoryMeet) {
  const RemoteKey key{"github.com", "Acme/App"};
  for (std::string_view remote :
       {"https://github.com/Acme/App", "https://github.com/Acme/App.git",
        "https://GitHub.COM/Acme/App/", "http://github.com//Acme/App.git//",
        "ssh://git@github.com/Acme/App.git", "ssh://git@GITHUB.com:22/Acme/App",
        "git@github.com:Acme/App.git", "git@GitHub.com:Acme/App", "me@github.com:/Acme/App/"}) {
    auto normalized = normalize_remote(remote);
    ASSERT_TRUE(normalized.has_value()) << remote;
    EXPECT_EQ(*normalized, key) << remote;
  }
  // Only the path's case differs, and the keys differ, so owner and name are compared with case.
  auto other_case = normalize_remote("https://github.com/acme/app");
  ASSERT_TRUE(other_case.has_value());
  EXPECT_NE(*other_case, key);
}

// Each of these is refused with the same message: surrounding or inner spaces, a ';', a short form
// missing '@' or ':', a path that is empty or only ".git", an ssh remote with no host, a host
// containing a space, and the empty string.
TEST(NormalizeRemote, RefusesWhatNamesNoRepository) {
  for (std::string_view remote :
       {" git@github.com:acme/app", "git@github.com:acme/app ", "git@github.com:acme/app;x",
        "git@github.com:acme/my app", "github.com:acme/app", "git@github.com/acme/app",
        "https://github.com/.git", "https://github.com/", "https://github.com//",
        "git@github.com:.git", "git@github.com:", "git@github.com:/", "ssh:///acme/app",
        "https://exa mple.com/a", ""}) {
    auto normalized = normalize_remote(remote);
    ASSERT_FALSE(normalized.has_value()) << remote;
    EXPECT_EQ(normalized.error().message(), "repository remote is invalid");
  }
}

TEST(RemoteRepoName, TakesTheLastPieceAndItsOwner) {
  struct Case {
    std::string_view remote;
    std::optional<RepoName> name;
  };
  // The name is the last path piece without ".git". The owner is the piece before it, or nullopt
  // when there is only one piece. Remotes whose last piece is empty or only ".git", and text that
  // fits no remote form, give nullopt.
  const Case cases[] = {
      {"https://github.com/acme/app.git", RepoName{"app", "acme"}},
      {"https://github.com/group/sub/app/", RepoName{"app", "sub"}},
      {"ssh://git@host.example/app", RepoName{"app", std::nullopt}},
      {"git@github.com:acme/app", RepoName{"app", "acme"}},
      {"git@github.com:app.git", RepoName{"app", std::nullopt}},
      {"git@github.com:", std::nullopt},
      {"git@github.com:acme/.git", std::nullopt},
      {"https://github.com/", std::nullopt},
      {"no colon at all", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(remote_repo_name(c.remote), c.name) << c.remote;
}

TEST(ListCloneCandidates, NamedFoldersFirstThenTwoLevelsOfTheRoot) {
  TempFolder temp;
  const fs::path root = temp / "src";
  // The tree contains two folders, one nested folder, two files, a link to a folder outside the
  // root and a dangling link. This lets the test show which kinds of entry are walked.
  fs::create_directories(root / "one" / "inner" / "deeper");
  fs::create_directories(root / "two");
  test::write_text(root / "file.txt", "x");
  test::write_text(root / "one" / "inner-file", "x");
  fs::create_directories(temp / "elsewhere" / "linked-inner");
  fs::create_directory_symlink(temp / "elsewhere", root / "link");
  fs::create_directory_symlink(temp / "missing", root / "dangling");

  const auto candidates = list_clone_candidates(root, "https://github.com/acme/app.git");
  ASSERT_GE(candidates.size(), 2u);
  // The first two candidates are the spots named by the remote: root/owner/name, then root/name.
  EXPECT_EQ(candidates[0], root / "acme" / "app");
  EXPECT_EQ(candidates[1], root / "app");
  const std::vector<fs::path> walk(candidates.begin() + 2, candidates.end());
  const std::set<fs::path> expected = {root / "one", root / "one" / "inner", root / "two",
                                       root / "link", root / "link" / "linked-inner"};
  // The walk visits folders one and two levels below the root, follows a link to a folder into its
  // contents, and leaves out files and the dangling link. Comparing as a set and also comparing
  // the sizes checks for no extra entries and no duplicates.
  EXPECT_EQ(std::set<fs::path>(walk.begin(), walk.end()), expected);
  EXPECT_EQ(walk.size(), expected.size());
  // Each folder's own folders come right after it.
  for (std::size_t i = 0; i < walk.size(); ++i) {
    if (walk[i].parent_path() == root) continue;
    ASSERT_GT(i, 0u);
    EXPECT_TRUE(walk[i - 1] == walk[i].parent_path() ||
                walk[i - 1].parent_path() == walk[i].parent_path())
        << walk[i];
  }

  // A remote with no name adds no named candidates, leaving only the walk. A missing root adds
  // nothing walked, so a name-only remote gives one candidate.
  const auto without_name = list_clone_candidates(root, "git@github.com:");
  EXPECT_EQ(without_name, walk);
  EXPECT_TRUE(list_clone_candidates(temp / "nowhere", "git@h.x:app").size() == 1);
}

TEST(PlanClone, ChecksInOrderAndPlansTheTarget) {
  TempFolder temp;
  const fs::path first = temp / "first";
  const fs::path later = temp / "later";
  fs::create_directories(later);
  fs::create_directories(first / "acme" / "taken");
  test::write_text(first / "acme" / "file", "x");

  struct Case {
    const char* name;
    std::string repo;
    CloneSettings settings;
    std::optional<fs::path> target;  // none: refused with `error`
    std::string error;
  };
  // The checks run in this order: approval, then whether any roots are configured, then whether
  // the first root is there (a later root is not tried in its place), then the remote's name, then
  // whether the target already exists, whether as a folder or a file. The target is placed under
  // the first root, as owner/name, or name alone when the remote has no owner.
  const Case cases[] = {
      {"not approved", "git@h.example:acme/app", {{first}, false}, {},
       "clone on demand is not approved"},
      {"not approved, no roots", "git@h.example:acme/app", {{}, false}, {},
       "clone on demand is not approved"},
      {"no roots", "git@h.example:acme/app", {{}, true}, {}, "no clone roots are configured"},
      {"first root missing", "git@h.example:acme/app", {{temp / "gone", later}, true}, {},
       "clone root is unavailable: " + (temp / "gone").string()},
      {"no name", "git@h.example:", {{later}, true}, {}, "repository remote is invalid"},
      {"an empty folder is there", "https://h.example/acme/taken", {{first}, true}, {},
       "clone target already exists: " + (first / "acme" / "taken").string()},
      {"a file is there", "https://h.example/acme/file.git", {{first}, true}, {},
       "clone target already exists: " + (first / "acme" / "file").string()},
      {"owner and name", "https://h.example/acme/app.git", {{first, later}, true},
       first / "acme" / "app", ""},
      {"name alone", "ssh://git@h.example/app", {{later}, true}, later / "app", ""},
  };
  for (const Case& c : cases) {
    // The planned request carries repo, branch and sha through. prompt_id and tool do not appear
    // in RepoCloneRequired.
    OpenLink link{c.repo, "main", "abcdef0", "p1", LaunchTool::zed};
    auto planned = plan_clone(link, c.settings);
    if (!c.target) {
      ASSERT_FALSE(planned.has_value()) << c.name;
      EXPECT_EQ(planned.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(planned.has_value()) << c.name << ": " << planned.error().message();
    EXPECT_EQ(*planned, RepoLookup(RepoCloneRequired{c.repo, *c.target, "main", "abcdef0"}))
        << c.name;
  }
}

// Real git on local repositories, isolated from this machine's git configuration.
class GitRunnerTest : public ::testing::Test {
 protected:
  // HOME and the global config file point into the temp folder, and the system config is turned
  // off, so the machine's settings cannot affect git. The fixed author and committer let commits
  // succeed without a configured identity. PATH is copied so that "git" can still be found.
  void SetUp() override {
    fs::create_directories(temp_ / "home");
    environment_ = {"HOME=" + (temp_ / "home").string(), "GIT_CONFIG_NOSYSTEM=1",
                    "GIT_CONFIG_GLOBAL=" + (temp_ / "home" / "gitconfig").string(),
                    "GIT_AUTHOR_NAME=T", "GIT_AUTHOR_EMAIL=t@example.org",
                    "GIT_COMMITTER_NAME=T", "GIT_COMMITTER_EMAIL=t@example.org",
                    std::string("PATH=") + std::getenv("PATH")};
  }

  // Runs git -C folder with the given arguments in the isolated environment, with stdin closed. A
  // failure is recorded but the test goes on, and the function then returns an empty string
  // instead of stdout.
  std::string git(const fs::path& folder, std::vector<std::string> args) {
    base::SpawnOptions options;
    options.program = "git";
    options.args = {"-C", folder.string()};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.environment = environment_;
    options.stdin_mode = base::StdioMode::null;
    auto run = base::run_process(options);
    EXPECT_TRUE(run && run->status.success()) << "git " << args[0] << ": " << (run ? run->err : "");
    return run ? std::string(run->out) : std::string();
  }

  fs::path make_repo(const std::string& name, std::optional<std::string> origin) {
    const fs::path folder = temp_ / name;
    fs::create_directories(folder);
    git(folder, {"init", "--quiet", "--initial-branch=main"});
    if (origin) git(folder, {"remote", "add", "origin", *origin});
    return folder;
  }

  // The runner under test gets the same environment as the helper, so both see the same
  // repositories and configuration.
  GitRunner runner() const { return GitRunner("git", environment_); }

  TempFolder temp_;
  std::vector<std::string> environment_;
};

TEST_F(GitRunnerTest, ReadsTheOrigin) {
  const fs::path repo = make_repo("app", "git@github.com:acme/app.git");
  EXPECT_EQ(runner().read_origin_url(repo), "git@github.com:acme/app.git");

  const fs::path bare = make_repo("bare", std::nullopt);
  auto missing = runner().read_origin_url(bare);
  // With no origin remote, the error kind is GitFailed. first holds the command text with "<repo>"
  // in place of the folder, and second holds git's own output, which mentions origin. The full
  // message must not contain the folder path.
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Kind::GitFailed);
  EXPECT_EQ(missing.error().first, "git -C <repo> remote get-url origin");
  EXPECT_NE(missing.error().second.find("origin"), std::string::npos) << missing.error().second;
  EXPECT_EQ(missing.error().message().find(bare.string()), std::string::npos);

  auto no_git = GitRunner((temp_ / "no-such-git").string(), environment_).read_origin_url(repo);
  ASSERT_FALSE(no_git.has_value());
  // When the git executable is missing, the message ends with the operating system's error text
  // instead of git output.
  EXPECT_EQ(no_git.error().message(),
            "git command failed: git -C <repo> remote get-url origin: No such file or directory");
}

TEST_F(GitRunnerTest, FindsBranchesAndCommits) {
  const fs::path repo = make_repo("app", "https://github.com/acme/app");
  git(repo, {"commit", "--quiet", "--allow-empty", "-m", "first"});
  // rev-parse output ends with a newline, which is trimmed so the id can be reused as an argument.
  const std::string head(base::trim_white_space(git(repo, {"rev-parse", "HEAD"})));
  // Writing a ref under refs/remotes/origin by hand creates a branch that exists only on the
  // remote side. find_branch must report it as found.
  git(repo, {"update-ref", "refs/remotes/origin/only-remote", head});

  EXPECT_EQ(runner().find_branch(repo, "main"), true);
  EXPECT_EQ(runner().find_branch(repo, "only-remote"), true);
  EXPECT_EQ(runner().find_branch(repo, "nowhere"), false);
  EXPECT_EQ(runner().has_commit(repo, head), true);
  // A seven-character prefix of the commit id is accepted as well as the full id.
  EXPECT_EQ(runner().has_commit(repo, head.substr(0, 7)), true);
  EXPECT_EQ(runner().has_commit(repo, std::string(40, 'a')), false);
  // git_succeeds gives false, not an error, when git runs but fails, as it does outside a
  // repository.
  EXPECT_EQ(runner().git_succeeds(temp_ / "not-a-repo", {"status"}), false);

  auto no_git = GitRunner((temp_ / "no-such-git").string(), environment_).find_branch(repo, "x");
  ASSERT_FALSE(no_git.has_value());
  // The failed command text shows that find_branch first checks the local ref refs/heads/<name>.
  EXPECT_EQ(no_git.error().first, "git -C <repo> rev-parse --verify --quiet refs/heads/x");
}

TEST(GitCommandText, NeverNamesTheFolder) {
  const std::vector<std::string> args = {"cat-file", "-e", "abc^{commit}"};
  // The folder is always written as "<repo>" after -C, and the remaining arguments follow
  // unchanged, even with no arguments at all.
  EXPECT_EQ(git_command_text(args), "git -C <repo> cat-file -e abc^{commit}");
  EXPECT_EQ(git_command_text({}), "git -C <repo>");
}

}  // namespace
}  // namespace veltrane::common
