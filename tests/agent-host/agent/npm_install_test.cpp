/*
 * Runs ensure_npm_adapter against fake npm scripts on the test's own search path. It checks the
 * folder, marker and package.json the install writes, npm's arguments and environment, how error
 * output becomes the failure text, how stalled or overlong runs are killed, and that concurrent
 * installs of one spec, in one process or two, run npm once. Each fake records its arguments and
 * PID in the scratch folder for the tests to read back. install() runs the coroutine to completion
 * and collects its progress reports.
 */
#include "agent-host/src/agent/npm_install.hpp"

#include <signal.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/src/agent/npm_acp.hpp"
#include "base/process.hpp"
#include "tests/support/search_path.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::host {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::StartsWith;

// The spec every test installs. Its version gives the folder acp-adapters/codex-2.8.0.
constexpr std::string_view kSpec = "@agentclientprotocol/codex-acp@2.8.0";

// Gone, or a zombie that nobody has reaped yet (a killed grandchild belongs to init).
bool npm_process_gone(pid_t pid) {
  // Signal 0 only probes, so failure means no such process. Otherwise the state letter is read
  // from /proc/<pid>/stat, two characters after the last ")", which closes the command name even
  // if that name holds one. A "Z" means the process has exited but has not been reaped.
  return test::eventually([pid] {
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = test::read_text(fmt::format("/proc/{}/stat", pid));
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  });
}

// Fake npm programs on a search path of the test's own. Each writes its arguments to args.txt in
// the scratch folder and does what its script says; it runs in the install folder ("$PWD").
class NpmInstallTest : public ::testing::Test {
 protected:
  // Ignores SIGPIPE, so a write to a pipe whose reader has closed returns an error instead of
  // ending the test process.
  NpmInstallTest() { signal(SIGPIPE, SIG_IGN); }

  // The script adds the system folders to PATH so mkdir, sleep and the like resolve. It writes
  // each argument on its own line to args.txt and its PID to npm.pid, then runs body. forget()
  // follows each rewrite, as after any change to the search path.
  fs::path fake_npm(std::string_view body) {
    const fs::path npm = search_path_.bin() / "npm";
    test::write_text(npm, fmt::format("#!/bin/bash\nPATH=\"$PATH:/usr/bin:/bin\"\nprintf '%s\\n' \"$@\" > '{}'\necho $$ > '{}'\n{}\n",
                                      (scratch_ / "args.txt").string(), (scratch_ / "npm.pid").string(), body));
    fs::permissions(npm, fs::perms::owner_all);
    search_path_.forget();
    return npm;
  }

  // Runs one install to completion and appends each progress phase and its details to reports_
  // under mutex_.
  std::expected<fs::path, std::string> install(NpmTimings timings = {}) {
    const SetupProgress progress = [this](std::string_view phase, const Json& details) {
      std::lock_guard lock(mutex_);
      reports_.push_back({std::string(phase), details});
    };
    return test::run_task(ensure_npm_adapter(home_.path(), "codex", std::string(kSpec), progress, timings));
  }

  // Where kSpec installs: brand, dash, version.
  fs::path folder() const { return home_ / "acp-adapters/codex-2.8.0"; }

  test::TestSearchPath search_path_;
  test::TempFolder home_;
  test::TempFolder scratch_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> reports_;
};

// An 800 ms stall window lets stall tests end quickly, and the 60 s limit stays out of their way.
constexpr NpmTimings kQuick{.poll = 50ms, .stall = 800ms, .limit = 60s, .drain_grace = 500ms};
// For installs that wait on purpose.
constexpr NpmTimings kPatient{.poll = 50ms, .stall = 60s, .limit = 120s, .drain_grace = 500ms};

// A good install end to end: the command path, the marker holding the spec, package.json, npm's
// exact arguments, and the lock file left beside the folder. The last report gives the bytes on
// disk and 118, the codex size estimate in MB. A second call with the marker present does not run
// npm.
TEST_F(NpmInstallTest, InstallsWritesItsMarkerAndRemovesOlderVersionsOfTheBrand) {
  // Creates a 3000-byte command file, so the reported byte count comes from real content.
  fake_npm(R"(mkdir -p "$PWD/node_modules/.bin" && printf 'x%.0s' {1..3000} > "$PWD/node_modules/.bin/codex-acp")");
  fs::create_directories(home_ / "acp-adapters/codex-2.7.0/node_modules");
  fs::create_directories(home_ / "acp-adapters/claude-0.5.1");
  test::write_text(home_ / "acp-adapters/codex-old.txt", "a file");
  const auto command = install(kQuick);
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(*command, folder() / "node_modules/.bin/codex-acp");
  EXPECT_EQ(test::read_text(folder() / ".installed"), kSpec);
  const std::string package = test::read_text(folder() / "package.json");
  EXPECT_EQ(package, "{\n  \"name\": \"veltrane-acp-adapters\",\n  \"private\": true\n}\n");
  // 57 bytes, so a change of indentation or of the final newline fails here.
  EXPECT_EQ(package.size(), 57u);
  EXPECT_EQ(test::read_text(scratch_ / "args.txt"),
            fmt::format("install\n--no-save\n--no-audit\n--no-fund\n--loglevel=error\n{}\n", kSpec));
  // Only other codex-* folders go. Another brand's folder, and a plain file with the codex-
  // prefix, stay.
  EXPECT_FALSE(fs::exists(home_ / "acp-adapters/codex-2.7.0"));
  EXPECT_TRUE(fs::exists(home_ / "acp-adapters/claude-0.5.1"));
  EXPECT_TRUE(fs::exists(home_ / "acp-adapters/codex-old.txt"));
  EXPECT_TRUE(fs::exists(home_ / "acp-adapters/codex-2.8.0.lock"));
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_.back().first, "installing_adapter");
  EXPECT_EQ(reports_.back().second.dump(), fmt::format(R"({{"bytes":{},"size_mb":118}})", walk_directory(folder())));

  // Installed: npm is not run again.
  fs::remove(scratch_ / "args.txt");
  EXPECT_TRUE(install(kQuick));
  EXPECT_FALSE(fs::exists(scratch_ / "args.txt"));
}

// The error is "npm_failed:" followed by at most the last three remaining lines, newest first,
// joined by spaces and trimmed. Carriage returns are stripped and invalid UTF-8 becomes U+FFFD.
// Blank lines, "npm notice" lines and the log-path lines are dropped first, which leaves only two
// lines in the older-form case.
TEST_F(NpmInstallTest, FailureDetailIsTheLastThreeLinesLastFirst) {
  const struct {
    const char* name;
    const char* script;
    const char* expected;
  } cases[] = {
      {"five lines", R"(printf 'L1\nL2\r\nL3\nL4\nL5\n' >&2; exit 1)", "npm_failed:L5 L4 L3"},
      {"no output", "exit 1", "npm_failed:"},
      {"one line without end", "printf '  only  ' >&2; exit 2", "npm_failed:only"},
      {"not UTF-8", R"(printf 'bad \xff\n' >&2; exit 1)", "npm_failed:bad \xEF\xBF\xBD"},
      // npm's reason stays: its notices and its log's path come after it and are left out.
      {"notices and the log's path",
       R"(printf 'npm error code ETARGET\nnpm error notarget No matching version found for x@9.\nnpm error notarget In most cases you asked for a version that does not exist.\nnpm notice\nnpm notice New major version of npm available! 10.8.2 -> 11.6.2\nnpm notice To update run: npm install -g npm@11.6.2\nnpm notice\nnpm error A complete log of this run can be found in: /home/u/.npm/_logs/x-debug-0.log\n' >&2; exit 1)",
       "npm_failed:npm error notarget In most cases you asked for a version that does not exist. npm error notarget No "
       "matching version found for x@9. npm error code ETARGET"},
      {"the older form, the log's path on a line of its own",
       R"(printf 'npm ERR! code E404\nnpm ERR! 404 Not Found - GET https://r.test/x\n\nnpm ERR! A complete log of this run can be found in:\nnpm ERR!     /home/u/.npm/_logs/x-debug.log\n' >&2; exit 1)",
       "npm_failed:npm ERR! 404 Not Found - GET https://r.test/x npm ERR! code E404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_npm(c.script);
    const auto result = install(kQuick);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_FALSE(fs::exists(folder())) << "a failed install's folder goes";
  }
}

// npm runs in the install folder, with no --prefix: npm would read its global configuration
// (the machine's registry, proxy and CA file) under the prefix, and miss it. The machine's npm
// variables reach it unchanged.
TEST_F(NpmInstallTest, RunsInTheFolderAndKeepsTheMachinesNpmConfiguration) {
  fake_npm(fmt::format(R"(pwd > '{0}/cwd.txt'; env | grep -E '^(npm_config_|NPM_CONFIG_)' | LC_ALL=C sort > '{0}/env.txt'
mkdir -p "$PWD/node_modules/.bin" && : > "$PWD/node_modules/.bin/codex-acp")",
                       scratch_.path().string()));
  ::setenv("npm_config_cafile", "/etc/company/ca.pem", 1);
  ::setenv("NPM_CONFIG_REGISTRY", "https://npm.company.test/", 1);
  const auto command = install(kQuick);
  ::unsetenv("npm_config_cafile");
  ::unsetenv("NPM_CONFIG_REGISTRY");
  ASSERT_TRUE(command) << command.error();
  const std::string args = test::read_text(scratch_ / "args.txt");
  EXPECT_THAT(args, ::testing::Not(::testing::HasSubstr("--prefix")));
  EXPECT_THAT(args, ::testing::Not(::testing::HasSubstr("globalconfig")));
  EXPECT_EQ(test::read_text(scratch_ / "cwd.txt"), fs::canonical(folder()).string() + "\n");
  // Both npm variables reach npm unchanged, shown sorted.
  EXPECT_EQ(test::read_text(scratch_ / "env.txt"),
            "NPM_CONFIG_REGISTRY=https://npm.company.test/\nnpm_config_cafile=/etc/company/ca.pem\n");
}

TEST_F(NpmInstallTest, MuchErrorOutputIsDrainedWhileNpmRuns) {
  // 1 MiB to a pipe nobody read would block npm until the stall watch ended it.
  fake_npm(R"(head -c 1048576 /dev/zero | tr '\0' 'e' >&2; printf '\nlast words\n' >&2; exit 1)");
  const auto result = install(kQuick);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("npm_failed:last words "));
}

// Stall: npm makes one folder and sleeps, so after the 800 ms window the install ends with
// adapter_download_stalled. Overlong: the script keeps adding files, so it never stalls, and the
// 700 ms limit ends it. Each time the folder is removed, and npm is gone, as is npm's background
// child in the stall case.
TEST_F(NpmInstallTest, AStalledOrOverlongInstallIsKilledWithItsChildrenAndRemoved) {
  fake_npm(fmt::format("sleep 300 & echo $! > '{}'\nmkdir -p \"$PWD/x\"; sleep 300", (scratch_ / "child.pid").string()));
  const auto stalled = install(kQuick);
  EXPECT_EQ(stalled.error(), "adapter_download_stalled");
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_TRUE(npm_process_gone(std::stoi(test::read_text(scratch_ / "npm.pid"))));
  EXPECT_TRUE(npm_process_gone(std::stoi(test::read_text(scratch_ / "child.pid")))) << "npm's child goes too";

  fake_npm(R"(i=0; while true; do i=$((i+1)); mkdir -p "$PWD"; printf '%0100d' 0 > "$PWD/f$i"; sleep 0.05; done)");
  const auto overlong = install(NpmTimings{.poll = 50ms, .stall = 60s, .limit = 700ms, .drain_grace = 500ms});
  EXPECT_EQ(overlong.error(), "adapter_download_timeout");
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_TRUE(npm_process_gone(std::stoi(test::read_text(scratch_ / "npm.pid"))));
}

// npm exits 0 but leaves a child that holds its error output open, so that pipe never reaches end
// of file. The install must still finish well before the child's 300 s sleep, and the .cmd command
// alone is accepted.
TEST_F(NpmInstallTest, EndsPromptlyWhenALeftoverChildHoldsTheErrorOutput) {
  fake_npm(fmt::format(R"(mkdir -p "$PWD/node_modules/.bin"; : > "$PWD/node_modules/.bin/codex-acp.cmd"
sleep 300 >&2 & echo $! > '{}'
exit 0)",
                       (scratch_ / "child.pid").string()));
  const auto started = std::chrono::steady_clock::now();
  const auto command = install(kQuick);
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(*command, folder() / "node_modules/.bin/codex-acp.cmd");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  ::kill(std::stoi(test::read_text(scratch_ / "child.pid")), SIGKILL);
}

// npm succeeding without creating the command is a failure that keeps the folder but writes no
// marker. With no npm on the search path, the error is npm_missing.
TEST_F(NpmInstallTest, SuccessWithoutACommandAndNoNpm) {
  fake_npm("exit 0");
  const auto bare = install(kQuick);
  EXPECT_EQ(bare.error(), "npm_failed:the adapter package has no codex-acp command");
  EXPECT_TRUE(fs::exists(folder() / "package.json")) << "the folder stays";
  EXPECT_FALSE(fs::exists(folder() / ".installed"));

  fs::remove(search_path_.bin() / "npm");
  search_path_.forget();
  EXPECT_EQ(install(kQuick).error(), "npm_missing");
}

// Two coroutines on one io_context install the same spec. Both succeed, and runs.txt must hold a
// single line.
TEST_F(NpmInstallTest, TwoInstallsOfOneSpecRunNpmOnce) {
  fake_npm(fmt::format(R"(echo run >> '{}'; sleep 0.5; mkdir -p "$PWD/node_modules/.bin"; : > "$PWD/node_modules/.bin/codex-acp")",
                       (scratch_ / "runs.txt").string()));
  // Patient timings: the fake npm's pause is not a stall, however slow the machine.
  asio::io_context io;
  auto first = asio::co_spawn(io, ensure_npm_adapter(home_.path(), "codex", std::string(kSpec), {}, kPatient), asio::use_future);
  auto second = asio::co_spawn(io, ensure_npm_adapter(home_.path(), "codex", std::string(kSpec), {}, kPatient), asio::use_future);
  io.run();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(test::read_text(scratch_ / "runs.txt"), "run\n");
}

// The other process of the test below: installs the Codex package into the home its environment
// names, with the npm its PATH finds. Skipped when run as a test of its own.
TEST(NpmInstallChild, InstallSpecFromEnvironment) {
  const char* home = std::getenv("VELTRANE_CHILD_NPM_HOME");
  if (!home) GTEST_SKIP() << "only run by TwoProcessesRunNpmOnce";
  // Uses kPatient like the parent, so the fake npm's 1.5 s pause is not taken for a stall.
  const auto result = test::run_task(ensure_npm_adapter(home, "codex", std::string(kSpec), {}, kPatient));
  ASSERT_TRUE(result) << result.error();
}

// Starts this test binary again, filtered to the child test and given the home folder in its
// environment. Once the child's npm has logged "run", this process installs the same spec. Both
// must succeed, and runs.txt must still hold one line across the two processes.
TEST_F(NpmInstallTest, TwoProcessesRunNpmOnce) {
  fake_npm(fmt::format(R"(echo run >> '{}'; sleep 1.5; mkdir -p "$PWD/node_modules/.bin"; : > "$PWD/node_modules/.bin/codex-acp")",
                       (scratch_ / "runs.txt").string()));
  auto environment = base::current_environment();
  base::set_environment_variable(environment, "VELTRANE_CHILD_NPM_HOME", home_.path().string());
  // /proc/self/exe is this test binary's own path.
  base::SpawnOptions child{.program = fs::read_symlink("/proc/self/exe").string(),
                           .args = {"--gtest_filter=NpmInstallChild.InstallSpecFromEnvironment"},
                           .environment = environment};
  child.stdin_mode = base::StdioMode::null;
  // The child runs on its own thread, capped at 120 s, while this thread installs.
  auto other = std::async(std::launch::async, [&] { return base::run_process(child, {.timeout = 120s}); });
  // Ours starts once the other has npm running (or has finished).
  test::eventually([&] { return fs::exists(scratch_ / "runs.txt"); });
  const auto ours = install(kPatient);
  const auto theirs = other.get();
  ASSERT_TRUE(ours) << ours.error();
  ASSERT_TRUE(theirs);
  EXPECT_TRUE(theirs->status.success()) << theirs->out << theirs->err;
  EXPECT_EQ(test::read_text(scratch_ / "runs.txt"), "run\n");
}

// Sums the sizes of regular files below the root: 5 + 1000 = 1005. The links to a file and to a
// folder add nothing, and "..outside" is an ordinary empty file. A missing root gives 0. The walk
// stops after 60,000 entries, so 60,100 one-byte files give 60000.
TEST(WalkDirectory, CountsFilesSkipsLinksAndStopsAt60000Entries) {
  test::TempFolder root;
  test::write_text(root / "a.txt", "12345");
  test::write_text(root / "sub/deeper/b.txt", std::string(1000, 'b'));
  test::write_text(root / "..outside", "");
  fs::create_symlink(root / "a.txt", root / "link-to-file");
  fs::create_directory_symlink(root / "sub", root / "link-to-folder");
  EXPECT_EQ(walk_directory(root.path()), 1005u);
  EXPECT_EQ(walk_directory(root / "missing"), 0u);

  test::TempFolder many;
  for (int i = 0; i < 60'100; ++i) test::write_text(many / fmt::format("f{}", i), "x");
  EXPECT_EQ(walk_directory(many.path()), 60'000u);
}

}  // namespace
}  // namespace veltrane::host
