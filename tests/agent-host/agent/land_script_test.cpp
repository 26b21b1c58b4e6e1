// The land script run by real shells (dash as /bin/sh, and bash in POSIX mode as Git for Windows'
// sh) against real repositories. A stub `sleep` first on PATH makes the lock's waits quick and
// counts them; a `git` wrapper there can log every call with its folder and step in between.
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/src/agent/worktree.hpp"
#include "base/process.hpp"
#include "tests/support/git_sandbox.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::host {
namespace {

namespace fs = std::filesystem;
using test::GitSandbox;
using test::read_text;
using test::write_text;
using ::testing::HasSubstr;
using ::testing::Not;

// Outcome of one run of the script. The code is 128 plus the signal number if the run was killed,
// and -1 if it could not be started. out holds stdout followed by stderr.
struct Landing {
  int code = -1;
  std::string out;
};

// A process id that names no process.
pid_t dead_pid() {
  // Searches down from 4 000 000 for an id that kill(pid, 0) reports as ESRCH, meaning no such
  // process. Signal 0 only checks and sends nothing. Returns 0 if every id down to 1001 exists.
  for (pid_t pid = 4'000'000; pid > 1000; --pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return pid;
  }
  return 0;
}

// Parameterised by the shell command line, so each test runs the script once under /bin/sh and
// once under bash --posix.
class LandScript : public ::testing::TestWithParam<std::vector<std::string>> {
 protected:
  // Each test gets a repository with a five-line shared.txt on main and a task worktree for T-1 on
  // branch T-1. The script and the lock, landed and history records live under the repository's
  // .git folder, which common names.
  void SetUp() override {
    repo = git.make_repo("app");
    git.commit(repo, "shared.txt", "one\ntwo\nthree\nfour\nfive\n");
    auto record = create_task_worktree(repo, "T-1", "T-1");
    ASSERT_TRUE(record) << record.error();
    worktree = record->path;
    common = repo / ".git";
    script = common / "veltrane" / "land.sh";
    stubs = git.root() / "stubs";
    // The sleep stub appends one line to $STUB_DIR/sleeps per call and then sleeps for STUB_SLEEP
    // seconds, or zero when unset. Lock waits therefore cost nothing and can be counted.
    write_stub("sleep", "#!/bin/sh\necho x >> \"$STUB_DIR/sleeps\"\nexec /bin/sleep \"${STUB_SLEEP:-0}\"\n");
  }

  void write_stub(const std::string& name, const std::string& text) {
    write_text(stubs / name, text);
    // owner_all includes execute permission, which the shells need to run the stub from PATH.
    fs::permissions(stubs / name, fs::perms::owner_all);
  }

  // A git first on PATH that logs "<folder>|<arguments>" of each call and then runs the real one.
  void wrap_git(const std::string& before_exec = "") {
    // Located on the test process's own PATH, which lacks the stub folder. The wrapper therefore
    // execs the real git by full path and never calls itself.
    const auto real = base::locate_program("git", std::getenv("PATH"));
    ASSERT_TRUE(real);
    // before_exec is shell code that runs after the call is logged and before the real git starts.
    // Tests use it to delay or fail chosen calls by matching on $*.
    write_stub("git", "#!/bin/sh\nprintf '%s|%s\\n' \"$(pwd)\" \"$*\" >> \"$STUB_DIR/git.log\"\n" + before_exec +
                          "exec " + *real + " \"$@\"\n");
  }

  Landing land(const fs::path& from, std::map<std::string, std::string> env = {}) {
    const std::vector<std::string>& shell = GetParam();
    base::SpawnOptions options;
    // The parameter's first word is the program; the rest are its options, placed before the
    // script path.
    options.program = shell.front();
    options.args.assign(shell.begin() + 1, shell.end());
    options.args.push_back(script.string());
    options.working_dir = from;
    std::vector<std::string> environment = base::current_environment();
    // The stub folder goes first on PATH, so its sleep, git and cat shadow the system ones for the
    // script only. The env values are applied last and override anything set before them.
    base::set_environment_variable(environment, "PATH", stubs.string() + ":" + std::getenv("PATH"));
    base::set_environment_variable(environment, "STUB_DIR", stubs.string());
    for (const auto& [name, value] : env) base::set_environment_variable(environment, name, value);
    options.environment = std::move(environment);
    // stdin is null, so any step that reads input gets end of file instead of waiting.
    options.stdin_mode = base::StdioMode::null;
    auto run = base::run_process(options);
    EXPECT_TRUE(run);
    if (!run) return {};
    // As with a shell's $?, a run killed by a signal gets 128 plus the signal number.
    return {run->status.exited() ? run->status.code : 128 + run->status.signal, run->out + run->err};
  }

  Landing land() { return land(worktree); }

  std::string head(const fs::path& dir) { return git.git(dir, {"rev-parse", "HEAD"}); }
  // The sleep stub writes one newline per call.
  std::size_t sleeps() {
    const std::string text = read_text(stubs / "sleeps");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  GitSandbox git;
  fs::path repo, worktree, common, script, stubs;
};

TEST_P(LandScript, LandsAndRecords) {
  const std::string base = head(repo);
  const std::string tip = git.commit(worktree, "feature.txt", "new\n", "T-1 feature");
  // An untracked file in the worktree is not part of the commit; the script lists it as left
  // behind rather than refusing.
  write_text(worktree / "scratch.log", "left behind\n");

  Landing result = land();
  EXPECT_EQ(result.code, 0) << result.out;
  EXPECT_THAT(result.out, HasSubstr("Not in the commit (untracked here, left behind):\nscratch.log\n"));
  EXPECT_THAT(result.out, HasSubstr("Landed T-1 on main in " + repo.string() + " (" +
                                        git.git(repo, {"rev-parse", "--short", tip}) + ").\n"));
  EXPECT_THAT(result.out, HasSubstr("Leave this worktree and its branch in place"));
  EXPECT_EQ(head(repo), tip);
  EXPECT_EQ(read_text(common / "veltrane" / "landed" / "T-1"), tip + "\n");
  EXPECT_EQ(read_text(common / "veltrane" / "history" / "T-1"), base + " " + tip + "\n");
  // A successful landing leaves no lock folder behind.
  EXPECT_FALSE(fs::exists(common / "veltrane" / "land.lock"));

  // Again, with nothing new: nothing to land, nothing recorded.
  Landing again = land();
  EXPECT_EQ(again.code, 0);
  EXPECT_THAT(again.out, HasSubstr("Nothing to land: T-1 has no commits beyond main."));
  // A landing with nothing new must leave the history line as it was rather than add a second one.
  EXPECT_EQ(read_text(common / "veltrane" / "history" / "T-1"), base + " " + tip + "\n");
}

TEST_P(LandScript, RefusalsTouchNothing) {
  // From the main checkout.
  Landing in_main = land(repo);
  // The tests expect these codes: 0 for landed or nothing to land, 2 when main has moved, 3 for
  // uncommitted changes in the worktree, 4 when the main checkout blocks, and 5 for the other
  // refusals and failures.
  EXPECT_EQ(in_main.code, 5);
  EXPECT_THAT(in_main.out, HasSubstr("Run this from the task's worktree, not from the main checkout."));

  // A tracked file changed in the worktree.
  git.commit(worktree, "feature.txt", "new\n");
  write_text(worktree / "README", "edited\n");
  Landing dirty = land();
  EXPECT_EQ(dirty.code, 3);
  EXPECT_THAT(dirty.out, HasSubstr("This worktree has uncommitted changes. Commit the files the task touched, "
                                   "then run this again:\n M README\n"));
  // Restoring README keeps the dirty-worktree refusal from masking the next case.
  git.git(worktree, {"checkout", "--quiet", "--", "README"});

  // The main branch moved on.
  const std::string moved = git.commit(repo, "other.txt", "x\n");
  Landing behind = land();
  EXPECT_EQ(behind.code, 2);
  EXPECT_THAT(behind.out, HasSubstr("main has moved since T-1 was cut. Rebase here and land again:\n"
                                    "    git rebase main\nResolve any conflicts"));
  // main keeps the commit made on it, and no landed record appears.
  EXPECT_EQ(head(repo), moved);
  EXPECT_FALSE(fs::exists(common / "veltrane" / "landed"));

  // A detached worktree.
  git.git(worktree, {"checkout", "--quiet", "--detach"});
  Landing detached = land();
  EXPECT_EQ(detached.code, 5);
  EXPECT_THAT(detached.out, HasSubstr("This worktree is on a detached HEAD: check out the task branch first."));
}

TEST_P(LandScript, EditsElsewhereStayAsTheyWere) {
  git.commit(worktree, "feature.txt", "new\n");
  // This is an uncommitted edit to a file the task did not change. Nothing needs carrying, so no
  // stash is made and the edit stays.
  write_text(repo / "README", "a person's edit\n");
  Landing result = land();
  EXPECT_EQ(result.code, 0) << result.out;
  EXPECT_THAT(result.out, Not(HasSubstr("Carried")));
  EXPECT_EQ(read_text(repo / "README"), "a person's edit\n");
  EXPECT_EQ(git.git(repo, {"stash", "list"}), "");
}

TEST_P(LandScript, CarriesCleanEditsAcross) {
  git.commit(worktree, "shared.txt", "one\ntwo\nthree\nfour\nFIVE\n");
  const std::string tip = head(worktree);
  // Staged and unstaged edits in the files the change touches, that merge with it.
  write_text(repo / "shared.txt", "ONE\ntwo\nthree\nfour\nfive\n");
  git.git(repo, {"add", "shared.txt"});
  write_text(repo / "shared.txt", "ONE\ntwo\nTHREE\nfour\nfive\n");

  Landing result = land();
  EXPECT_EQ(result.code, 0) << result.out;
  EXPECT_THAT(result.out, HasSubstr("Carried the uncommitted edits in the main checkout across the fast-forward."));
  EXPECT_EQ(head(repo), tip);
  EXPECT_EQ(read_text(repo / "shared.txt"), "ONE\ntwo\nTHREE\nfour\nFIVE\n");
  EXPECT_EQ(git.git(repo, {"diff", "--cached", "--stat"}).empty(), false) << "staged edits stay staged";
  EXPECT_EQ(git.git(repo, {"show", ":shared.txt"}), "ONE\ntwo\nthree\nfour\nFIVE");
  EXPECT_EQ(git.git(repo, {"stash", "list"}), "");
  EXPECT_EQ(read_text(common / "veltrane" / "landed" / "T-1"), tip + "\n");
}

TEST_P(LandScript, BlockedByConflictsAndUntrackedFiles) {
  const std::string base = head(repo);
  git.commit(worktree, "shared.txt", "one\nTWO\nthree\nfour\nfive\n");
  git.commit(worktree, "added.txt", "from the task\n");
  write_text(repo / "shared.txt", "one\ntwo (mine)\nthree\nfour\nfive\n");

  Landing conflict = land();
  EXPECT_EQ(conflict.code, 4) << conflict.out;
  EXPECT_THAT(conflict.out, HasSubstr("Blocked: this change conflicts with uncommitted edits in the main checkout (" +
                                      repo.string() + ") in:\nshared.txt\nThose edits belong"));
  EXPECT_EQ(head(repo), base);
  EXPECT_EQ(read_text(repo / "shared.txt"), "one\ntwo (mine)\nthree\nfour\nfive\n");
  EXPECT_EQ(git.git(repo, {"stash", "list"}), "");

  git.git(repo, {"checkout", "--quiet", "--", "shared.txt"});
  // With the conflict gone, an untracked added.txt in the main checkout would be overwritten by
  // the task's file, which blocks the landing in the same way.
  write_text(repo / "added.txt", "someone else's file\n");
  Landing untracked = land();
  EXPECT_EQ(untracked.code, 4) << untracked.out;
  EXPECT_THAT(untracked.out, HasSubstr("Blocked: untracked files in the main checkout (" + repo.string() +
                                       ") would be overwritten by this change:\nadded.txt\nThey belong"));
  EXPECT_EQ(head(repo), base);
  EXPECT_EQ(read_text(repo / "added.txt"), "someone else's file\n");
  EXPECT_FALSE(fs::exists(common / "veltrane" / "landed"));
}

TEST_P(LandScript, StaleAndLiveLocks) {
  git.commit(worktree, "feature.txt", "new\n");
  const fs::path lock = common / "veltrane" / "land.lock";

  // A live holder (this test process) is waited for 600 times, then the landing gives up.
  fs::create_directories(lock);
  write_text(lock / "pid", std::to_string(::getpid()) + "\n");
  Landing held = land();
  EXPECT_EQ(held.code, 5);
  EXPECT_THAT(held.out, HasSubstr("Another landing has held " + lock.string() +
                                  " for 10 minutes. Remove it if no landing is running, then run this again."));
  // The script's 600 waits are what it reports as 10 minutes; with STUB_SLEEP unset, each stub
  // wait is instant.
  EXPECT_EQ(sleeps(), 600u);
  EXPECT_TRUE(fs::exists(lock / "pid")) << "a live holder's lock stays";

  // A dead holder's lock is taken over at once.
  write_text(lock / "pid", std::to_string(dead_pid()) + "\n");
  // Clearing the count shows the dead holder's lock is taken without a single wait.
  fs::remove(stubs / "sleeps");
  Landing taken = land();
  EXPECT_EQ(taken.code, 0) << taken.out;
  EXPECT_EQ(sleeps(), 0u);
  EXPECT_FALSE(fs::exists(lock));
}

TEST_P(LandScript, LandingsOnAStaleLockNeverOverlap) {
  // Two task worktrees with independent changes, started together on a dead holder's lock.
  auto second = create_task_worktree(repo, "T-2", "T-2");
  ASSERT_TRUE(second) << second.error();
  git.commit(worktree, "one.txt", "1\n");
  git.commit(second->path, "two.txt", "2\n");
  const fs::path lock = common / "veltrane" / "land.lock";
  fs::create_directories(lock);
  write_text(lock / "pid", std::to_string(dead_pid()) + "\n");
  // The second landing reads the dead holder at once but acts on it only later, while the first,
  // slower one has taken the lock over and is landing.
  wrap_git("/bin/sleep \"${STUB_GIT_DELAY:-0}\"\n");
  // The cat stub reads its file at once but prints only after STUB_CAT_DELAY seconds, so what the
  // script reads through cat is old by the time it acts. The stub exits 1 if the read fails.
  write_stub("cat", "#!/bin/sh\nout=$(/bin/cat \"$@\") || exit 1\n/bin/sleep \"${STUB_CAT_DELAY:-0}\"\n"
                    "printf '%s\\n' \"$out\"\n");

  auto first_run = std::async(std::launch::async, [&] {
    // Each git call of the first run takes 0.2 s longer, which keeps it inside the lock while the
    // second run, delayed 1.5 s on cat, gets to act.
    return land(worktree, {{"STUB_SLEEP", "0.05"}, {"STUB_GIT_DELAY", "0.2"}});
  });
  auto second_run = std::async(std::launch::async, [&] {
    return land(second->path, {{"STUB_SLEEP", "0.05"}, {"STUB_CAT_DELAY", "1.5"}});
  });
  const Landing a = first_run.get();
  const Landing b = second_run.get();
  // One lands; the other then finds main moved and is told to rebase.
  EXPECT_EQ(std::min(a.code, b.code), 0) << a.out << b.out;
  EXPECT_EQ(std::max(a.code, b.code), 2) << a.out << b.out;

  // Inside the lock (from the first status check to the last call) one landing's git calls run
  // without any call of the other in between.
  std::vector<std::pair<std::string, std::string>> calls;
  const std::string log = read_text(stubs / "git.log");
  // Each log line is "<folder>|<arguments>", and the stub ends every line with a newline, so each
  // search for '\n' succeeds.
  for (std::size_t start = 0; start < log.size();) {
    const std::size_t end = log.find('\n', start);
    const std::string line = log.substr(start, end - start);
    const std::size_t bar = line.find('|');
    calls.emplace_back(line.substr(0, bar), line.substr(bar + 1));
    start = end + 1;
  }
  for (const fs::path& dir : {worktree, second->path}) {
    // first equal to calls.size() means this folder's status call has not been seen yet. From the
    // first "status --porcelain --untracked-files=no" call by this folder, last follows each later
    // call by it.
    std::size_t first = calls.size();
    std::size_t last = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].first != dir.string()) continue;
      if (first == calls.size() && calls[i].second == "status --porcelain --untracked-files=no") first = i;
      if (first != calls.size()) last = i;
    }
    ASSERT_LT(first, calls.size()) << dir;
    // Any call between first and last made from another folder means the two landings overlapped
    // inside the lock.
    for (std::size_t i = first; i <= last; ++i) EXPECT_EQ(calls[i].first, dir.string()) << i << " " << calls[i].second;
  }
}

TEST_P(LandScript, EditsMadeDuringTheLandingAreNotReset) {
  git.commit(worktree, "shared.txt", "one\ntwo\nthree\nfour\nFIVE\n");
  const std::string base = head(repo);
  write_text(repo / "shared.txt", "ONE\ntwo\nthree\nfour\nfive\n");
  // Someone saves another edit while the safety copy is being stored.
  wrap_git("case \"$*\" in *'stash store'*) echo 'saved meanwhile' >> '" + (repo / "README").string() +
           "' ;; esac\n");

  // The wrapper appends a line to the main checkout's README during the call that stores the
  // safety stash, before the real git runs.
  Landing result = land();
  EXPECT_EQ(result.code, 5) << result.out;
  EXPECT_THAT(result.out, HasSubstr("The main checkout (" + repo.string() +
                                    ") changed during the landing, so nothing was touched. Run this again."));
  EXPECT_EQ(head(repo), base);
  // The refusal keeps both the late README line and the earlier shared.txt edit, leaves main where
  // it was, and drops the stash it made.
  EXPECT_EQ(read_text(repo / "README"), "hello\nsaved meanwhile\n");
  EXPECT_EQ(read_text(repo / "shared.txt"), "ONE\ntwo\nthree\nfour\nfive\n");
  EXPECT_EQ(git.git(repo, {"stash", "list"}), "") << "the safety copy is dropped";
  EXPECT_FALSE(fs::exists(common / "veltrane" / "landed"));
}

TEST_P(LandScript, FailedRestoreNamesTheSafetyCopy) {
  git.commit(worktree, "shared.txt", "one\ntwo\nthree\nfour\nFIVE\n");
  write_text(repo / "shared.txt", "ONE\ntwo\nthree\nfour\nfive\n");
  // The second fast-forward fails, and so does putting the edits back.
  wrap_git(
      "case \"$*\" in\n"
      "  *'merge --ff-only --quiet'*) n=$(cat \"$STUB_DIR/merges\" 2>/dev/null || echo 0); n=$((n + 1));\n"
      "    echo $n > \"$STUB_DIR/merges\"; [ $n -ge 2 ] && exit 1 ;;\n"
      "  *'stash apply'*) exit 1 ;;\n"
      "esac\n");
  // A counter file in the stub folder counts merge --ff-only --quiet calls, and every call from
  // the second on exits 1. Every stash apply also exits 1, so the edits survive only in the stash.
  Landing result = land();
  EXPECT_EQ(result.code, 5) << result.out;
  EXPECT_THAT(result.out, HasSubstr("The fast-forward of " + repo.string() +
                                    " failed after setting its edits aside, and they did not come back cleanly: "
                                    "they are safe in stash@{0}."));
  EXPECT_THAT(git.git(repo, {"stash", "list"}), HasSubstr("veltrane land T-1: safety copy of the uncommitted edits"));
  // Popping stash@{0} brings back the main checkout's uncommitted shared.txt edit intact.
  git.git(repo, {"stash", "pop", "--quiet"});
  EXPECT_EQ(read_text(repo / "shared.txt"), "ONE\ntwo\nthree\nfour\nfive\n");
}

// Test names end in dash for /bin/sh and bash_posix for bash --posix, chosen by the parameter's
// length.
INSTANTIATE_TEST_SUITE_P(Shells, LandScript,
                         ::testing::Values(std::vector<std::string>{"/bin/sh"},
                                           std::vector<std::string>{"bash", "--posix"}),
                         [](const auto& info) { return info.param.size() == 1 ? "dash" : "bash_posix"; });

}  // namespace
}  // namespace veltrane::host
