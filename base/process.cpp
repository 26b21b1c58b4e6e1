#include "base/process.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace veltrane::base {

namespace {

std::atomic<bool> pidfd_disabled{false};

std::error_code last_error() { return {errno, std::generic_category()}; }
std::error_code error_of(int code) { return {code, std::generic_category()}; }

ExitStatus decode_wait_status(int status) {
  ExitStatus result;
  if (WIFEXITED(status)) {
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

// Moves a fresh descriptor above the standard three, so that dup2 onto 0..2 in the child can
// never be a no-op that leaves close-on-exec set.
bool lift_above_stdio(UniqueFd& fd) {
  if (fd.get() > 2) return true;
  int lifted = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return false;
  fd.reset(lifted);
  return true;
}

// A pipe whose both ends are close-on-exec: only the child we hand an end to (through dup2 in
// its file actions) ever holds it.
std::error_code make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return last_error();
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  if (!lift_above_stdio(read_end) || !lift_above_stdio(write_end)) return last_error();
  return {};
}

bool set_non_blocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A descriptor that turns readable when `pid` has ended. A pidfd where the kernel has them;
// otherwise the read end of a pipe whose write end a small watcher thread closes once waitid
// reports the end (WNOWAIT: the child stays a zombie for its owner to reap).
UniqueFd open_exit_fd(pid_t pid) {
  if (!pidfd_disabled.load()) {
    long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  }
  UniqueFd read_end, write_end;
  if (make_pipe(read_end, write_end)) return {};
  try {
    std::thread([pid, write_end = std::move(write_end)]() mutable {
      siginfo_t info{};
      while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
             errno == EINTR) {
      }
      write_end.reset();
    }).detach();
  } catch (const std::system_error&) {
    return {};
  }
  return read_end;
}

// The children that a Process started and that nobody reaped yet. Spawning holds the lock shared
// from before the child exists until it is listed; reap_unlisted_children holds it exclusively, so
// it never takes a child that is about to be listed.
struct SpawnedChildren {
  std::shared_mutex mutex;
  std::set<pid_t> pids;  // guarded by `mutex` (exclusively, or shared plus `list_mutex`)
  std::set<pid_t> ended_at_stop;  // those of `pids` started with `end_at_stop`; guarded likewise
  std::mutex list_mutex;
};

SpawnedChildren& spawned_children() {
  // Never destroyed: the reaper thread may reap at exit.
  static auto* children = new SpawnedChildren;
  return *children;
}

void forget_spawned(pid_t pid) {
  auto& children = spawned_children();
  std::shared_lock lock(children.mutex);
  std::lock_guard list(children.list_mutex);
  children.pids.erase(pid);
  children.ended_at_stop.erase(pid);
}

// The children started with `end_at_stop` that were not reaped yet.
std::vector<pid_t> children_ended_at_stop() {
  auto& children = spawned_children();
  std::shared_lock lock(children.mutex);
  std::lock_guard list(children.list_mutex);
  return {children.ended_at_stop.begin(), children.ended_at_stop.end()};
}

// Whether a child of ours is still running: not ended (a zombie counts as ended) and not reaped.
bool child_running(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

pid_t waitpid_retrying(pid_t pid, int* status, int options) {
  pid_t r;
  do {
    r = waitpid(pid, status, options);
  } while (r < 0 && errno == EINTR);
  if (r > 0) forget_spawned(r);
  return r;
}

// Waits until `fd` is ready for `events` or `timeout_ms` passed (-1: no limit). False on time-out.
bool poll_one(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int r = poll(&p, 1, timeout_ms);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // let the caller's read/write report the problem
    if (timeout_ms >= 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                std::chrono::steady_clock::now());
      timeout_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    }
  }
}

// Takes over children whose handles were dropped before they ended, and reaps each as soon as it
// ends. One thread for the whole process, started on first use and never stopped.
class Reaper {
 public:
  static Reaper& instance() {
    // Deliberately leaked: the thread may outlive static destruction at exit.
    static Reaper* reaper = new Reaper;
    return *reaper;
  }

  void adopt(pid_t pid, UniqueFd exit_fd) {
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back({pid, std::move(exit_fd)});
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_.get(), &one, sizeof one);
  }

 private:
  struct Child {
    pid_t pid;
    UniqueFd exit_fd;  // may be invalid: then polled every 100 ms
  };

  Reaper() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::vector<Child> children;
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        for (auto& child : incoming_) children.push_back(std::move(child));
        incoming_.clear();
      }
      fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
      bool any_unwatched = false;
      for (const auto& child : children) {
        fds.push_back(pollfd{child.exit_fd.get(), POLLIN, 0});
        any_unwatched |= !child.exit_fd.valid();
      }
      if (poll(fds.data(), fds.size(), any_unwatched ? 100 : -1) < 0 && errno != EINTR) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (fds[0].revents != 0) {
        std::uint64_t count;
        [[maybe_unused]] auto n = read(wake_.get(), &count, sizeof count);
      }
      std::vector<Child> running;
      for (std::size_t i = 0; i < children.size(); ++i) {
        Child& child = children[i];
        int status;
        bool look = child.exit_fd.valid() ? fds[i + 1].revents != 0 : true;
        // Never a blocking wait: one child whose descriptor reported wrongly (an error, a
        // descriptor closed behind our back) must not hold up the reaping of all the others.
        bool reaped = look && waitpid_retrying(child.pid, &status, WNOHANG) != 0;
        if (!reaped && look && child.exit_fd.valid()) {
          // Readable, yet the child runs on: watch it by polling from now on, not by a
          // descriptor that would wake this loop at once every time.
          child.exit_fd.reset();
        }
        if (!reaped) running.push_back(std::move(child));
      }
      children = std::move(running);
    }
  }

  UniqueFd wake_;
  std::mutex mutex_;
  std::vector<Child> incoming_;
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

}  // namespace

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> result;
  for (char** entry = environ; entry && *entry; ++entry) result.emplace_back(*entry);
  return result;
}

namespace {
bool entry_has_name(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}
}  // namespace

void set_environment_variable(std::vector<std::string>& environment, std::string_view name,
                              std::string_view value) {
  std::string entry = fmt::format("{}={}", name, value);
  bool replaced = false;
  std::erase_if(environment, [&](std::string& existing) {
    if (!entry_has_name(existing, name)) return false;
    if (replaced) return true;
    existing = entry;
    replaced = true;
    return false;
  });
  if (!replaced) environment.push_back(std::move(entry));
}

std::optional<std::string> environment_value(const std::vector<std::string>& environment,
                                             std::string_view name) {
  for (const auto& entry : environment) {
    if (entry_has_name(entry, name)) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

std::optional<std::string> locate_program(std::string_view name, std::string_view path_value) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) return std::string(name);
  while (true) {
    auto colon = path_value.find(':');
    std::string_view dir = path_value.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      struct stat st;
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path_value.remove_prefix(colon + 1);
  }
}

namespace {

// What the child of fork_with_parent_death does with each standard descriptor.
struct ChildStdio {
  int fd = -1;        // dup2 this descriptor; -1: see `null`
  bool null = false;  // open /dev/null instead; neither: inherit ours
};

// Starts `path` through fork and exec, for a child that must die with its parent thread: the
// parent-death signal can only be set in the child itself, which posix_spawn has no room for.
// Between fork and exec only async-signal-safe calls are made. An exec failure comes back through
// a close-on-exec pipe as the child's errno.
std::expected<pid_t, std::error_code> fork_with_parent_death(const char* path, char* const* argv, char* const* envp,
                                                             const ChildStdio (&stdio)[3], const char* working_dir,
                                                             bool new_session) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return std::unexpected(last_error());
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const auto error = last_error();
    close(report[0]);
    close(report[1]);
    return std::unexpected(error);
  }
  if (pid == 0) {
    auto fail = [&](int error) {
      [[maybe_unused]] auto n = write(report[1], &error, sizeof error);
      _exit(127);
    };
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // The parent may have ended before the signal was set: then nobody is left to ask for it.
    if (getppid() != parent) _exit(127);
    if ((new_session ? setsid() : setpgid(0, 0)) < 0) fail(errno);
    for (int n = 0; n < 3; ++n) {
      if (stdio[n].fd >= 0) {
        if (dup2(stdio[n].fd, n) < 0) fail(errno);
      } else if (stdio[n].null) {
        const int null = open("/dev/null", n == 0 ? O_RDONLY : O_WRONLY);
        if (null < 0 || dup2(null, n) < 0) fail(errno);
        if (null > 2) close(null);
      }
    }
    // Everything else this process holds open stays out of the child (the report pipe closes at
    // exec by its own flag).
    if (syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0) {
      for (int fd = 3; fd < 65536; ++fd) {
        if (fd != report[1]) (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
    }
    if (working_dir && chdir(working_dir) != 0) fail(errno);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
      if (signal != SIGKILL && signal != SIGSTOP) (void)sigaction(signal, &standard, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(path, argv, envp);
    fail(errno);
  }
  close(report[1]);
  int error = 0;
  ssize_t n;
  do {
    n = read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof error)) {
    // Not listed yet (and the caller holds the list's lock): a plain wait.
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(error_of(error));
  }
  return pid;
}

// A keeper started ahead of need (detail::TreeKeeperRequest), waiting for the next kept child:
// the exec of this large program is most of a keeper's start, and so stays off the child's.
struct IdleKeeper {
  pid_t pid = 0;
  pid_t owner = 0;  // the process that started it: a forked copy of that one must not use it
  UniqueFd socket;  // ours, close-on-exec
};

struct KeeperStore {
  std::mutex mutex;
  std::string program;              // set_tree_keeper's; guarded by `mutex`
  std::uint64_t generation = 0;     // changes with `program`; guarded likewise
  std::optional<IdleKeeper> ready;  // guarded likewise
  bool refilling = false;           // a thread is on its way to start the next one; guarded likewise
};

KeeperStore& keeper_store() {
  // Never destroyed: a refilling thread may run at exit.
  static auto* store = new KeeperStore;
  return *store;
}

// Starts a keeper of `program`, waiting, in this program's group: its standard descriptors
// /dev/null, its end of the socket its descriptor 3 (above a lifted copy, so that the dup2 never
// meets the same number and clears close-on-exec), every signal blocked until it takes its own.
std::expected<IdleKeeper, std::error_code> start_keeper(const std::string& program) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected(last_error());
  IdleKeeper keeper;
  keeper.socket.reset(pair[0]);
  UniqueFd theirs(pair[1]);
  if (theirs.get() <= detail::kTreeKeeperFd) {
    const int lifted = fcntl(theirs.get(), F_DUPFD_CLOEXEC, detail::kTreeKeeperFd + 1);
    if (lifted < 0) return std::unexpected(last_error());
    theirs.reset(lifted);
  }
  FileActions actions;
  for (int n = 0; n < 3; ++n) {
    if (int rc = posix_spawn_file_actions_addopen(&actions.actions, n, "/dev/null", O_RDWR, 0)) {
      return std::unexpected(error_of(rc));
    }
  }
  if (int rc = posix_spawn_file_actions_adddup2(&actions.actions, theirs.get(), detail::kTreeKeeperFd)) {
    return std::unexpected(error_of(rc));
  }
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions.actions, detail::kTreeKeeperFd + 1)) {
    return std::unexpected(error_of(rc));
  }
  SpawnAttributes attributes;
  sigset_t all_signals;
  sigfillset(&all_signals);
  posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setsigdefault(&attributes.attributes, &all_signals);
  posix_spawnattr_setsigmask(&attributes.attributes, &all_signals);

  std::vector<std::string> environment = current_environment();
  set_environment_variable(environment, detail::kTreeKeeperVariable, std::to_string(detail::kTreeKeeperFd));
  std::vector<char*> envp;
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(detail::kTreeKeeperName), nullptr};

  auto& spawned = spawned_children();
  std::shared_lock spawning(spawned.mutex);
  if (int rc = posix_spawn(&keeper.pid, program.c_str(), &actions.actions, &attributes.attributes, argv,
                           envp.data())) {
    return std::unexpected(error_of(rc));
  }
  std::lock_guard list(spawned.list_mutex);
  spawned.pids.insert(keeper.pid);
  keeper.owner = getpid();
  return keeper;
}

// A waiting keeper no longer wanted: the end of its socket ends it, the reaper thread reaps it.
void retire_keeper(IdleKeeper keeper) {
  keeper.socket.reset();
  if (keeper.owner == getpid()) Reaper::instance().adopt(keeper.pid, open_exit_fd(keeper.pid));
}

// Starts the next waiting keeper, unless the keeper program changed meanwhile or one waits already.
void refill_keeper(std::uint64_t generation) {
  auto& store = keeper_store();
  std::lock_guard lock(store.mutex);
  store.refilling = false;
  if (store.generation != generation || store.ready || store.program.empty()) return;
  if (auto started = start_keeper(store.program)) store.ready = std::move(*started);
}

// The keeper for the next kept child: the waiting one, else (the first, or the waiting one gone)
// one started now; a thread then starts the next one. Nothing without a keeper program.
std::optional<std::expected<IdleKeeper, std::error_code>> take_keeper() {
  auto& store = keeper_store();
  std::lock_guard lock(store.mutex);
  if (store.program.empty()) return std::nullopt;
  std::optional<IdleKeeper> taken = std::exchange(store.ready, std::nullopt);
  if (taken && taken->owner != getpid()) taken.reset();  // our copy of its socket closes
  if (taken && !child_running(taken->pid)) {
    int status;
    waitpid_retrying(taken->pid, &status, WNOHANG);
    taken.reset();
  }
  if (!taken) {
    auto started = start_keeper(store.program);
    if (!started) return std::unexpected(started.error());
    taken = std::move(*started);
  }
  if (!store.refilling) {
    try {
      std::thread(refill_keeper, store.generation).detach();
      store.refilling = true;
    } catch (const std::system_error&) {
      // The next start then starts its own keeper.
    }
  }
  return std::move(*taken);
}

// Sends a start request to `keeper` (detail::TreeKeeperRequest) with the child's streams, and
// waits for its answer. Any failure leaves the keeper to end and reaps it.
std::error_code start_under_keeper(IdleKeeper& keeper, const std::string& path, const std::string& working_dir,
                                   const std::vector<char*>& argv, const std::vector<std::string>& environment,
                                   bool new_session, std::chrono::milliseconds stop_grace,
                                   const int (&streams)[3]) {
  auto give_up = [&keeper](std::error_code why) {
    keeper.socket.reset();
    int status;
    waitpid_retrying(keeper.pid, &status, 0);
    return why;
  };
  detail::TreeKeeperRequest header;
  header.flags = new_session ? detail::kTreeKeeperNewSession : 0;
  header.stop_grace_ms = static_cast<std::uint32_t>(
      std::clamp<std::chrono::milliseconds::rep>(stop_grace.count(), 0, std::numeric_limits<std::uint32_t>::max()));
  std::string text = path;
  text += '\0';
  text += working_dir;
  text += '\0';
  for (char* arg : argv) {
    if (!arg) break;
    text += arg;
    text += '\0';
    ++header.argc;
  }
  for (const auto& entry : environment) {
    text += entry;
    text += '\0';
    ++header.envc;
  }
  // More than exec could take: what exec would answer.
  if (text.size() > detail::kTreeKeeperMaxRequest) return give_up(error_of(E2BIG));
  header.size = static_cast<std::uint32_t>(text.size());

  int attached[3];
  std::size_t count = 0;
  for (int n = 0; n < 3; ++n) {
    if (streams[n] < 0) continue;
    header.flags |= detail::kTreeKeeperStdin << n;
    attached[count++] = streams[n];
  }
  alignas(cmsghdr) char ancillary[CMSG_SPACE(sizeof attached)] = {};
  iovec part{&header, sizeof header};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (count > 0) {
    message.msg_control = ancillary;
    message.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr* entry = CMSG_FIRSTHDR(&message);
    entry->cmsg_level = SOL_SOCKET;
    entry->cmsg_type = SCM_RIGHTS;
    entry->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(entry), attached, count * sizeof(int));
  }
  ssize_t sent;
  do {
    sent = sendmsg(keeper.socket.get(), &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return give_up(last_error());
  const auto* bytes = reinterpret_cast<const char*>(&header);
  std::string rest(bytes + sent, sizeof header - static_cast<std::size_t>(sent));
  rest += text;
  if (auto error = write_all(keeper.socket.get(), rest)) return give_up(error);

  int error = 0;
  ssize_t n;
  do {
    n = read(keeper.socket.get(), &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof error) || error != 0) {
    return give_up(n == static_cast<ssize_t>(sizeof error) ? error_of(error)
                   : n < 0                                 ? last_error()
                                                           : error_of(ENOEXEC));
  }
  return {};
}

}  // namespace

std::expected<Process, ProcessError> Process::spawn(const SpawnOptions& options) {
  auto fail = [&](std::error_code error) {
    return std::unexpected(ProcessError{options.program, error, false});
  };

  // A NUL byte would silently cut an argument short at exec: refuse the command instead.
  auto has_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  bool any_nul = has_nul(options.program) ||
                 std::any_of(options.args.begin(), options.args.end(), has_nul) ||
                 (options.working_dir && has_nul(options.working_dir->native())) ||
                 (options.environment &&
                  std::any_of(options.environment->begin(), options.environment->end(), has_nul));
  if (any_nul) return fail(error_of(EINVAL));

  std::vector<std::string> inherited;
  if (!options.environment) inherited = current_environment();
  const std::vector<std::string>* environment =
      options.environment ? &*options.environment : &inherited;

  // The program: a bare name is looked up on the child's PATH (ours when its environment has
  // none). A relative path is made absolute against our folder, as the child's working folder
  // must not change which program runs.
  std::string path;
  if (options.program.find('/') == std::string::npos) {
    auto path_value = environment_value(*environment, "PATH");
    if (!path_value) {
      const char* ours = std::getenv("PATH");
      path_value = ours ? ours : "/usr/bin:/bin";
    }
    auto found = locate_program(options.program, *path_value);
    if (!found) return fail(error_of(ENOENT));
    path = std::move(*found);
  } else {
    path = options.program;
  }
  if (!path.starts_with('/')) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return fail(ec);
    path = absolute.string();
  }

  FileActions actions;
  UniqueFd ours[3];    // our ends: stdin's write end, stdout's and stderr's read ends
  UniqueFd theirs[3];  // the child's ends, closed here once it started
  const StdioMode modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int n = 0; n < 3; ++n) {
    switch (modes[n]) {
      case StdioMode::pipe: {
        auto ec = n == 0 ? make_pipe(theirs[n], ours[n]) : make_pipe(ours[n], theirs[n]);
        if (ec) return fail(ec);
        if (int rc = posix_spawn_file_actions_adddup2(&actions.actions, theirs[n].get(), n)) {
          return fail(error_of(rc));
        }
        break;
      }
      case StdioMode::null:
        if (int rc = posix_spawn_file_actions_addopen(&actions.actions, n, "/dev/null",
                                                      n == 0 ? O_RDONLY : O_WRONLY, 0)) {
          return fail(error_of(rc));
        }
        break;
      case StdioMode::inherit:
        break;
    }
  }
  // Whatever else this process holds open, close-on-exec or not, stays out of the child.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions.actions, 3)) {
    return fail(error_of(rc));
  }
  std::string working_dir;
  if (options.working_dir) {
    working_dir = options.working_dir->string();
    if (int rc = posix_spawn_file_actions_addchdir_np(&actions.actions, working_dir.c_str())) {
      return fail(error_of(rc));
    }
  }

  // Own process group (so the group can be killed as a whole); default signal dispositions
  // (we ignore SIGPIPE, the child must not) and an empty signal mask.
  SpawnAttributes attributes;
  sigset_t all_signals, no_signals;
  sigfillset(&all_signals);
  sigemptyset(&no_signals);
  // A new session makes the child its own group's leader too; setpgid after setsid would fail.
  short group_flag = options.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attributes.attributes,
                           group_flag | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attributes.attributes, 0);
  posix_spawnattr_setsigdefault(&attributes.attributes, &all_signals);
  posix_spawnattr_setsigmask(&attributes.attributes, &no_signals);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const auto& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : *environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  auto& spawned = spawned_children();
  // A kept child: a waiting keeper (listed already) is given the child to start.
  UniqueFd keeper_socket;
  std::optional<std::expected<IdleKeeper, std::error_code>> keeper;
  if (options.keep_tree) keeper = take_keeper();
  const bool kept = keeper.has_value();
  if (kept) {
    if (!*keeper) return fail(keeper->error());
    std::string absolute_dir;
    if (options.working_dir) {
      std::error_code ec;
      absolute_dir = std::filesystem::absolute(*options.working_dir, ec).string();
      if (ec) return fail(ec);
    }
    UniqueFd nulls[3];
    int streams[3];
    for (int n = 0; n < 3; ++n) {
      if (modes[n] == StdioMode::null) {
        nulls[n].reset(open("/dev/null", (n == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
        if (!nulls[n]) return fail(last_error());
      }
      // An inherited stream this program does not have stays closed in the child too.
      streams[n] = modes[n] == StdioMode::pipe   ? theirs[n].get()
                   : modes[n] == StdioMode::null ? nulls[n].get()
                   : fcntl(n, F_GETFD) >= 0      ? n
                                                 : -1;
    }
    if (auto error = start_under_keeper(**keeper, path, absolute_dir, argv, *environment, options.new_session,
                                        options.stop_grace, streams)) {
      return fail(error);
    }
    pid = (*keeper)->pid;
    keeper_socket = std::move((*keeper)->socket);
    if (options.end_at_stop) {
      std::shared_lock listing(spawned.mutex);
      std::lock_guard list(spawned.list_mutex);
      spawned.ended_at_stop.insert(pid);
    }
  } else {
    std::shared_lock spawning(spawned.mutex);
    if (options.parent_death_signal) {
      ChildStdio stdio[3];
      for (int n = 0; n < 3; ++n) {
        stdio[n].fd = theirs[n].get();
        stdio[n].null = modes[n] == StdioMode::null;
      }
      auto forked = fork_with_parent_death(path.c_str(), argv.data(), envp.data(), stdio,
                                           options.working_dir ? working_dir.c_str() : nullptr, options.new_session);
      if (!forked) return fail(forked.error());
      pid = *forked;
    } else if (int rc = posix_spawn(&pid, path.c_str(), &actions.actions, &attributes.attributes,
                                    argv.data(), envp.data())) {
      return fail(error_of(rc));
    }
    std::lock_guard list(spawned.list_mutex);
    spawned.pids.insert(pid);
    if (options.end_at_stop) spawned.ended_at_stop.insert(pid);
  }
  for (auto& end : theirs) end.reset();

  Process process;
  process.pid_ = pid;
  process.stdin_ = std::move(ours[0]);
  process.stdout_ = std::move(ours[1]);
  process.stderr_ = std::move(ours[2]);
  process.kill_on_drop_ = options.kill_on_drop;
  process.kept_ = kept;
  process.keeper_ = std::move(keeper_socket);
  process.exit_fd_ = open_exit_fd(pid);
  if (!process.exit_fd_) {
    // Without a way to learn of its end the child cannot be managed: take it down again.
    auto error = last_error();
    process.kill_tree();
    int status;
    waitpid_retrying(pid, &status, 0);
    process.pid_ = 0;
    return fail(error ? error : error_of(EAGAIN));
  }
  return process;
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      exit_fd_(std::move(other.exit_fd_)),
      status_(std::exchange(other.status_, std::nullopt)),
      kill_on_drop_(other.kill_on_drop_),
      kept_(std::exchange(other.kept_, false)),
      keeper_(std::move(other.keeper_)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    drop();
    pid_ = std::exchange(other.pid_, 0);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    exit_fd_ = std::move(other.exit_fd_);
    status_ = std::exchange(other.status_, std::nullopt);
    kill_on_drop_ = other.kill_on_drop_;
    kept_ = std::exchange(other.kept_, false);
    keeper_ = std::move(other.keeper_);
  }
  return *this;
}

Process::~Process() { drop(); }

void Process::drop() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ > 0 && !status_) {
    if (kill_on_drop_) kill_tree();
    auto reaped = try_wait();
    if (reaped && !*reaped) Reaper::instance().adopt(pid_, std::move(exit_fd_));
  }
  // A kept child's tree ends with its handle, whether it was killed or not.
  keeper_.reset();
  kept_ = false;
  exit_fd_.reset();
  pid_ = 0;
  status_.reset();
}

std::expected<std::optional<ExitStatus>, std::error_code> Process::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected(error_of(ECHILD));
  int status = 0;
  pid_t r = waitpid_retrying(pid_, &status, WNOHANG);
  if (r < 0) return std::unexpected(last_error());
  if (r == 0) return std::nullopt;
  status_ = decode_wait_status(status);
  exit_fd_.reset();
  keeper_.reset();
  return status_;
}

std::expected<ExitStatus, std::error_code> Process::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return std::unexpected(error_of(ECHILD));
  int status = 0;
  if (waitpid_retrying(pid_, &status, 0) < 0) return std::unexpected(last_error());
  status_ = decode_wait_status(status);
  exit_fd_.reset();
  keeper_.reset();
  return *status_;
}

std::expected<std::optional<ExitStatus>, std::error_code> Process::wait_for(
    std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0 || !exit_fd_) return try_wait();
  auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX);
  poll_one(exit_fd_.get(), POLLIN, static_cast<int>(ms));
  return try_wait();
}

void Process::kill_tree() {
  if (pid_ <= 0 || status_) return;
  // A keeper killed outright would leave the tree it keeps: it is told to end the tree instead,
  // once (it then ends by SIGKILL itself).
  if (kept_) {
    keeper_.reset();
    return;
  }
  // The child leads its group unless it moved itself elsewhere; then at least the child goes.
  if (killpg(pid_, SIGKILL) != 0) kill(pid_, SIGKILL);
}

std::size_t end_children_at_stop(std::chrono::milliseconds grace, const std::function<void(pid_t)>& end_tree) {
  // A listed child is not reaped yet, so its pid (and with it its group's id) cannot name another
  // process; one reaped meanwhile has left the list before the next look.
  auto signal_all = [](const std::vector<pid_t>& pids, int signal) {
    for (pid_t pid : pids) {
      if (killpg(pid, signal) != 0) kill(pid, signal);
    }
  };
  const std::vector<pid_t> first = children_ended_at_stop();
  if (first.empty()) return 0;
  signal_all(first, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    const std::vector<pid_t> listed = children_ended_at_stop();
    if (std::none_of(listed.begin(), listed.end(), child_running)) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Ended leaders too: what they started in their group may still run.
  if (end_tree) {
    for (pid_t pid : children_ended_at_stop()) end_tree(pid);
  } else {
    signal_all(children_ended_at_stop(), SIGKILL);
  }
  return first.size();
}

void set_tree_keeper(std::string program) {
  auto& store = keeper_store();
  std::optional<IdleKeeper> retired;
  {
    std::lock_guard lock(store.mutex);
    if (store.program == program) return;
    store.program = std::move(program);
    ++store.generation;
    retired = std::exchange(store.ready, std::nullopt);
  }
  if (retired) retire_keeper(std::move(*retired));
}

void LineSplitter::feed(std::string_view bytes) {
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<std::string> LineSplitter::next_line() {
  auto newline = buffer_.find('\n', std::max(scan_, start_));
  if (newline == std::string::npos) {
    scan_ = buffer_.size();
    return std::nullopt;
  }
  auto end = newline;
  if (end > start_ && buffer_[end - 1] == '\r') --end;
  std::string line = buffer_.substr(start_, end - start_);
  start_ = scan_ = newline + 1;
  return line;
}

std::optional<std::string> LineSplitter::take_rest() {
  if (start_ >= buffer_.size()) {
    buffer_.clear();
    start_ = scan_ = 0;
    return std::nullopt;
  }
  return take_all();
}

std::string LineSplitter::take_all() {
  std::string rest = buffer_.substr(start_);
  buffer_.clear();
  start_ = scan_ = 0;
  return rest;
}

PipeReader::PipeReader(UniqueFd fd, std::size_t buffer_size)
    : fd_(std::move(fd)), buffer_size_(std::max<std::size_t>(buffer_size, 1)) {}

bool PipeReader::fill() {
  if (eof_ || error_) return false;
  if (!fd_) {
    error_ = error_of(EBADF);
    return false;
  }
  chunk_.resize(buffer_size_);
  for (;;) {
    auto n = read(fd_.get(), chunk_.data(), chunk_.size());
    if (n > 0) {
      splitter_.feed(std::string_view(chunk_.data(), static_cast<std::size_t>(n)));
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      poll_one(fd_.get(), POLLIN, -1);
      continue;
    }
    error_ = last_error();
    return false;
  }
}

std::optional<std::string> PipeReader::read_line() {
  for (;;) {
    if (auto line = splitter_.next_line()) return line;
    if (!fill()) return error_ ? std::nullopt : splitter_.take_rest();
  }
}

std::string PipeReader::read_all() {
  while (fill()) {
  }
  return splitter_.take_all();
}

namespace detail {

long write_without_sigpipe(int fd, const void* data, std::size_t size) {
  // Block SIGPIPE for this thread around the write, and swallow the one the write raised, so
  // that a closed pipe shows as EPIPE whatever the process-wide disposition is.
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data, size);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    timespec zero{};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return n;
}

void set_pidfd_disabled(bool disabled) { pidfd_disabled.store(disabled); }

}  // namespace detail

std::error_code write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = detail::write_without_sigpipe(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      poll_one(fd, POLLOUT, -1);
    } else if (errno != EINTR) {
      return last_error();
    }
  }
  return {};
}

namespace {

// One output pipe of a run: its descriptor, and where its bytes go.
struct RunOutput {
  UniqueFd fd;
  std::string* captured;
  const std::function<void(std::string_view)>* on_line;
  LineSplitter lines;

  void take(std::string_view bytes) {
    if (*on_line) {
      lines.feed(bytes);
      while (auto line = lines.next_line()) (*on_line)(*line);
    } else {
      captured->append(bytes);
    }
  }

  void finish() {
    fd.reset();
    if (*on_line) {
      if (auto rest = lines.take_rest()) (*on_line)(*rest);
    }
  }

  // Reads what is there without blocking; finishes at the end of the stream or an error.
  // `max_reads` bounds the work per call so that the other pipe gets its turn.
  void read_available(int max_reads) {
    char chunk[65536];
    for (int i = 0; fd && i < max_reads; ++i) {
      auto n = read(fd.get(), chunk, sizeof chunk);
      if (n > 0) {
        take(std::string_view(chunk, static_cast<std::size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        finish();
      } else if (errno != EINTR) {
        return;
      }
    }
  }
};

}  // namespace

std::expected<RunResult, ProcessError> run_process(const SpawnOptions& options,
                                                   const RunOptions& run) {
  auto process = Process::spawn(options);
  if (!process) return std::unexpected(process.error());

  RunResult result;
  result.input_complete = run.input.empty();
  UniqueFd input = process->take_stdin();
  RunOutput out{process->take_stdout(), &result.out, &run.on_stdout_line, {}};
  RunOutput err{process->take_stderr(), &result.err, &run.on_stderr_line, {}};
  for (int fd : {input.get(), out.fd.get(), err.fd.get()}) {
    if (fd >= 0) set_non_blocking(fd);
  }
  std::string_view pending_input = run.input;
  if (pending_input.empty()) input.reset();

  // A stop request wakes the poll below through this eventfd.
  UniqueFd stop_wake;
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (run.stop.stop_possible()) {
    stop_wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    int wake = stop_wake.get();
    on_stop.emplace(run.stop, std::function<void()>([wake] {
                      std::uint64_t one = 1;
                      [[maybe_unused]] auto n = write(wake, &one, sizeof one);
                    }));
  }

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (run.timeout) deadline = std::chrono::steady_clock::now() + *run.timeout;

  // The child is reaped only at the end: until then it stays at least a zombie, so its pid (and
  // group id) cannot be reused and killing the group at a time-out hits only what it started.
  bool ended = false;
  for (;;) {
    if (ended && !out.fd && !err.fd) break;
    if (run.stop.stop_requested()) {
      result.stopped = true;
      break;
    }
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      timeout_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX));
    }

    pollfd fds[5];
    int count = 0;
    int at_input = -1, at_out = -1, at_err = -1, at_exit = -1;
    if (input) at_input = count, fds[count++] = {input.get(), POLLOUT, 0};
    if (out.fd) at_out = count, fds[count++] = {out.fd.get(), POLLIN, 0};
    if (err.fd) at_err = count, fds[count++] = {err.fd.get(), POLLIN, 0};
    if (!ended) at_exit = count, fds[count++] = {process->exit_fd(), POLLIN, 0};
    if (stop_wake) fds[count++] = {stop_wake.get(), POLLIN, 0};
    if (poll(fds, count, timeout_ms) < 0) {
      if (errno == EINTR) continue;
      auto error = last_error();
      process->kill_tree();
      (void)process->wait();
      return std::unexpected(ProcessError{options.program, error, true});
    }

    if (at_input >= 0 && fds[at_input].revents != 0) {
      auto n = detail::write_without_sigpipe(input.get(), pending_input.data(),
                                             std::min<std::size_t>(pending_input.size(), 65536));
      if (n >= 0) {
        pending_input.remove_prefix(static_cast<std::size_t>(n));
        if (pending_input.empty()) {
          result.input_complete = true;
          input.reset();
        }
      } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        input.reset();  // the child stopped reading: no failure of the run
      }
    }
    if (at_out >= 0 && fds[at_out].revents != 0) out.read_available(4);
    if (at_err >= 0 && fds[at_err].revents != 0) err.read_available(4);
    if (at_exit >= 0 && fds[at_exit].revents != 0) ended = true;
  }

  input.reset();
  if (result.timed_out || result.stopped) {
    process->kill_tree();
    auto status = process->wait();
    if (!status) return std::unexpected(ProcessError{options.program, status.error(), true});
    // Keep what already reached the pipes, but wait no longer for them to close: something
    // outside the group may hold them open.
    out.read_available(1024);
    err.read_available(1024);
    if (out.fd) out.finish();
    if (err.fd) err.finish();
  }
  auto status = process->wait();
  if (!status) return std::unexpected(ProcessError{options.program, status.error(), true});
  result.status = *status;
  return result;
}

std::size_t reap_unlisted_children(const std::vector<pid_t>& zombies) {
  auto& children = spawned_children();
  std::unique_lock lock(children.mutex);
  std::size_t reaped = 0;
  for (pid_t pid : zombies) {
    if (children.pids.contains(pid)) continue;
    int status;
    pid_t r;
    do {
      r = waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) ++reaped;
  }
  return reaped;
}

}  // namespace veltrane::base
