// The keeper of a child's tree, started from the built helper as the agent host starts adapters:
// what its parent sees of the child (exit, streams, stop signals, a failed start) is what it would
// see of the child itself, and no process of the tree outlives the keeper's parent, its handle or
// the child, also one in a session of its own that ignores the polite signals.
#include "platform/tree_keeper.hpp"

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.hpp"
#include "platform/process_tree.hpp"
#include "tests/support/child_processes.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A grandchild in a session of its own that ignores SIGTERM, SIGHUP and SIGINT: it prints its pid
// and sleeps (the ignored dispositions survive the exec).
constexpr const char* kHiddenGrandchild = "setsid sh -c 'trap \"\" TERM HUP INT; echo $$; exec sleep 60' &";

// Children of this test program start under the built helper as their keeper.
class TreeKeeper : public ::testing::Test {
 protected:
  void SetUp() override { base::set_tree_keeper(VELTRANE_HELPER_EXE); }
  void TearDown() override { base::set_tree_keeper({}); }

  static base::SpawnOptions kept(std::string script) {
    base::SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", std::move(script)};
    options.keep_tree = true;
    options.new_session = true;
    return options;
  }
  static base::Process start_kept(std::string script) {
    auto process = base::Process::spawn(kept(std::move(script)));
    if (!process) throw std::runtime_error(process.error().text());
    return std::move(*process);
  }
  static pid_t next_pid(base::PipeReader& out) {
    auto line = out.read_line();
    return line ? std::stoi(*line) : 0;
  }
};

// The keepers among the children of this test program that wait for a start: still in this
// program's group (a keeper given its child has moved to a group of its own).
std::vector<pid_t> keepers_waiting() {
  std::vector<pid_t> waiting;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    std::string command;
    std::getline(std::ifstream(entry.path() / "cmdline"), command, '\0');
    if (command == base::detail::kTreeKeeperName && ::getpgid(pid) == ::getpgrp() &&
        test::is_child(pid) && test::process_alive(pid)) {
      waiting.push_back(pid);
    }
  }
  return waiting;
}

// The one keeper waiting once it has come (it is started in the background) and one no longer
// wanted (from an earlier test) has gone; 0 if none came.
pid_t keeper_waiting() {
  const auto deadline = std::chrono::steady_clock::now() + test::settle_limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto waiting = keepers_waiting();
    if (waiting.size() == 1) return waiting.front();
    std::this_thread::sleep_for(5ms);
  }
  return 0;
}

struct EndCase {
  const char* script;
  base::ExitStatus status;
};

TEST_F(TreeKeeper, ItsParentSeesTheChildsEnd) {
  for (const EndCase& end : {EndCase{"exit 0", {0, 0}}, EndCase{"exit 7", {7, 0}}, EndCase{"exit 255", {255, 0}},
                             EndCase{"kill -TERM $$", {0, SIGTERM}}, EndCase{"kill -KILL $$", {0, SIGKILL}},
                             EndCase{"ulimit -c 0; kill -SEGV $$", {0, SIGSEGV}}}) {
    auto ran = base::run_process(kept(end.script));
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_EQ(ran->status, end.status) << end.script << ": code " << ran->status.code << ", signal " << ran->status.signal;
  }
}

TEST_F(TreeKeeper, TheStreamsGoThroughAndTheKeeperIsTheChildsParent) {
  auto options = kept(
      "read line; echo \"out $line\"; echo \"err $line\" >&2; echo \"parent $PPID\"; "
      "echo \"variable ${VELTRANE_TREE_KEEPER-none}\"; ls /proc/self/fd | tr '\\n' ' '; echo; "
      "grep '^SigBlk:' /proc/self/status; cat");
  auto process = base::Process::spawn(options);
  ASSERT_TRUE(process) << process.error().text();
  const pid_t keeper = process->pid();
  // Through the process itself, so that its pid can be compared with the child's parent.
  base::UniqueFd input = process->take_stdin();
  base::PipeReader out(process->take_stdout());
  base::PipeReader err(process->take_stderr());
  ASSERT_FALSE(base::write_all(input.get(), "hello\nrest of the input\n"));
  input.reset();
  EXPECT_EQ(out.read_line(), "out hello");
  EXPECT_EQ(err.read_line(), "err hello");
  EXPECT_EQ(out.read_line(), "parent " + std::to_string(keeper));
  EXPECT_EQ(out.read_line(), "variable none");
  EXPECT_EQ(out.read_line(), "0 1 2 3 ") << "only the three streams (ls holds 3 for its listing)";
  EXPECT_EQ(out.read_line(), "SigBlk:\t0000000000000000");
  EXPECT_EQ(out.read_line(), "rest of the input");
  // The ends of the streams come with the child's end: the keeper holds none of them.
  EXPECT_EQ(out.read_line(), std::nullopt);
  EXPECT_EQ(err.read_line(), std::nullopt);
  auto status = process->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST_F(TreeKeeper, AStartIsGivenTheKeeperThatWaitedForItAndTheNextOneWaitsAlready) {
  // The exec of the helper is kept off a start: each start takes the keeper started before it.
  auto first = start_kept("echo $PPID; exec sleep 60");
  base::PipeReader first_out(first.take_stdout());
  EXPECT_EQ(next_pid(first_out), first.pid());
  const pid_t waiting = keeper_waiting();
  ASSERT_GT(waiting, 0) << "one keeper waits after a start";
  ASSERT_NE(waiting, first.pid());

  auto second = start_kept("echo $PPID; exec sleep 60");
  base::PipeReader second_out(second.take_stdout());
  EXPECT_EQ(second.pid(), waiting) << "the start took the keeper that waited";
  EXPECT_EQ(next_pid(second_out), waiting) << "which is the child's parent";
  EXPECT_EQ(::getsid(waiting), waiting) << "in the session the start asked for";
  const pid_t next = keeper_waiting();
  ASSERT_GT(next, 0);
  EXPECT_NE(next, waiting);

  // Both trees are kept: each ends with its handle.
  const pid_t keepers[] = {first.pid(), second.pid()};
  first = base::Process();
  second = base::Process();
  for (pid_t keeper : keepers) EXPECT_TRUE(test::wait_for_end(keeper, 10s));
  // A keeper no longer wanted (another keeper program, or none) ends.
  base::set_tree_keeper({});
  EXPECT_TRUE(test::wait_for_end(next, 10s));
}

TEST_F(TreeKeeper, AStopSignalToTheKeepersGroupReachesTheChild) {
  auto process = start_kept("trap 'exit 41' TERM; echo ready; while :; do sleep 0.05; done");
  base::PipeReader out(process.take_stdout());
  ASSERT_EQ(out.read_line(), "ready");
  ASSERT_EQ(::killpg(process.pid(), SIGTERM), 0);
  auto status = process.wait_for(test::settle_limit);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ(**status, (base::ExitStatus{41, 0}));
}

TEST_F(TreeKeeper, AChildThatCannotStartFailsTheStartAsWithoutAKeeper) {
  test::TempFolder folder;
  const auto not_runnable = folder / "not-runnable";
  std::ofstream(not_runnable) << "#!/bin/sh\n";
  for (const std::string& program : {not_runnable.string(), std::string("/nonexistent/program")}) {
    base::SpawnOptions options;
    options.program = program;
    const auto direct = base::Process::spawn(options);
    options.keep_tree = true;
    const auto kept_start = base::Process::spawn(options);
    ASSERT_FALSE(direct);
    ASSERT_FALSE(kept_start) << program;
    EXPECT_EQ(kept_start.error().error, direct.error().error) << program;
  }
}

TEST_F(TreeKeeper, KillingOrDroppingTheHandleEndsTheWholeTree) {
  for (bool drop : {false, true}) {
    auto process = start_kept(std::string(kHiddenGrandchild) + " echo $$; wait");
    base::PipeReader out(process.take_stdout());
    const pid_t first = next_pid(out);
    const pid_t second = next_pid(out);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    const pid_t keeper = process.pid();
    if (drop) {
      process = base::Process();
    } else {
      process.kill_tree();
      auto status = process.wait_for(test::settle_limit);
      ASSERT_TRUE(status && *status);
      EXPECT_EQ((*status)->signal, SIGKILL);
    }
    EXPECT_TRUE(test::wait_for_end(first, 10s)) << drop;
    EXPECT_TRUE(test::wait_for_end(second, 10s)) << drop;
    EXPECT_TRUE(test::wait_for_end(keeper, 10s)) << drop;
  }
}

TEST_F(TreeKeeper, TheChildsEndEndsWhatItLeftRunning) {
  auto process = start_kept(std::string(kHiddenGrandchild) + " read pid; exit 3");
  base::UniqueFd input = process.take_stdin();
  base::PipeReader out(process.take_stdout());
  const pid_t grandchild = next_pid(out);
  ASSERT_GT(grandchild, 0);
  input.reset();
  auto status = process.wait_for(test::settle_limit);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ(**status, (base::ExitStatus{3, 0}));
  EXPECT_FALSE(test::process_alive(grandchild)) << "ended before the keeper ended";
}

// The pids that a tree's child and grandchild print first ("child N", "grandchild N", either first).
void read_child_and_grandchild(base::PipeReader& out, pid_t& child, pid_t& grandchild) {
  for (int n = 0; n < 2; ++n) {
    const auto line = out.read_line();
    ASSERT_TRUE(line);
    (line->starts_with("child ") ? child : grandchild) = std::stoi(line->substr(line->find(' ') + 1));
  }
  ASSERT_GT(child, 0);
  ASSERT_GT(grandchild, 0);
}

// What the rest of the tree does once the child has ended: the grandchild, in the child's group,
// traps the stop signals.
enum class Rest {
  saves,    // ends on its own after the child: reads a line from the shared input, takes 0.5 s to
            // save, echoes the line and exits
  stays,    // ignores them and runs on
  dropped,  // runs on, and the handle is dropped once the child has ended
};

struct GraceCase {
  const char* name;
  int signal;  // sent to the keeper's group; 0: the child ends by itself (on a line of input)
  std::chrono::milliseconds grace;
  Rest rest;
  base::ExitStatus status;  // the child's end, as the keeper's parent sees it
};

TEST_F(TreeKeeper, AChildStoppedBySignalLeavesTheRestOfItsTreeTheGraceAndNoMore) {
  constexpr auto kLong = std::chrono::milliseconds(std::chrono::minutes(10));  // beyond every wait here
  const GraceCase cases[] = {
      {"a stop passed on: the rest ends as it will", SIGTERM, kLong, Rest::saves, {0, SIGTERM}},
      {"a hang-up passed on: likewise", SIGHUP, kLong, Rest::saves, {0, SIGHUP}},
      {"a stop passed on: the rest is ended when the grace is over", SIGTERM, 300ms, Rest::stays, {0, SIGTERM}},
      {"a stop passed on: the rest is ended with the handle", SIGTERM, kLong, Rest::dropped, {0, SIGTERM}},
      {"no stop passed on: the child's end ends the tree", SIGUSR1, kLong, Rest::stays, {0, SIGUSR1}},
      {"the child ends by itself: its end ends the tree", 0, kLong, Rest::stays, {3, 0}},
  };
  for (const GraceCase& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string trap = row.rest == Rest::saves ? "trap 'read line; sleep 0.5; echo \"saved $line\"; exit 0' TERM HUP"
                                                     : "trap '' TERM HUP USR1";
    // The grandchild's script is the child's first argument; it gets the child's input explicitly
    // (an asynchronous list's would be /dev/null).
    auto options = kept(std::string("exec 3<&0; sh -c \"$1\" <&3 & echo \"child $$\"; ") +
                        (row.signal != 0 ? "wait" : "read line; exit 3"));
    options.args.push_back("sh");
    options.args.push_back(trap + "; echo \"grandchild $$\"; while :; do sleep 0.05; done");
    options.stop_grace = row.grace;
    auto process = base::Process::spawn(options);
    ASSERT_TRUE(process) << process.error().text();
    base::UniqueFd input = process->take_stdin();
    base::PipeReader out(process->take_stdout());
    pid_t child = 0;
    pid_t grandchild = 0;
    ASSERT_NO_FATAL_FAILURE(read_child_and_grandchild(out, child, grandchild));
    const pid_t keeper = process->pid();

    const auto signalled_at = std::chrono::steady_clock::now();
    if (row.signal != 0) {
      ASSERT_EQ(::killpg(keeper, row.signal), 0);
    } else {
      ASSERT_FALSE(base::write_all(input.get(), "end\n"));
    }
    ASSERT_TRUE(test::wait_for_end(child));
    switch (row.rest) {
      case Rest::saves:
        ASSERT_FALSE(base::write_all(input.get(), "state\n"));
        EXPECT_EQ(out.read_line(), "saved state") << "the rest of the tree was ended with the child";
        break;
      case Rest::stays:
        break;
      case Rest::dropped:
        EXPECT_TRUE(test::process_alive(grandchild)) << "the rest of the tree was ended with the child";
        *process = base::Process();
        break;
    }
    EXPECT_TRUE(test::wait_for_end(grandchild)) << "the rest of the tree outlived its keeper's limits";
    EXPECT_TRUE(test::wait_for_end(keeper));
    if (row.rest != Rest::dropped) {
      auto status = process->wait_for(test::settle_limit);
      ASSERT_TRUE(status && *status);
      EXPECT_EQ(**status, row.status) << "code " << (*status)->code << ", signal " << (*status)->signal;
    }
    if (row.grace < kLong) {
      EXPECT_GE(std::chrono::steady_clock::now() - signalled_at, row.grace) << "the grace was cut short";
    }
    if (test::process_alive(grandchild)) ::kill(grandchild, SIGKILL);
  }
}

// The state letter of a process in /proc ('T' stopped, 'Z' ended, ...); 0 when it is gone.
char keeper_test_state(pid_t pid) {
  std::string stat;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '\0' : stat[close + 2];
}

// How a stop that reaches every process of the tree at once (as a service manager's default stop
// does) comes to the keeper and to its child's group.
enum class StopOrder {
  group_first,    // the child's group, then the keeper 1 ms later
  keeper_first,   // the keeper, then the child's group 1 ms later
  together,       // both, one right after the other
  keeper_behind,  // the child's group while the keeper is held, then the keeper: it reads the
                  // child's end and its own signal together
};

struct AllAtOnceCase {
  const char* name;
  StopOrder order;
  const char* wrapper_trap;  // the wrapper's own way to end on the stop; empty: ended by the signal
  base::ExitStatus status;   // the wrapper's end, as the keeper's parent sees it
};

TEST_F(TreeKeeper, AStopThatReachesTheWholeTreeAtOnceLeavesTheGraceWhateverTheOrder) {
  constexpr auto kLong = std::chrono::milliseconds(std::chrono::minutes(10));  // beyond every wait here
  const AllAtOnceCase cases[] = {
      {"the group's stop first, the keeper's 1 ms later", StopOrder::group_first, "", {0, SIGTERM}},
      {"the keeper's stop first, the group's 1 ms later", StopOrder::keeper_first, "", {0, SIGTERM}},
      {"both at once", StopOrder::together, "", {0, SIGTERM}},
      {"the keeper reads the wrapper's end and its stop together", StopOrder::keeper_behind, "trap 'exit 5' TERM; ",
       {5, 0}},
  };
  for (const AllAtOnceCase& row : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(::testing::Message() << row.name << ", round " << round);
      // A wrapper that does not exec its agent: the agent, in the wrapper's group, saves on the stop
      // (once, however many stops come) from a line of the shared input, in 0.3 s.
      auto options = kept(std::string("exec 3<&0; ") + row.wrapper_trap + "sh -c \"$1\" <&3 & echo \"child $$\"; wait");
      options.args.push_back("sh");
      options.args.push_back(
          "trap 'trap \"\" TERM; read line; sleep 0.3; echo \"saved $line\"; exit 0' TERM; echo \"grandchild $$\"; "
          "while :; do sleep 0.05; done");
      options.stop_grace = kLong;
      auto process = base::Process::spawn(options);
      ASSERT_TRUE(process) << process.error().text();
      base::UniqueFd input = process->take_stdin();
      base::PipeReader out(process->take_stdout());
      pid_t child = 0;
      pid_t grandchild = 0;
      ASSERT_NO_FATAL_FAILURE(read_child_and_grandchild(out, child, grandchild));
      const pid_t keeper = process->pid();

      switch (row.order) {
        case StopOrder::group_first:
          ASSERT_EQ(::killpg(child, SIGTERM), 0);
          std::this_thread::sleep_for(1ms);
          ASSERT_EQ(::kill(keeper, SIGTERM), 0);
          break;
        case StopOrder::keeper_first:
          ASSERT_EQ(::kill(keeper, SIGTERM), 0);
          std::this_thread::sleep_for(1ms);
          (void)::killpg(child, SIGTERM);
          break;
        case StopOrder::together:
          ASSERT_EQ(::killpg(child, SIGTERM), 0);
          ASSERT_EQ(::kill(keeper, SIGTERM), 0);
          break;
        case StopOrder::keeper_behind:
          ASSERT_EQ(::kill(keeper, SIGSTOP), 0);
          for (const auto until = std::chrono::steady_clock::now() + test::settle_limit;
               keeper_test_state(keeper) != 'T' && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(1ms);
          }
          if (keeper_test_state(keeper) == 'T') {
            EXPECT_EQ(::killpg(child, SIGTERM), 0);
            EXPECT_TRUE(test::wait_for_end(child));
            EXPECT_EQ(::kill(keeper, SIGTERM), 0);
          } else {
            ADD_FAILURE() << "the keeper was not held";
          }
          ASSERT_EQ(::kill(keeper, SIGCONT), 0);
          break;
      }
      ASSERT_TRUE(test::wait_for_end(child));
      ASSERT_FALSE(base::write_all(input.get(), "state\n"));
      EXPECT_EQ(out.read_line(), "saved state") << "the rest of the tree was ended with the wrapper";
      EXPECT_TRUE(test::wait_for_end(grandchild));
      EXPECT_TRUE(test::wait_for_end(keeper));
      auto status = process->wait_for(test::settle_limit);
      ASSERT_TRUE(status && *status);
      EXPECT_EQ(**status, row.status) << "code " << (*status)->code << ", signal " << (*status)->signal;
      if (test::process_alive(grandchild)) ::kill(grandchild, SIGKILL);
    }
  }
}

TEST_F(TreeKeeper, NoProcessOfTheTreeOutlivesItsParentKilledOutright) {
  // A process of its own plays the helper: it starts a kept child whose tree holds a grandchild
  // in a session of its own and a plain one, reports every pid, and is then killed with SIGKILL.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t helper = ::fork();
  if (helper == 0) {
    auto process = base::Process::spawn(kept(std::string(kHiddenGrandchild) + " sleep 60 & echo $!; echo $$; wait"));
    std::vector<pid_t> pids;
    if (process) {
      pids.push_back(process->pid());
      base::PipeReader out(process->take_stdout());
      for (int n = 0; n < 3; ++n) pids.push_back(next_pid(out));
    }
    pids.resize(4);
    (void)::write(report[1], pids.data(), pids.size() * sizeof(pid_t));
    for (;;) ::pause();
  }
  ::close(report[1]);
  std::vector<pid_t> pids(4);
  const auto want = static_cast<ssize_t>(pids.size() * sizeof(pid_t));
  ASSERT_EQ(::read(report[0], pids.data(), static_cast<std::size_t>(want)), want);
  ::close(report[0]);
  for (pid_t pid : pids) ASSERT_GT(pid, 0);
  const auto tree = list_descendants(static_cast<std::uint32_t>(pids[0]));
  EXPECT_EQ(tree.size(), 3u) << "the child and its two children";
  for (pid_t pid : pids) EXPECT_TRUE(test::process_alive(pid));

  ::kill(helper, SIGKILL);
  ::waitpid(helper, nullptr, 0);
  for (pid_t pid : pids) EXPECT_TRUE(test::wait_for_end(pid, 10s)) << pid;
  for (pid_t pid : pids) {
    if (test::process_alive(pid)) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace veltrane::platform
