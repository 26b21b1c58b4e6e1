#include "platform/process_tree.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/process.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

namespace veltrane::platform {

namespace {

// The state letter of /proc/PID/stat ('Z' for a zombie), or 0 when the process is gone; `parent`
// its parent's id.
char process_state(pid_t pid, pid_t& parent) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
  FILE* file = std::fopen(path, "re");
  if (!file) return 0;
  char buffer[1024];
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  const std::string text(buffer, n);
  const auto close = text.rfind(')');
  char state = 0;
  long parent_id = 0;
  if (close == std::string::npos || std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent_id) != 2) return 0;
  parent = static_cast<pid_t>(parent_id);
  return state;
}

// The parent of every running process, from /proc/PID/stat (the field after the state, which
// follows the command name's closing parenthesis: a name may hold spaces and parentheses).
std::multimap<pid_t, pid_t> children_by_parent() {
  std::multimap<pid_t, pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (!proc) return children;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long id = std::strtol(entry->d_name, &end, 10);
    if (id <= 0 || *end != '\0') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", id);
    FILE* file = std::fopen(path, "re");
    if (!file) continue;
    char buffer[1024];
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    buffer[n] = '\0';
    const std::string text(buffer, n);
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) != 2) continue;
    children.emplace(static_cast<pid_t>(parent), static_cast<pid_t>(id));
  }
  ::closedir(proc);
  return children;
}

std::vector<pid_t> descendants_of(pid_t root) {
  const auto children = children_by_parent();
  std::vector<pid_t> found;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    const pid_t parent = pending.back();
    pending.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      if (std::find(found.begin(), found.end(), it->second) != found.end() || it->second == root) continue;
      found.push_back(it->second);
      pending.push_back(it->second);
    }
  }
  return found;
}

}  // namespace

std::vector<std::uint32_t> list_descendants(std::uint32_t pid) {
  std::vector<std::uint32_t> out;
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return out;
  for (pid_t id : descendants_of(static_cast<pid_t>(pid))) out.push_back(static_cast<std::uint32_t>(id));
  return out;
}

bool process_exists(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  pid_t parent = 0;
  const char state = process_state(static_cast<pid_t>(pid), parent);
  return state != 0 && state != 'Z';
}

void kill_process_tree(std::uint32_t pid) {
  // 0 and -1 (as a pid_t) would reach our own group or every process we may signal; 1 is init.
  if (pid <= 1 || pid > static_cast<std::uint32_t>(INT_MAX)) return;
  auto id = static_cast<pid_t>(pid);
  // Our own group holds this process and whoever started it, never a child's tree.
  if (id == getpgrp()) return;
  const pid_t self = ::getpid();

  // Stop the root and every descendant found, again until no new one appears: a stopped process
  // starts nothing more. Bounded, for a tree that keeps growing faster than it can be read.
  std::set<pid_t> tree;
  (void)kill(id, SIGSTOP);
  for (int round = 0; round < 16; ++round) {
    bool grew = false;
    for (pid_t child : descendants_of(id)) {
      if (child == self || !tree.insert(child).second) continue;
      (void)kill(child, SIGSTOP);
      grew = true;
    }
    if (!grew) break;
  }
  if (killpg(id, SIGKILL) != 0) kill(id, SIGKILL);
  for (pid_t child : tree) (void)kill(child, SIGKILL);

  // The descendants whose parent died with them come to this process (its reaper): reap them so
  // they do not stay as zombies. Others are reaped by their own parent; `pid` by its owner.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::set<pid_t> left = tree;
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    for (auto it = left.begin(); it != left.end();) {
      // Ours to reap once its parent in the tree is gone; a zombie of a process outside the tree
      // (the system's first process, when this one is not the reaper) is that one's to reap.
      const pid_t reaped = ::waitpid(*it, nullptr, WNOHANG);
      pid_t parent = 0;
      const char state = reaped == *it ? 0 : process_state(*it, parent);
      const bool gone = state == 0 || (reaped < 0 && state == 'Z' && parent != id && !tree.contains(parent));
      it = gone ? left.erase(it) : std::next(it);
    }
    if (!left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void become_child_reaper() { (void)::prctl(PR_SET_CHILD_SUBREAPER, 1); }

std::size_t reap_adopted_children() {
  const pid_t self = ::getpid();
  const auto children = children_by_parent();
  std::vector<pid_t> zombies;
  auto [first, last] = children.equal_range(self);
  for (auto it = first; it != last; ++it) {
    pid_t parent = 0;
    if (process_state(it->second, parent) == 'Z' && parent == self) zombies.push_back(it->second);
  }
  return zombies.empty() ? 0 : base::reap_unlisted_children(zombies);
}

}  // namespace veltrane::platform
