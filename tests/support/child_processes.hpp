// What tests of child processes look at from outside: the children of this process as the
// kernel lists them, and whether a process is still alive.
//
// The waits poll until their condition holds and look once more after the limit, so a test
// process that was not scheduled for a while fails only if the condition is still false then.
// Their limits are generous: a passing test returns as soon as the condition holds, and CI
// machines under a full parallel run can stall a process for seconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include <sys/types.h>

namespace veltrane::test {

// How long the waits below allow by default.
inline constexpr std::chrono::milliseconds settle_limit = std::chrono::seconds(60);

struct ChildCount {
  std::size_t children = 0;  // processes whose parent is this process, zombies included
  std::size_t zombies = 0;   // of those, the ones ended but not reaped
};

// Counts the children of this process from /proc.
ChildCount count_children();

// True while `pid` is a child of this process that has not been reaped (a zombie counts).
bool is_child(pid_t pid);

// Polls until none of `pids` is an unreaped child of this process, for at most `limit`. True
// when all of them were reaped. Prefer it to wait_for_no_children when the test knows its pids.
bool wait_for_reaped(const std::vector<pid_t>& pids,
                     std::chrono::milliseconds limit = settle_limit);

// Polls count_children until no child is left, for at most `limit`. True when none was left.
bool wait_for_no_children(std::chrono::milliseconds limit = settle_limit);

// True while `pid` names a process that has not ended (a zombie counts as ended).
bool process_alive(pid_t pid);

// Polls process_alive until `pid` has ended, for at most `limit`. True when it ended.
bool wait_for_end(pid_t pid, std::chrono::milliseconds limit = settle_limit);

}  // namespace veltrane::test
