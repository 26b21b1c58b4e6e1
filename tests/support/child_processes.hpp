// What tests of child processes look at from outside: the children of this process as the
// kernel lists them, and whether a process is still alive.
#pragma once

#include <chrono>
#include <cstddef>

#include <sys/types.h>

namespace veltrane::testing {

struct ChildCount {
  std::size_t children = 0;  // processes whose parent is this process, zombies included
  std::size_t zombies = 0;   // of those, the ones ended but not reaped
};

// Counts the children of this process from /proc.
ChildCount count_children();

// Polls count_children until no child is left, for at most `limit`. True when none was left.
bool wait_for_no_children(std::chrono::milliseconds limit = std::chrono::seconds(5));

// True while `pid` names a process that has not ended (a zombie counts as ended).
bool process_alive(pid_t pid);

// Polls process_alive until `pid` has ended, for at most `limit`. True when it ended.
bool wait_for_end(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace veltrane::testing
