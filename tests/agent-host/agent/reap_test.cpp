/*
 * Tests two functions that run helper programs. capture_command_output runs a program under a time
 * limit and returns its outcome and output as a CommandAnswer. reap_compose_stacks lists the
 * docker compose projects of each removed worktree folder and takes each one down. settle drives a
 * coroutine on its own io_context for at most test::settle_limit and rethrows anything it threw.
 * Helper programs are small sh scripts, and the tests check results through the captured agent log
 * lines, the child processes left behind and a calls file the fake docker writes.
 */
#include "agent-host/src/agent/reap.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/temp_folder.hpp"
#include "tests/support/acp_agents.hpp"
#include "tests/support/child_processes.hpp"
#include "tests/support/fake_environment.hpp"
#include "tests/support/fake_program_locator.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::host {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

// Runs one coroutine to its end on a fresh io_context and returns its value.
template <typename T>
T settle(asio::awaitable<T> task) {
  // The completion handler keeps the exception and the value. A coroutine still running when
  // run_for ends fails the expectation and yields a default T.
  asio::io_context io;
  std::optional<T> value;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    value = std::move(v);
  });
  io.run_for(test::settle_limit);
  if (error) std::rethrow_exception(error);
  EXPECT_TRUE(value) << "the coroutine did not finish";
  return value ? std::move(*value) : T{};
}

void settle(asio::awaitable<void> task) {
  // settle<T> needs a value to store, so the void task is wrapped in one that returns true.
  settle([](asio::awaitable<void> inner) -> asio::awaitable<bool> {
    co_await std::move(inner);
    co_return true;
  }(std::move(task)));
}

fs::path write_reap_script(const fs::path& file, std::string_view body) {
  test::write_text(file, "#!/bin/sh\n" + std::string(body));
  // owner_all gives owner execute, so the script can be started.
  fs::permissions(file, fs::perms::owner_all);
  return file;
}

// The log lines that name `needle`, in order.
Strings log_lines_with(std::string_view needle) {
  Strings found;
  // Log lines are kept in the order they were captured.
  for (auto& line : test::captured_agent_log_lines())
    if (line.find(needle) != std::string::npos) found.push_back(line);
  return found;
}

// A program lookup that finds nothing but what sits in its extra program folder.
struct Programs {
  // finder is declared after environment, locator and clock, so it is built after them.
  Programs() : finder(environment, locator, clock) {}
  test::FakeEnvironment environment{{"PATH", "/usr/bin:/bin"}};
  test::FakeProgramLocator locator;
  base::TestClock clock;
  ProgramFinder finder;
};

class CaptureCommandOutput : public ::testing::Test {
 protected:
  void SetUp() override { test::clear_captured_agent_log_lines(); }

  // With the default 60s limit, only the time-out tests ever reach their limit.
  CommandAnswer capture(const fs::path& program, Strings args, std::chrono::milliseconds limit = 60s) {
    return settle(capture_command_output(program, std::move(args), limit, programs.finder));
  }

  test::TempFolder dir;
  Programs programs;
};

TEST_F(CaptureCommandOutput, OutcomesOfExitCodesAndOutput) {
  const struct {
    const char* name;
    const char* script;
    CommandAnswer answer;
  } cases[] = {
      {"output kept as it is", "printf ' a\\r\\n\\tb \\n'", {CommandOutcome::output, " a\r\n\tb \n"}},
      {"no output is an empty text", "exit 0", {CommandOutcome::output, ""}},
      {"invalid UTF-8 replaced", "printf 'a\\377b'", {CommandOutcome::output, "a\xEF\xBF\xBD" "b"}},
      {"standard error dropped on success", "echo out; echo err >&2", {CommandOutcome::output, "out\n"}},
      {"non-zero exit", "echo partial; printf ' boom \\n' >&2; exit 2", {}},
      {"killed by a signal", "kill -9 $$", {}},
  };
  for (const auto& c : cases) {
    const fs::path program = write_reap_script(dir / "cmd", c.script);
    EXPECT_EQ(capture(program, {"x"}), c.answer) << c.name;
  }
}

TEST_F(CaptureCommandOutput, FailureLineNamesProgramArgumentsAndTrimmedError) {
  const fs::path boom = write_reap_script(dir / "boom", "echo out; printf ' boom \\n' >&2; exit 2");
  const fs::path quiet = write_reap_script(dir / "quiet", "exit 1");
  EXPECT_EQ(capture(boom, {"compose", "-p", "a b", "down"}).outcome, CommandOutcome::nothing);
  EXPECT_EQ(capture(quiet, {}).outcome, CommandOutcome::nothing);
  // The log line is "[veltrane agent] " plus the program, then the arguments joined by spaces with
  // no quoting, then a colon and the trimmed stderr. With no arguments and no stderr it ends in "
  // : ".
  EXPECT_THAT(log_lines_with(dir.path().string()),
              ElementsAre("[veltrane agent] " + boom.string() + " compose -p a b down: boom",
                          "[veltrane agent] " + quiet.string() + " : "));
}

TEST_F(CaptureCommandOutput, NothingStartedIsNothingAndSilent) {
  // No program, a missing file and a file without execute permission all give an empty answer,
  // write no log line and leave no child process behind.
  EXPECT_EQ(settle(capture_command_output(std::nullopt, Strings{"ps"}, 60s, programs.finder)), CommandAnswer{});
  EXPECT_EQ(capture(dir / "missing", {}), CommandAnswer{});
  const fs::path not_runnable = dir / "plain";
  test::write_text(not_runnable, "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(capture(not_runnable, {}), CommandAnswer{});
  EXPECT_THAT(log_lines_with(dir.path().string()), IsEmpty());
  EXPECT_TRUE(test::wait_for_no_children());
}

TEST_F(CaptureCommandOutput, ChildPathPrivateFolderNoInput) {
  programs.finder.set_extra_program_dir(dir / "extra");
  const fs::path program = write_reap_script(dir / "env", "pwd; echo \"$PATH\"; cat; echo end");
  // The script prints its working folder, its PATH and whatever stdin holds, then "end".
  const auto answer = capture(program, {});
  ASSERT_TRUE(answer.has_output());
  const auto folder = platform::private_temp_folder();
  ASSERT_TRUE(folder);
  // The child runs in the private temp folder, under the finder's child PATH, and its stdin is
  // empty, so cat ends at once.
  EXPECT_EQ(answer.output, fs::canonical(*folder).string() + "\n" + programs.finder.build_child_path() + "\nend\n");
  EXPECT_NE(programs.finder.build_child_path().find((dir / "extra").string()), std::string::npos);
}

TEST_F(CaptureCommandOutput, TimeOutKillsTheGroupAndReaps) {
  // The command and a child of its own both outlive the limit; both hold the output open.
  const fs::path program =
      write_reap_script(dir / "slow", "sleep 120 & echo $$ $! > \"$1\"; wait; echo late");
  const auto started = std::chrono::steady_clock::now();
  // The 1.5s limit ends the run long before the 120s sleep does.
  const auto answer = capture(program, {(dir / "pids").string()}, 1500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  // A time-out returns timed_out with empty output. text() is empty for it, and no log line is
  // written.
  EXPECT_EQ(answer, (CommandAnswer{CommandOutcome::timed_out, ""}));
  EXPECT_FALSE(answer.text());
  std::ifstream pids(dir / "pids");
  pid_t shell = 0, sleeper = 0;
  ASSERT_TRUE(pids >> shell >> sleeper);
  // The shell is reaped and the background sleep is gone too, so the kill reached the whole
  // process group.
  EXPECT_TRUE(test::wait_for_reaped({shell}));
  EXPECT_TRUE(test::wait_for_end(sleeper));
  EXPECT_THAT(log_lines_with(dir.path().string()), IsEmpty());
}

TEST_F(CaptureCommandOutput, DroppedCallKillsTheGroup) {
  using namespace asio::experimental::awaitable_operators;
  const fs::path program = write_reap_script(dir / "slow", "sleep 120 & echo $$ $! > \"$1\"; wait");
  const fs::path pid_file = dir / "pids";
  // The caller gives up once the command has started, long before the command's own limit.
  auto give_up = [&]() -> asio::awaitable<bool> {
    auto executor = co_await asio::this_coro::executor;
    // Polls every 10ms until the pid file has content, which shows the command is running.
    auto started = [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(executor);
      while (!fs::exists(pid_file) || fs::file_size(pid_file) == 0) {
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
    };
    Strings args{pid_file.string()};
    // The || operator runs both coroutines and cancels the slower one. Index 1 means the poll won
    // and the capture was cancelled while its 600s limit was still running.
    auto winner =
        co_await (capture_command_output(program, std::move(args), 600s, programs.finder) || started());
    co_return winner.index() == 1;
  };
  EXPECT_TRUE(settle(give_up()));
  std::ifstream pids(pid_file);
  pid_t shell = 0, sleeper = 0;
  ASSERT_TRUE(pids >> shell >> sleeper);
  // Cancelling the capture reaps the shell and ends its background sleep, just as the time-out
  // did.
  EXPECT_TRUE(test::wait_for_reaped({shell}));
  EXPECT_TRUE(test::wait_for_end(sleeper));
}

// A scripted docker in the extra program folder: every call appends its arguments (separated by
// "|") to calls.txt and answers by its listing filter or project name.
class ComposeReaper : public ::testing::Test {
 protected:
  void SetUp() override {
    test::clear_captured_agent_log_lines();
    fs::create_directories(dir / "bin");
    // In the script, $4 of a ps call is the label filter and $3 of a compose call is the project
    // name. The /w/shops listing has duplicates, a CRLF, a blank line and padding. /w/slow writes
    // its pid and then replaces itself with sleep, so that pid is the sleeper's. /w/broken fails
    // with stderr, and taking down shop-b fails.
    write_reap_script(dir / "bin" / "docker", R"(
calls=")" + (dir / "calls.txt").string() + R"("
line=""
for arg in "$@"; do line="$line|$arg"; done
printf '%s\n' "${line#|}" >> "$calls"
case "$1" in
  ps)
    case "$4" in
      *=/w/shops) printf 'shop-b\r\nshop-a\nshop-b\n\n  shop-a  ' ;;
      *=/w/other) echo shop-a ;;
      *=/w/slow) echo $$ > ")" + (dir / "slow.pid").string() + R"("; exec sleep 120 ;;
      *=/w/broken) printf ' boom \n' >&2; exit 2 ;;
    esac ;;
  compose)
    if [ "$3" = shop-b ]; then echo boom >&2; exit 1; fi ;;
esac
)");
  }

  // Default ReapTimings unless a test passes its own limits.
  void reap(std::vector<fs::path> folders, ReapTimings timings = {}) {
    settle(reap_compose_stacks(std::move(folders), timings, programs.finder));
  }

  Strings calls() const {
    Strings lines;
    std::ifstream in(dir / "calls.txt");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  Strings reaper_lines() const { return log_lines_with("[veltrane agent]"); }

  static std::string listing(std::string_view folder) {
    // The exact arguments of a listing call, joined by "|" as the fake docker records them.
    return "ps|-a|--filter|label=com.docker.compose.project.working_dir=" + std::string(folder) +
           "|--format|{{.Label \"com.docker.compose.project\"}}";
  }
  static std::string down(std::string_view project) {
    return "compose|-p|" + std::string(project) + "|down|--volumes|--remove-orphans";
  }

  test::TempFolder dir;
  Programs programs;
};

TEST_F(ComposeReaper, TakesEachProjectDownOnceInByteOrder) {
  programs.finder.set_extra_program_dir(dir / "bin");
  // /w/shops lists five raw lines that reduce to shop-a then shop-b, trimmed, deduplicated and in
  // byte order. /w/none lists nothing, so nothing is taken down for it. /w/other takes shop-a down
  // again, since duplicates are removed only within one folder's listing.
  reap({"/w/shops", "/w/none", "/w/other"});
  const std::string docker = (dir / "bin" / "docker").string();
  EXPECT_THAT(calls(), ElementsAre(listing("/w/shops"), down("shop-a"), down("shop-b"), listing("/w/none"),
                                   listing("/w/other"), down("shop-a")));
  // Each take-down is announced before it runs. A failed one is logged with its stderr, and the
  // rest still run.
  EXPECT_THAT(reaper_lines(),
              ElementsAre("[veltrane agent] taking down the shop-a stack of a removed task worktree",
                          "[veltrane agent] taking down the shop-b stack of a removed task worktree",
                          "[veltrane agent] " + docker +
                              " compose -p shop-b down --volumes --remove-orphans: boom",
                          "[veltrane agent] taking down the shop-a stack of a removed task worktree"));
}

TEST_F(ComposeReaper, FailedListingLogsAndIsSkipped) {
  programs.finder.set_extra_program_dir(dir / "bin");
  // The failed listing is logged with its full command line, and only that folder is skipped.
  reap({"/w/broken", "/w/other"});
  const std::string docker = (dir / "bin" / "docker").string();
  EXPECT_THAT(calls(), ElementsAre(listing("/w/broken"), listing("/w/other"), down("shop-a")));
  EXPECT_THAT(reaper_lines(),
              ElementsAre("[veltrane agent] " + docker +
                              " ps -a --filter label=com.docker.compose.project.working_dir=/w/broken --format "
                              "{{.Label \"com.docker.compose.project\"}}: boom",
                          "[veltrane agent] taking down the shop-a stack of a removed task worktree"));
}

TEST_F(ComposeReaper, SlowListingIsKilledReapedAndSkippedSilently) {
  programs.finder.set_extra_program_dir(dir / "bin");
  // The listing limit of 3s cuts off /w/slow's sleeping listing. The reaper then goes on with
  // /w/other, and the time-out itself writes no log line.
  reap({"/w/slow", "/w/other"}, ReapTimings{.listing = 3s, .take_down = 60s});
  EXPECT_THAT(calls(), ElementsAre(listing("/w/slow"), listing("/w/other"), down("shop-a")));
  EXPECT_THAT(reaper_lines(),
              ElementsAre("[veltrane agent] taking down the shop-a stack of a removed task worktree"));
  std::ifstream in(dir / "slow.pid");
  pid_t slow = 0;
  ASSERT_TRUE(in >> slow);
  // The killed listing is reaped and no longer alive.
  EXPECT_TRUE(test::wait_for_reaped({slow}));
  EXPECT_FALSE(test::process_alive(slow));
}

TEST_F(ComposeReaper, NoFoldersOrNoDockerRunNothing) {
  programs.finder.set_extra_program_dir(dir / "bin");
  // With no folders, docker is not even looked up.
  reap({});
  EXPECT_THAT(programs.locator.asked(), IsEmpty());

  programs.finder.set_extra_program_dir(std::nullopt);
  // Without the extra folder the fake locator is asked for docker and finds nothing. No call is
  // made and nothing is logged.
  reap({"/w/shops"});
  EXPECT_THAT(programs.locator.asked(), ElementsAre("docker"));
  EXPECT_FALSE(fs::exists(dir / "calls.txt"));
  EXPECT_THAT(reaper_lines(), IsEmpty());
}

}  // namespace
}  // namespace veltrane::host
