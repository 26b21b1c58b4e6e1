#include "tests/support/child_processes.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace veltrane::test {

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

// Polls `done` every 10 ms until it holds or `limit` has passed, then asks once more: a wait
// that overslept (the process was not scheduled) still sees the latest state.
template <typename Condition>
bool poll_until(Condition done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// One pass over /proc; false when the listing itself failed part way, so that the caller lists
// again instead of trusting a partial count.
bool try_count_children(ChildCount& count) {
  count = {};
  std::error_code ec;
  // increment(ec): processes come and go while /proc is listed; that must not throw.
  std::filesystem::directory_iterator it("/proc", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    char state;
    pid_t parent;
    if (!read_stat(it->path() / "stat", state, parent) || parent != getpid()) continue;
    ++count.children;
    if (state == 'Z') ++count.zombies;
  }
  return !ec;
}

}  // namespace

ChildCount count_children() {
  ChildCount count;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (try_count_children(count)) return count;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A count that may have missed children must not pass for "none left".
  ADD_FAILURE() << "could not list /proc";
  return count;
}

bool is_child(pid_t pid) {
  char state;
  pid_t parent;
  return read_stat(std::filesystem::path("/proc") / std::to_string(pid) / "stat", state, parent) &&
         parent == getpid();
}

bool wait_for_reaped(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  return poll_until(
      [&] { return std::none_of(pids.begin(), pids.end(), [](pid_t pid) { return is_child(pid); }); },
      limit);
}

bool wait_for_no_children(std::chrono::milliseconds limit) {
  return poll_until([] { return count_children().children == 0; }, limit);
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
  return poll_until([pid] { return !process_alive(pid); }, limit);
}

}  // namespace veltrane::test
