/*
 * Checks how a changes report is built for a task. Keys are derived from a branch or folder name,
 * places are checked against the allowed folders, and the report takes its source from a live
 * worktree, its branch, a recorded landing history or the main branch's commits. Each fixture test
 * builds a fresh sandbox repository and reads the report as JSON, whose status tells why no
 * changes came back: no folder, not a git folder, nothing found, or a failed git command.
 */
#include "agent-host/src/agent/changes.hpp"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/src/agent/worktree.hpp"
#include "tests/support/git_sandbox.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::host {
namespace {

namespace fs = std::filesystem;
using test::GitSandbox;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Paths = std::vector<fs::path>;
using Keys = std::vector<std::string>;

// Compact JSON lets whole reports be compared as plain strings.
std::string compact(const base::Json& json) { return base::dump_json_compact(json); }

TEST(ChangeKeys, DerivedKeysAndMentions) {
  // In each case the first key is the name as given; after it come upper-cased letter and number
  // pairs found inside it, here ABC-12.
  EXPECT_THAT(derive_task_keys("fix/abc-12-login"), ElementsAre("fix/abc-12-login", "ABC-12"));
  // Only the first number after the letters forms a key: abc-12-13 yields ABC-12 and no ABC-13.
  EXPECT_THAT(derive_task_keys("abc-12-13"), ElementsAre("abc-12-13", "ABC-12"));
  // Underscores and dots separate parts too, and an underscore between letters and number becomes
  // a dash: a1_7 yields A1-7.
  EXPECT_THAT(derive_task_keys("a1_7.b-2"), ElementsAre("a1_7.b-2", "A1-7", "B-2"));
  // Here the name gives no key beyond itself.
  EXPECT_THAT(derive_task_keys("1a-2"), ElementsAre("1a-2"));
  // Matching ignores case, and the key may stand between dashes or slashes, even split by a slash
  // as in abc/12.
  for (const char* name : {"abc-12-login", "feature/ABC-12", "abc-12", "x/abc/12"}) {
    EXPECT_TRUE(name_mentions_key(name, "ABC-12")) << name;
  }
  // A longer number, a letter right before the key, an underscore in place of the dash, or an
  // empty name gives no mention.
  for (const char* name : {"abc-123", "xabc-12", "abc_12", ""}) EXPECT_FALSE(name_mentions_key(name, "ABC-12")) << name;
  // The abc-12x occurrence does not count, but matching goes on to the later abc-12 followed by a
  // dot.
  EXPECT_TRUE(name_mentions_key("see abc-12x and abc-12.", "abc-12"));
  EXPECT_FALSE(name_mentions_key("anything", ""));
}

// Each test gets a sandbox repository named app and the sha of its first commit, used later as the
// expected base.
class Changes : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = git.make_repo("app");
    base_sha = git.git(repo, {"rev-parse", "HEAD"});
  }

  // The sandbox root is the only allowed folder for these reports.
  base::Json report(Paths folders, Keys keys, Paths places = {}) {
    return build_changes_report(folders, keys, places, {git.root()});
  }

  GitSandbox git;
  fs::path repo;
  std::string base_sha;
};

TEST_F(Changes, StatusesWithoutChanges) {
  EXPECT_EQ(compact(report({}, {"ABC-1"})), R"({"status":"no_folder"})");
  const fs::path plain = git.root() / "plain";
  fs::create_directories(plain);
  // A folder outside any git repository, or a relative path, is reported as not_git with the path
  // as the message.
  EXPECT_EQ(compact(report({plain}, {"ABC-1"})), R"({"status":"not_git","message":")" + plain.string() + R"("})");
  EXPECT_EQ(compact(report({"relative/dir"}, {"ABC-1"})), R"({"status":"not_git","message":"relative/dir"})");
  // A place inside the repository, even one that does not exist, leads to the repository; nothing
  // there belongs to ABC-1, so the status is none.
  EXPECT_EQ(compact(report({}, {"ABC-1"}, {repo / "sub"})),
            R"({"status":"none","message":")" + repo.string() + R"("})");
  // A place outside the allowed folders is never looked at.
  EXPECT_EQ(compact(build_changes_report({}, {"ABC-1"}, {repo}, {git.root() / "elsewhere"})), R"({"status":"no_folder"})");
  // Only the first 12 places count.
  Paths places(12, plain);
  // The repository is the thirteenth place, so it is dropped and the report falls back to
  // no_folder.
  places.push_back(repo);
  EXPECT_EQ(compact(report({}, {"ABC-1"}, places)), R"({"status":"no_folder"})");
}

TEST_F(Changes, PlacesInsideAllowedFolders) {
  const Paths allowed = {repo};
  const fs::path worktrees = git.root() / "app.worktrees";
  fs::create_directories(worktrees / "T-1");
  EXPECT_TRUE(place_is_allowed(repo / "src", allowed));
  EXPECT_TRUE(place_is_allowed(worktrees / "T-1", allowed));
  // A place need not exist: a folder under the repository's sibling .worktrees folder counts, even
  // after that whole folder is removed.
  EXPECT_TRUE(place_is_allowed(worktrees / "gone", allowed));
  fs::remove_all(worktrees);
  EXPECT_TRUE(place_is_allowed(worktrees / "gone" / "deeper", allowed));
  // The parent of an allowed folder, a sibling whose name only starts the same, another
  // repository's worktrees, a path climbing out with .. and a relative path are all refused.
  EXPECT_FALSE(place_is_allowed(git.root(), allowed));
  EXPECT_FALSE(place_is_allowed(git.root() / "app2", allowed));
  EXPECT_FALSE(place_is_allowed(git.root() / "other.worktrees" / "x", allowed));
  EXPECT_FALSE(place_is_allowed(repo / ".." / "x", allowed));
  EXPECT_FALSE(place_is_allowed("app/src", allowed));
}

TEST_F(Changes, LiveWorktreeWithoutTouchingItsIndex) {
  auto record = create_task_worktree(repo, "ABC-12", "abc-12-login");
  ASSERT_TRUE(record) << record.error();
  const fs::path wt = record->path;
  // Without changes the worktree falls through to the branch, which has none either.
  base::Json branch = report({repo}, {"ABC-12"});
  ASSERT_EQ(branch["status"], "ok") << compact(branch);
  EXPECT_EQ(branch["changes"]["source"], "branch");
  EXPECT_EQ(branch["changes"]["head_sha"], base_sha);
  EXPECT_TRUE(branch["changes"]["files"].empty());

  test::write_text(wt / "README", "hello\nchanged\n");
  test::write_text(wt / "new.txt", "brand new\n");
  // Status is taken before the report so the test can show that building it left the worktree's
  // index unchanged.
  const std::string status = git.git(wt, {"status", "--porcelain"});

  // Naming the worktree folder makes the report read its uncommitted changes.
  base::Json answer = report({wt}, {"ABC-12"});
  ASSERT_EQ(answer["status"], "ok") << compact(answer);
  const base::Json& changes = answer["changes"];
  EXPECT_EQ(changes["source"], "worktree");
  EXPECT_EQ(changes["branch"], "abc-12-login");
  EXPECT_EQ(changes["base"], "main");
  EXPECT_EQ(changes["base_sha"], base_sha);
  // Uncommitted changes have no head commit, so head_sha is empty.
  EXPECT_EQ(changes["head_sha"], "");
  ASSERT_EQ(changes["files"].size(), 2u);
  EXPECT_EQ(changes["files"][0]["path"], "README");
  EXPECT_EQ(changes["files"][1]["path"], "new.txt");
  EXPECT_EQ(git.git(wt, {"status", "--porcelain"}), status);
}

TEST_F(Changes, LandingHistoryOfARemovedWorktree) {
  // The key argument is empty; the keys come from the branch name through the folder instead.
  auto record = create_task_worktree(repo, "", "abc-12-login");
  ASSERT_TRUE(record) << record.error();
  const std::string a = base_sha;
  const std::string b = git.commit(record->path, "one.txt", "1\n");
  const std::string c = git.commit(record->path, "two.txt", "2\n");
  // After main is fast-forwarded and the worktree and branch are removed, only the history file
  // still points at the task's commits.
  git.git(repo, {"merge", "--quiet", "--ff-only", "abc-12-login"});
  git.git(repo, {"worktree", "remove", record->path.string()});
  git.git(repo, {"branch", "-D", "--quiet", "abc-12-login"});
  const fs::path history = repo / ".git" / "veltrane" / "history";
  // Each history line holds a start and an end commit; the landings a to b and b to c chain into
  // one range from a to c, so earlier is 0.
  test::write_text(history / "abc-12-login", a + " " + b + "\n" + b + " " + c + "\n");

  // The removed worktree's folder names the repository and yields the keys.
  base::Json joined = report({record->path}, {});
  ASSERT_EQ(joined["status"], "ok") << compact(joined);
  EXPECT_EQ(joined["changes"]["source"], "landed");
  EXPECT_EQ(joined["changes"]["branch"], "abc-12-login");
  EXPECT_EQ(joined["changes"]["base_sha"], a);
  EXPECT_EQ(joined["changes"]["head_sha"], c);
  EXPECT_EQ(joined["changes"]["earlier"], 0);
  EXPECT_EQ(joined["changes"]["files"].size(), 2u);

  // A CRLF line end is accepted, and the third line starts a second range; the joined range a to c
  // is listed first and reported, the other counted as earlier.
  test::write_text(history / "abc-12-login", a + " " + b + "\r\n" + b + " " + c + "\n" + a + " " + b + "\n");
  EXPECT_EQ(report({repo}, {"ABC-12"})["changes"]["earlier"], 1);
  EXPECT_THAT(read_landing_history(repo, "ABC-12"), ElementsAre(CommitRange{a, c}, CommitRange{a, b}));

  // A line naming an unknown commit gives the whole history up.
  test::write_text(history / "abc-12-login", a + " " + b + "\n" + b + " " + std::string(40, 'f') + "\n");
  // One line with an unknown commit discards the whole history, so the report finds nothing.
  EXPECT_TRUE(read_landing_history(repo, "ABC-12").empty());
  EXPECT_EQ(report({repo}, {"ABC-12"})["status"], "none");
}

TEST_F(Changes, CommitsOfTheMainBranch) {
  // The first commit of a history mentions the key too, and is skipped, not failed.
  const fs::path other = git.root() / "other";
  fs::create_directories(other);
  git.git(other, {"init", "--quiet"});
  git.commit(other, "a.txt", "a\n", "ABC-9 start");
  const std::string older = git.commit(other, "b.txt", "b\n", "ABC-9 first part");
  const std::string small = git.commit(other, "c.txt", "c\n", "unrelated");
  // The newest mentioning commit becomes head_sha and the older mentioning one counts as earlier;
  // the unrelated commit is not counted.
  const std::string newer = git.commit(other, "d.txt", "d\n", "Finish abc-9");
  (void)small;
  base::Json answer = report({other}, {"ABC-9"});
  ASSERT_EQ(answer["status"], "ok") << compact(answer);
  EXPECT_EQ(answer["changes"]["source"], "commits");
  EXPECT_EQ(answer["changes"]["branch"], "main");
  // Commits found on the main branch have no base branch, so base is empty.
  EXPECT_EQ(answer["changes"]["base"], "");
  EXPECT_EQ(answer["changes"]["head_sha"], newer);
  EXPECT_EQ(answer["changes"]["earlier"], 1);
  (void)older;
}

TEST_F(Changes, GitFailuresEndTheReport) {
  // A task worktree on a branch with no common ancestor with main.
  const fs::path wt = git.root() / "orphan";
  git.git(repo, {"worktree", "add", "--quiet", "--detach", wt.string()});
  git.git(wt, {"checkout", "--quiet", "--orphan", "abc-5-x"});
  git.commit(wt, "o.txt", "o\n");
  base::Json answer = report({wt}, {"ABC-5"});
  EXPECT_EQ(answer["status"], "failed");
  // The message carries the git command that failed, here the merge-base against the base commit.
  EXPECT_THAT(answer["message"].get<std::string>(), HasSubstr("git merge-base HEAD " + base_sha + " failed"));
}

}  // namespace
}  // namespace veltrane::host
