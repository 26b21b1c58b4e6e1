// Ending a process together with everything it started: the stand-in for the Windows
// `taskkill /T /F /PID <pid>`. Children of this program are spawned into process groups of
// their own (base/process.hpp), so a tree here is the process group that the pid leads.
#pragma once

#include <cstdint>

namespace veltrane::platform {

// Sends SIGKILL to the process group led by `pid`; when `pid` leads no group, to the process
// `pid` alone. Answers nothing and never fails toward the caller: a process already gone or one
// we may not signal is ignored. Does not wait for the processes to end (the owner of the child
// still reaps it). Ids that cannot name a child's tree send nothing: 0, 1, ids beyond the pid
// range (they would reach our own group or every process) and this process's own group.
void kill_process_tree(std::uint32_t pid);

}  // namespace veltrane::platform
