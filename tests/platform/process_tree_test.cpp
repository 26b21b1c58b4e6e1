#include "platform/process_tree.hpp"

#include <csignal>

#include <algorithm>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "tests/support/child_processes.hpp"

namespace veltrane::platform {
namespace {

using namespace std::chrono_literals;

base::Process start(std::string script) {
  base::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", std::move(script)};
  auto process = base::Process::spawn(options);
  if (!process) throw std::runtime_error(process.error().text());
  return std::move(*process);
}

// The grandchild's pid, as the script prints it on its first line.
pid_t first_line_pid(base::PipeReader& out) {
  auto line = out.read_line();
  return line ? std::stoi(*line) : 0;
}

TEST(ProcessExists, RunningEndedZombieAndImpossibleIds) {
  EXPECT_TRUE(process_exists(static_cast<std::uint32_t>(::getpid())));
  EXPECT_TRUE(process_exists(1));
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_TRUE(test::wait_for_end(zombie));
  EXPECT_FALSE(process_exists(static_cast<std::uint32_t>(zombie))) << "ended, not yet reaped";
  ::waitpid(zombie, nullptr, 0);
  EXPECT_FALSE(process_exists(static_cast<std::uint32_t>(zombie)));
  EXPECT_FALSE(process_exists(0));
  EXPECT_FALSE(process_exists(0xFFFFFFFFu));
}

TEST(KillProcessTree, EndsTheChildAndEverythingItStarted) {
  auto process = start("sleep 30 & echo $!; sh -c 'sleep 30 & echo $!; wait' & wait");
  base::PipeReader out(process.take_stdout());
  pid_t grandchild = first_line_pid(out);
  pid_t great_grandchild = first_line_pid(out);
  ASSERT_GT(grandchild, 0);
  ASSERT_GT(great_grandchild, 0);
  EXPECT_TRUE(test::process_alive(grandchild));

  kill_process_tree(static_cast<std::uint32_t>(process.pid()));
  auto status = process.wait_for(test::settle_limit);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->signal, SIGKILL);
  EXPECT_TRUE(test::wait_for_end(grandchild));
  EXPECT_TRUE(test::wait_for_end(great_grandchild));
}

TEST(KillProcessTree, EndsDescendantsInASessionOfTheirOwn) {
  // `setsid` moves the grandchild out of the child's group and session: only the parent links
  // still tie it to the tree.
  auto process = start("setsid sh -c 'sleep 30 & echo $!; wait' & wait");
  base::PipeReader out(process.take_stdout());
  pid_t great_grandchild = first_line_pid(out);
  ASSERT_GT(great_grandchild, 0);
  ASSERT_NE(getpgid(great_grandchild), process.pid());
  const auto descendants = list_descendants(static_cast<std::uint32_t>(process.pid()));
  EXPECT_NE(std::find(descendants.begin(), descendants.end(), static_cast<std::uint32_t>(great_grandchild)),
            descendants.end());

  kill_process_tree(static_cast<std::uint32_t>(process.pid()));
  auto status = process.wait_for(test::settle_limit);
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE(test::wait_for_end(great_grandchild));
}

TEST(KillProcessTree, EndsAStoppedProgramsListedChildrenWithEverythingTheyStarted) {
  // The stop-time end of the listed children with the tree walk as its last step: a child that
  // ignores SIGTERM, and its grandchild in a session of its own that ignores it too.
  base::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "trap '' TERM INT HUP; setsid sh -c 'trap \"\" TERM HUP; echo $$; exec sleep 30' & wait"};
  options.end_at_stop = true;
  options.new_session = true;
  auto process = base::Process::spawn(options);
  ASSERT_TRUE(process);
  base::PipeReader out(process->take_stdout());
  const pid_t grandchild = first_line_pid(out);
  ASSERT_GT(grandchild, 0);
  ASSERT_NE(getsid(grandchild), process->pid());

  EXPECT_EQ(base::end_children_at_stop(100ms, [](pid_t pid) { kill_process_tree(static_cast<std::uint32_t>(pid)); }), 1u);
  EXPECT_TRUE(test::wait_for_end(grandchild, 10s));
  auto status = process->wait_for(test::settle_limit);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->signal, SIGKILL);
}

TEST(ChildReaper, AdoptedDescendantsAreReapedAndOwnedChildrenLeftToTheirOwner) {
  // In a process of its own, which becomes the reaper of its descendants.
  const pid_t tester = ::fork();
  if (tester == 0) {
    become_child_reaper();
    int failures = 0;
    // A shell that leaves a short sleep behind: the sleep is handed to this process.
    auto parent = start("sleep 0.2 & echo $!");
    base::PipeReader out(parent.take_stdout());
    const pid_t orphan = first_line_pid(out);
    if (!parent.wait() || orphan <= 0) ::_exit(10);
    // A child of our own that has ended but is not waited for yet.
    auto owned = start("exit 7");
    const auto deadline = std::chrono::steady_clock::now() + test::settle_limit;
    std::size_t reaped = 0;
    while (reaped == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      reaped += reap_adopted_children();
    }
    if (reaped != 1) ++failures;
    if (::kill(orphan, 0) == 0) ++failures;  // gone, not a zombie any more
    auto status = owned.wait();
    if (!status || status->code != 7) ++failures;  // still its owner's to reap
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(tester, &status, 0), tester);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(KillProcessTree, FallsBackToThePidWhenItLeadsNoGroup) {
  // The grandchild shares its parent's group (a script does no job control), so it leads none:
  // only the grandchild itself ends, and its parent goes on to report that.
  auto process = start("sleep 30 & echo $!; wait $!; echo \"waited $?\"");
  base::PipeReader out(process.take_stdout());
  pid_t grandchild = first_line_pid(out);
  ASSERT_GT(grandchild, 0);

  kill_process_tree(static_cast<std::uint32_t>(grandchild));
  EXPECT_TRUE(test::wait_for_end(grandchild));
  EXPECT_EQ(out.read_line(), "waited 137");
  auto status = process.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

}  // namespace
}  // namespace veltrane::platform
