#include "src/home/workspace_lock.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "base/files.hpp"
#include "src/home/status.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

using test::TempFolder;

// The id of a process that ran and was reaped: nothing runs under it now.
std::uint32_t ended_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return static_cast<std::uint32_t>(pid);
}

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

enum class Lock { free, held_by_another, cannot_open };
enum class Status { none, own, other_live, other_ended, other_old, other_stopped };

struct Row {
  const char* name;
  Lock lock;
  Status status;
  // nullopt: the loop may serve; else the text that names the other helper.
  std::optional<std::string> refused;
  bool lock_held_while_serving = false;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class HoldWorkspaceForRunLoop : public ::testing::TestWithParam<Row> {};

// The other helper's record names pid 1, which always runs.
TEST_P(HoldWorkspaceForRunLoop, TheLockAndTheStatusFileDecideTogether) {
  const Row& row = GetParam();
  TempFolder home;
  const WorkspaceFolder folder{home.path(), home / "workspaces" / "team"};
  std::filesystem::create_directories(folder.dir);

  std::optional<base::UniqueFd> other_lock;
  if (row.lock == Lock::held_by_another) {
    // An open file of its own, as another process has.
    auto fd = base::lock_file(workspace_lock_path(folder), false);
    ASSERT_TRUE(fd);
    other_lock = std::move(*fd);
  } else if (row.lock == Lock::cannot_open) {
    // A link in its place (the file of another account fails the same way).
    test::write_text(home / "elsewhere", "");
    std::filesystem::create_symlink(home / "elsewhere", workspace_lock_path(folder));
  }

  const std::uint32_t ended = ended_pid();
  if (row.status != Status::none) {
    StatusRecord record;
    record.state = row.status == Status::other_stopped ? "stopped" : "online";
    record.pid = row.status == Status::own ? own_pid() : row.status == Status::other_ended ? ended : 1;
    record.updated = status_clock_now() - (row.status == Status::other_old ? 46 : 0);
    ASSERT_TRUE(write_status_file(folder, record));
  }
  const std::string ended_text = " (process " + std::to_string(ended) + ")";

  {
    auto hold = hold_workspace_for_run_loop(folder);
    if (row.refused) {
      ASSERT_FALSE(hold);
      const std::string expected = *row.refused == "ended" ? ended_text : *row.refused;
      EXPECT_EQ(hold.error(), expected);
      EXPECT_FALSE(holds_workspace_lock(folder)) << "a loop that gives way keeps no lock";
    } else {
      ASSERT_TRUE(hold) << hold.error();
      EXPECT_EQ(holds_workspace_lock(folder), row.lock_held_while_serving);
    }
  }
  EXPECT_FALSE(holds_workspace_lock(folder)) << "given up when the loop ends";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HoldWorkspaceForRunLoop,
    ::testing::Values(
        // The lock is free: this process takes it and serves, unless another process serves
        // without the lock (it could not open the file) and still runs.
        Row{"free_no_status", Lock::free, Status::none, std::nullopt, true},
        Row{"free_own_status", Lock::free, Status::own, std::nullopt, true},
        Row{"free_other_live", Lock::free, Status::other_live, " (process 1)"},
        Row{"free_other_killed", Lock::free, Status::other_ended, std::nullopt, true},
        Row{"free_other_old", Lock::free, Status::other_old, std::nullopt, true},
        Row{"free_other_stopped", Lock::free, Status::other_stopped, std::nullopt, true},
        // Another process holds it: never served here.
        Row{"held_no_status", Lock::held_by_another, Status::none, ""},
        Row{"held_own_status", Lock::held_by_another, Status::own, ""},
        Row{"held_other_live", Lock::held_by_another, Status::other_live, " (process 1)"},
        Row{"held_other_old", Lock::held_by_another, Status::other_old, ""},
        // No lock can be had: the status file alone decides, by its state and age.
        Row{"unopenable_no_status", Lock::cannot_open, Status::none, std::nullopt, false},
        Row{"unopenable_own_status", Lock::cannot_open, Status::own, std::nullopt, false},
        Row{"unopenable_other_live", Lock::cannot_open, Status::other_live, " (process 1)"},
        Row{"unopenable_other_ended", Lock::cannot_open, Status::other_ended, "ended"},
        Row{"unopenable_other_old", Lock::cannot_open, Status::other_old, std::nullopt, false},
        Row{"unopenable_other_stopped", Lock::cannot_open, Status::other_stopped, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrane::helper
