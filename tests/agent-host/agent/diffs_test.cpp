/*
 * Checks turning git diff text into a change set with a path, added and removed line counts and
 * binary and cut flags per file, the size limits that cut large sections, and the parsing of git
 * shortstat totals. Real sandbox repositories then exercise resolving commits, range sizes, and
 * diffs between commits or against the working tree, which must leave status, index and runtime
 * folder as they were.
 */
#include "agent-host/src/agent/diffs.hpp"

#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/git_sandbox.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::host {
namespace {

namespace fs = std::filesystem;
using test::GitSandbox;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds one file's diff section: a fixed header, then added lines of 65 bytes each (a plus sign,
// 63 x and a line end) until the text reaches at least body_bytes; with 0 it is the header alone.
std::string section(const std::string& path, std::size_t body_bytes) {
  std::string text = "diff --git a/" + path + " b/" + path + "\nindex 1..2 100644\n--- a/" + path +
                     "\n+++ b/" + path + "\n@@ -1 +1 @@\n";
  while (text.size() < body_bytes) text += "+" + std::string(63, 'x') + "\n";
  return text;
}

TEST(ChangeSet, PathsAndCounts) {
  const std::string diff =
      "junk before the first section\n"
      "diff --git a/src/new.txt b/src/new.txt\nnew file mode 100644\n--- /dev/null\n+++ b/src/new.txt\n"
      "@@ -0,0 +1,2 @@\n+one\n+two\n"
      "diff --git a/old.txt b/old.txt\ndeleted file mode 100644\n--- a/old.txt\n+++ /dev/null\n"
      "@@ -1 +0,0 @@\n-gone\n"
      "diff --git a/a.txt b/b.txt\nsimilarity index 90%\nrename from a.txt\nrename to b.txt\n"
      "--- a/a.txt\n+++ b/b.txt\n@@ -1,2 +1,2 @@\n keep\n---x\n+++y\n"
      "diff --git a/p.txt b/q.txt\nsimilarity index 100%\nrename from p.txt\nrename to q.txt\n"
      "diff --git a/img.png b/img.png\nindex 1..2\nBinary files a/img.png and b/img.png differ\n"
      "diff --git a/run.sh b/run.sh\r\nold mode 100644\r\nnew mode 100755\r\n"
      "diff --git \"a/tab\\there\" \"b/tab\\there\"\n--- \"a/tab\\there\"\n+++ \"b/tab\\there\"\n"
      "diff --git \"x\" \"y\"\n"
      "diff --git \"a/q\\tx\" b/plain\n";
  // Arguments are source, branch, base, base_sha, head_sha and the diff text, as the JSON check
  // below confirms.
  ChangeSet set = build_change_set("branch", "T-1", "main", "b1", "h1", diff);
  EXPECT_EQ(set.source, "branch");
  EXPECT_EQ(set.head_sha, "h1");
  EXPECT_EQ(set.earlier, 0u);
  // The path comes from the b side of each first line, so a rename gives the new name and a quoted
  // a side with a plain b side still gives plain; a binary section is flagged but counts no lines,
  // and CRLF headers are still read.
  const std::vector<ChangeEntry> expected = {
      {"src/new.txt", 2, 0, false, false},
      {"old.txt", 0, 1, false, false},
      {"b.txt", 1, 1, false, false},  // "---x" in a hunk is a removal, "+++y" an addition
      {"q.txt", 0, 0, false, false},
      {"img.png", 0, 0, true, false},
      {"run.sh", 0, 0, false, false},
      {"", 0, 0, false, false},  // quoted by git: no " b/" in its first line
      {"", 0, 0, false, false},
      {"plain", 0, 0, false, false},
  };
  EXPECT_EQ(set.files, expected);
  // Sections are kept whole and the junk before the first is dropped; the last gains a line end.
  EXPECT_TRUE(set.diff.starts_with("diff --git a/src/new.txt"));
  EXPECT_TRUE(set.diff.ends_with("diff --git \"x\" \"y\"\ndiff --git \"a/q\\tx\" b/plain\n"));

  // Text with no section gives no files.
  EXPECT_TRUE(build_change_set("commits", "", "", "", "", "not a diff").files.empty());
  // A section without a final line end gets one.
  EXPECT_EQ(build_change_set("commits", "", "", "", "", "diff --git a/x b/x").diff, "diff --git a/x b/x\n");
  // Even an empty diff yields every field, with earlier at 0.
  EXPECT_EQ(base::dump_json_compact(change_set_json(build_change_set("worktree", "T", "main", "b", "", ""))),
            R"({"source":"worktree","branch":"T","base":"main","base_sha":"b","head_sha":"","diff":"","files":[],"earlier":0})");
  EXPECT_EQ(base::dump_json_compact(change_entry_json({"p", 1, 2, true, true})),
            R"({"path":"p","added":1,"removed":2,"binary":true,"cut":true})");
}

TEST(ChangeSet, SizeLimits) {
  // A section of about 600,000 bytes is cut: only its four header lines stay, without the hunk
  // line, while added still counts every body line, the body size divided by 65.
  const std::string big = section("big.txt", 600'000);
  ChangeSet one = build_change_set("branch", "", "", "", "", big);
  ASSERT_EQ(one.files.size(), 1u);
  EXPECT_TRUE(one.files[0].cut);
  EXPECT_EQ(one.files[0].added, (big.size() - section("big.txt", 0).size()) / 65);
  EXPECT_EQ(one.diff, "diff --git a/big.txt b/big.txt\nindex 1..2 100644\n--- a/big.txt\n+++ b/big.txt\n");

  // Sections of 4,100,000 bytes so far: 100,000 more is cut, then 50,000 still fits.
  std::string diff;
  for (int i = 0; i < 10; ++i) diff += section("f" + std::to_string(i), 410'000);
  diff += section("cut.txt", 100'000);
  diff += section("small.txt", 50'000);
  ChangeSet set = build_change_set("branch", "", "", "", "", diff);
  ASSERT_EQ(set.files.size(), 12u);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(set.files[i].cut) << i;
  // A cut section does not end the diff: a later section is still kept when it fits.
  EXPECT_TRUE(set.files[10].cut);
  EXPECT_FALSE(set.files[11].cut);
  // The kept diff may pass kMaxDiffBytes only by a small margin, here 200 bytes.
  EXPECT_LE(set.diff.size(), kMaxDiffBytes + 200);
  EXPECT_TRUE(set.diff.ends_with(section("small.txt", 50'000)));
}

TEST(ChangeSet, ShortstatSizes) {
  // The size is insertions plus deletions, here 3 plus 2.
  EXPECT_EQ(parse_shortstat_size(" 1 file changed, 3 insertions(+), 2 deletions(-)\n"), 5u);
  EXPECT_EQ(parse_shortstat_size(" 1 file changed, 7 insertions(+)\n"), 7u);
  EXPECT_EQ(parse_shortstat_size(""), 0u);
  // Signs with no number, a number too big to hold and digits run into letters add nothing,
  // leaving only the 4.
  EXPECT_EQ(parse_shortstat_size("+4 x, - y, + z, 99999999999999999999 big, 2a b"), 4u);
}

TEST(GitDiffs, CommitsRangesAndResolve) {
  GitSandbox git;
  const fs::path repo = git.make_repo("app");
  const std::string base = git.git(repo, {"rev-parse", "HEAD"});
  const std::string head = git.commit(repo, "README", "hello\nworld\nagain\n");
  EXPECT_EQ(resolve_commit(repo, "HEAD"), head);
  EXPECT_EQ(resolve_commit(repo, "main~1"), base);
  EXPECT_EQ(resolve_commit(repo, "no-such-thing"), std::nullopt);
  EXPECT_EQ(range_size(repo, base, head), 2u);
  // An unknown end commit gives 0 rather than an error.
  EXPECT_EQ(range_size(repo, base, "nope"), 0u);
  auto diff = diff_commits(repo, base, head);
  ASSERT_TRUE(diff) << diff.error();
  EXPECT_THAT(*diff, StartsWith("diff --git a/README b/README\n"));
  auto failed = diff_commits(repo, base, "nope");
  ASSERT_FALSE(failed);
  // The error spells out the full git command with its fixed options, then git's own message.
  EXPECT_THAT(failed.error(), StartsWith("git diff --no-color --no-ext-diff --no-textconv --find-renames "
                                         "--src-prefix=a/ --dst-prefix=b/ " + base + " nope failed: fatal:"));
  // The user's own settings do not change the form of the diff.
  git.git(repo, {"config", "diff.noprefix", "true"});
  git.git(repo, {"config", "diff.mnemonicPrefix", "true"});
  // With both settings on, a/ and b/ prefixes still appear, since the command passes them itself.
  EXPECT_THAT(diff_commits(repo, base, head).value(), HasSubstr("--- a/README\n+++ b/README\n"));
}

TEST(GitDiffs, WorkingTreeLeavesTheIndexAlone) {
  GitSandbox git;
  // A private temporary folder of this test's own, to see that nothing is left in it.
  test::TempFolder runtime;
  // The old value is restored by the Restore destructor, so later tests see it as before even when
  // an assertion returns early.
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string old = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  struct Restore {
    const char* saved;
    std::string old;
    // If the variable was unset before, it is unset again rather than set empty.
    ~Restore() { saved ? (void)::setenv("XDG_RUNTIME_DIR", old.c_str(), 1) : (void)::unsetenv("XDG_RUNTIME_DIR"); }
  } restore{saved, old};

  const fs::path repo = git.make_repo("app");
  const std::string base = git.git(repo, {"rev-parse", "HEAD"});
  test::write_text(repo / "notes/new file.txt", "fresh\n");
  test::write_text(repo / ".gitignore", "ignored.log\n");
  test::write_text(repo / "ignored.log", "noise\n");
  const std::string status_before = git.git(repo, {"status", "--porcelain"});
  const std::string index_before = test::read_text(repo / ".git" / "index");

  auto diff = diff_working_tree(repo, base);
  ASSERT_TRUE(diff) << diff.error();
  ChangeSet set = build_change_set("worktree", "", "", base, "", *diff);
  // The new untracked file and .gitignore are listed, while the ignored file is not.
  ASSERT_EQ(set.files.size(), 2u);
  EXPECT_EQ(set.files[0].path, ".gitignore");
  EXPECT_EQ(set.files[1].path, "notes/new file.txt");
  EXPECT_EQ(set.files[1].added, 1u);
  EXPECT_EQ(git.git(repo, {"status", "--porcelain"}), status_before);
  EXPECT_EQ(test::read_text(repo / ".git" / "index"), index_before);

  // No temporary index is left behind, also when git fails.
  EXPECT_TRUE(fs::is_empty(runtime.path()));
  // A failing diff against an unknown commit must leave the runtime folder empty as well.
  auto failed = diff_working_tree(repo, "nope");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), HasSubstr("nope failed: fatal:"));
  EXPECT_TRUE(fs::is_empty(runtime.path()));
}

}  // namespace
}  // namespace veltrane::host
