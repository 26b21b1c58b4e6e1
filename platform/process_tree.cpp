#include "platform/process_tree.hpp"

#include <climits>
#include <csignal>

#include <unistd.h>

namespace veltrane::platform {

void kill_process_tree(std::uint32_t pid) {
  // 0 and -1 (as a pid_t) would reach our own group or every process we may signal; 1 is init.
  if (pid <= 1 || pid > static_cast<std::uint32_t>(INT_MAX)) return;
  auto id = static_cast<pid_t>(pid);
  // Our own group holds this process and whoever started it, never a child's tree.
  if (id == getpgrp()) return;
  if (killpg(id, SIGKILL) == 0) return;
  kill(id, SIGKILL);
}

}  // namespace veltrane::platform
