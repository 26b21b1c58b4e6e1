#include "src/agents/lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "src/agents/files.hpp"
#include "src/home/address.hpp"
#include "src/home/status.hpp"

namespace veltrane::helper {

namespace {

constexpr std::uint64_t kLiveSeconds = 45;

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

bool clock_before_epoch() { return std::chrono::system_clock::now().time_since_epoch().count() < 0; }

// The descriptors of the companion files whose flock this process holds, by lock file path, with
// the process that took each (a forked child inherits the table, not the lock's ownership).
struct HeldLock {
  int fd = -1;
  std::uint32_t pid = 0;
};
struct HeldLocks {
  std::mutex mutex;
  std::map<std::string, HeldLock> descriptors;
};

HeldLocks& held_locks() {
  // Never destroyed: an agents thread, which nobody waits for, may release its lock at exit.
  static auto* held = new HeldLocks;
  return *held;
}

std::filesystem::path companion_path(const std::filesystem::path& lock_path) {
  return lock_path.parent_path() / fmt::format(".{}.flock", lock_path.filename().string());
}

std::optional<Holder> read_holder_file(const std::filesystem::path& path) {
  auto text = base::read_regular_file(path, 65536);
  if (!text) return std::nullopt;
  return parse_holder(*text);
}

enum class Hold { ours, other, free, unknown };

// Whether `fd` still is the file at `path`: a releasing holder deletes the companion, so a
// descriptor opened just before may lock a file nobody else will ever open again.
bool still_at(int fd, const std::filesystem::path& path) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

// An exclusive lock on the whole of `fd`'s open file (dropped when its last descriptor closes).
bool take_file_lock(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Whether another open file holds a lock on `fd`'s file; asks without taking anything, so a mere
// reader never makes a concurrent claim find the lock held. Fails as false with errno set.
bool file_lock_held(int fd, bool& held) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return false;
  held = lock.l_type != F_UNLCK;
  return true;
}

// Who holds the lock by its file lock. With `create` a missing companion is made and the lock
// taken when free (a claim); without, nothing is taken (a read) and a missing companion means
// nobody holds the lock. With `free` from a claim, `taken` is the descriptor that now holds it
// (the caller keeps or closes it). Call with the table locked.
Hold probe_hold(HeldLocks& held, const std::filesystem::path& lock_path, bool create, int& taken) {
  taken = -1;
  if (auto found = held.descriptors.find(lock_path.string()); found != held.descriptors.end()) {
    if (found->second.pid == own_pid()) return Hold::ours;
    // Inherited over a fork: closing this copy leaves the parent's lock in place.
    ::close(found->second.fd);
    held.descriptors.erase(found);
  }
  const auto companion = companion_path(lock_path);
  if (!create) {
    const int fd = ::open(companion.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? Hold::free : Hold::unknown;
    struct stat st {};
    bool held = false;
    // Only a regular file can be the companion a claim locks (a claim cannot open anything else).
    const bool known = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && file_lock_held(fd, held);
    ::close(fd);
    if (!known) return Hold::unknown;
    return held ? Hold::other : Hold::free;
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int fd = ::open(companion.c_str(), O_RDWR | O_CLOEXEC | O_CREAT | O_NOFOLLOW, 0600);
    if (fd < 0) return Hold::unknown;
    if (!take_file_lock(fd)) {
      const int error = errno;
      ::close(fd);
      return error == EAGAIN || error == EACCES ? Hold::other : Hold::unknown;
    }
    if (still_at(fd, companion)) {
      taken = fd;
      return Hold::free;
    }
    ::close(fd);
  }
  return Hold::unknown;
}

// The holder named by the file while another process holds the flock; a placeholder while it has
// not written the file yet.
Holder other_holder(const std::filesystem::path& lock_path) {
  if (auto holder = read_holder_file(lock_path); holder && holder->pid != own_pid()) return *holder;
  return Holder{"Another Veltrane Helper", 0, status_clock_now()};
}

// The file's live holder, for a home where no flock can be taken.
std::optional<Holder> live_file_holder(const std::filesystem::path& lock_path) {
  auto holder = read_holder_file(lock_path);
  if (!holder) return std::nullopt;
  if (!clock_before_epoch() && !holder_is_live(*holder, status_clock_now())) return std::nullopt;
  return holder;
}

void write_holder(const std::filesystem::path& lock_path, std::string_view app) {
  (void)base::write_file_atomically(lock_path, holder_text(Holder{std::string(app), own_pid(), status_clock_now()}));
}

}  // namespace

std::string holder_text(const Holder& holder) {
  base::Json out = base::Json::object();
  out["app"] = holder.app;
  out["pid"] = holder.pid;
  out["at"] = holder.at;
  return base::dump_json_compact(out);
}

std::optional<Holder> parse_holder(std::string_view text) {
  auto value = base::parse_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  const base::Json* app = base::find_key(*value, "app");
  const base::Json* pid = base::find_key(*value, "pid");
  const base::Json* at = base::find_key(*value, "at");
  if (!app || !app->is_string() || !pid || !pid->is_number_unsigned() || !at || !at->is_number_unsigned()) {
    return std::nullopt;
  }
  if (pid->get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
  return Holder{app->get<std::string>(), static_cast<std::uint32_t>(pid->get<std::uint64_t>()), at->get<std::uint64_t>()};
}

bool holder_is_live(const Holder& holder, std::uint64_t now) {
  const std::uint64_t age = now > holder.at ? now - holder.at : 0;
  return age <= kLiveSeconds;
}

std::filesystem::path agents_lock_path(const std::filesystem::path& agent_host_home, std::string_view workspace) {
  return agent_host_home / fmt::format("lock-{}", workspace_folder_name(workspace));
}

std::optional<Holder> read_agents_lock(const std::filesystem::path& agent_host_home, std::string_view workspace) {
  const auto path = agents_lock_path(agent_host_home, workspace);
  auto& held = held_locks();
  std::lock_guard lock(held.mutex);
  int taken = -1;
  switch (probe_hold(held, path, false, taken)) {
    case Hold::ours: {
      auto holder = read_holder_file(path);
      if (holder && holder->pid == own_pid()) return holder;
      return Holder{"helper", own_pid(), status_clock_now()};
    }
    case Hold::other:
      return other_holder(path);
    case Hold::free:
      return std::nullopt;
    case Hold::unknown:
      break;
  }
  return live_file_holder(path);
}

std::optional<Holder> claim_agents_lock(const std::filesystem::path& agent_host_home, std::string_view workspace,
                                        std::string_view app) {
  const auto path = agents_lock_path(agent_host_home, workspace);
  std::error_code ignored;
  std::filesystem::create_directories(agent_host_home, ignored);
  auto& held = held_locks();
  std::lock_guard lock(held.mutex);
  int taken = -1;
  switch (probe_hold(held, path, true, taken)) {
    case Hold::ours:
      break;
    case Hold::other:
      return other_holder(path);
    case Hold::free:
      held.descriptors.insert_or_assign(path.string(), HeldLock{taken, own_pid()});
      break;
    case Hold::unknown:
      if (auto holder = live_file_holder(path); holder && holder->pid != own_pid()) return holder;
      break;
  }
  write_holder(path, app);
  return std::nullopt;
}

void release_agents_lock(const std::filesystem::path& agent_host_home, std::string_view workspace) {
  const auto path = agents_lock_path(agent_host_home, workspace);
  auto& held = held_locks();
  std::lock_guard lock(held.mutex);
  std::error_code ignored;
  auto found = held.descriptors.find(path.string());
  if (found != held.descriptors.end()) {
    // The files go first, so nobody finds the lock free with our holder still in it. A copy
    // inherited over a fork is the parent's lock: only this copy of its descriptor goes.
    if (found->second.pid == own_pid()) {
      std::filesystem::remove(path, ignored);
      std::filesystem::remove(companion_path(path), ignored);
    }
    ::close(found->second.fd);
    held.descriptors.erase(found);
    return;
  }
  if (auto holder = live_file_holder(path); holder && holder->pid == own_pid()) std::filesystem::remove(path, ignored);
}

void release_agent_locks(const std::filesystem::path& agent_host_home) {
  std::error_code error;
  std::filesystem::directory_iterator entries(agent_host_home, error);
  if (!error) {
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
      if (error) break;
      const auto& path = it->path();
      if (!path.filename().string().starts_with("lock-")) continue;
      auto holder = read_holder_file(path);
      std::error_code ignored;
      if (holder && holder->pid == own_pid()) std::filesystem::remove(path, ignored);
    }
  }
  auto& held = held_locks();
  std::lock_guard lock(held.mutex);
  for (const auto& [path, lock] : held.descriptors) ::close(lock.fd);
  held.descriptors.clear();
}

void release_agent_locks() { release_agent_locks(find_agent_host_home()); }

}  // namespace veltrane::helper
