// Ending a process together with everything it started: the stand-in for the Windows
// `taskkill /T /F /PID <pid>`. Children of this program are spawned into process groups of
// their own (base/process.hpp); a tree here is that group and every descendant of the process,
// also those that moved to a group or session of their own (`setsid`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace veltrane::platform {

// Sends SIGKILL to the process `pid`, its process group and every process descended from it.
// The descendants are found through the parent links of the running processes and stopped
// (SIGSTOP) until no new one appears, so none can start another while the tree is ended; the
// descendants this process inherits as their reaper (become_child_reaper) are reaped here, `pid`
// itself is left for its owner to reap. Answers nothing and never fails toward the caller: a
// process already gone or one we may not signal is ignored. Ids that cannot name a child's tree
// send nothing: 0, 1, ids beyond the pid range (they would reach our own group or every process)
// and this process's own group.
void kill_process_tree(std::uint32_t pid);

// Whether a process with this id runs now, whoever's it is; a zombie (ended, not yet reaped) does
// not count. 0 and ids beyond the pid range name none.
bool process_exists(std::uint32_t pid);

// The ids of the running processes descended from `pid` (children, their children, ...), not
// `pid` itself, read from the process table at one moment.
std::vector<std::uint32_t> list_descendants(std::uint32_t pid);

// Makes this process the reaper of its descendants (PR_SET_CHILD_SUBREAPER): a process whose
// parent ends is handed to this process instead of the system's first process, so the tree of an
// action stays findable while the helper runs. Idempotent; a failure is ignored.
void become_child_reaper();

// Reaps the ended children that this process adopted as their reaper and that no base::Process
// started (those are their owners' to reap). Call now and then while this process is the reaper.
// Answers how many were reaped.
std::size_t reap_adopted_children();

}  // namespace veltrane::platform
