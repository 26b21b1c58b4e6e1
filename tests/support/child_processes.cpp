#include "tests/support/child_processes.hpp"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace veltrane::testing {

namespace {

// The state letter and parent pid from /proc/<pid>/stat ("pid (comm) S ppid ..."); the command
// name may hold blanks and parentheses, so parsing starts after the last ')'.
bool read_stat(const std::filesystem::path& stat_file, char& state, pid_t& parent) {
  // Plain read(2): the process may vanish while we read, which streams report by throwing.
  int fd = ::open(stat_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[1024];
  auto n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return false;
  std::string text(buffer, static_cast<std::size_t>(n));
  auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  return static_cast<bool>(rest >> state >> parent);
}

}  // namespace

ChildCount count_children() {
  ChildCount count;
  std::error_code ec;
  // increment(ec): processes come and go while /proc is listed; that must not throw.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto& entry = *it;
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    char state;
    pid_t parent;
    if (!read_stat(entry.path() / "stat", state, parent) || parent != getpid()) continue;
    ++count.children;
    if (state == 'Z') ++count.zombies;
  }
  return count;
}

bool wait_for_no_children(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (count_children().children != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool process_alive(pid_t pid) {
  char state;
  pid_t parent;
  if (!read_stat(std::filesystem::path("/proc") / std::to_string(pid) / "stat", state, parent)) {
    return false;
  }
  return state != 'Z' && state != 'X';
}

bool wait_for_end(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (process_alive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace veltrane::testing
