#include "platform/tree_keeper.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "platform/process_tree.hpp"

namespace veltrane::platform {

namespace {

// The signals a stop of the keeper's parent may send; each goes on to the child's group.
constexpr int kForwardedSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

// Those of them that ask the tree to end: passed on, they give the rest of the tree the start's
// grace after the child's end.
bool is_stop_signal(int signal) {
  return signal == SIGTERM || signal == SIGINT || signal == SIGHUP || signal == SIGQUIT;
}

// How long the keeper goes on killing a tree that will not go (a process stuck in the kernel).
constexpr std::chrono::seconds kTreeEndLimit{10};

// Reaps every ended child of the keeper (the child and the orphans of its tree, which come to the
// keeper as their reaper); the child's wait status goes to `child_status`.
void reap_kept(pid_t child, std::optional<int>& child_status) {
  int status = 0;
  pid_t pid;
  while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0 || (pid < 0 && errno == EINTR)) {
    if (pid == child) child_status = status;
  }
}

// SIGKILL to every descendant of the keeper, again until none is left: one started meanwhile is
// found in the next round, and none can leave the tree (its orphans come to the keeper).
void end_tree(pid_t child, std::optional<int>& child_status) {
  if (!child_status) (void)::killpg(child, SIGKILL);
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto deadline = std::chrono::steady_clock::now() + kTreeEndLimit;
  for (;;) {
    reap_kept(child, child_status);
    const std::vector<std::uint32_t> left = list_descendants(self);
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) return;
    for (std::uint32_t pid : left) (void)::kill(static_cast<pid_t>(pid), SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Whether the other end of the socket has closed, `control` being readable: nothing more is sent
// to the keeper once its child runs.
bool parent_end_closed(int control) {
  char byte;
  const ssize_t got = ::recv(control, &byte, 1, MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR);
}

// After a stop (a stop signal read, or the child's end by one) and the child's end, the rest of its
// tree may still be ending as asked (an agent saving its state under a wrapper that ended at once):
// waits until none of it is left, until `deadline` or until the other end of the socket closes.
void let_tree_end(int control, int signals, std::chrono::steady_clock::time_point deadline, pid_t child,
                  std::optional<int>& child_status) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (;;) {
    // An orphan of the tree comes to the keeper, so the end of the last one wakes it (SIGCHLD).
    reap_kept(child, child_status);
    if (list_descendants(self).empty()) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd fds[2] = {{control, POLLIN, 0}, {signals, POLLIN, 0}};
    const auto timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX));
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0 && parent_end_closed(control)) return;
    if (fds[1].revents != 0) {
      // Not passed on: the child's group id may name nobody of the tree any more.
      signalfd_siginfo info;
      while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      }
    }
  }
}

// Ends the keeper as the child ended: its exit code, or its signal (without a core file: the
// child's own was written already, if any).
[[noreturn]] void end_as(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  const rlimit no_core{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &no_core);
  // The default action through the system call itself: a sanitizer's signal() would keep its own.
  unsigned long standard[4] = {};  // a kernel sigaction with SIG_DFL (0), no flags and no mask
  (void)::syscall(SYS_rt_sigaction, signal, standard, nullptr, sizeof(unsigned long));
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  (void)::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  (void)::raise(signal);
  ::_exit(128 + signal);
}

// Reads exactly `size` bytes; false at the socket's end or on an error.
bool read_exactly(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The one start request (base::detail::TreeKeeperRequest), its texts split in place.
struct StartRequest {
  std::uint32_t flags = 0;
  std::uint32_t stop_grace_ms = 0;
  std::vector<char> text;
  const char* path = nullptr;
  const char* working_dir = nullptr;  // nullptr: stay where the keeper is
  std::vector<char*> argv;
  std::vector<char*> envp;
  int streams[3] = {-1, -1, -1};  // -1: the child's descriptor stays closed
};

// Waits for the start request. Ends the keeper at the socket's end (its program ended before it
// needed this keeper); answers EINVAL to a request that breaks its bounds or its form.
int read_start_request(int control, StartRequest& request) {
  namespace detail = base::detail;
  detail::TreeKeeperRequest header{};
  alignas(cmsghdr) char ancillary[CMSG_SPACE(sizeof(int) * 3)];
  iovec part{&header, sizeof header};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = ancillary;
  message.msg_controllen = sizeof ancillary;
  ssize_t n;
  do {
    n = ::recvmsg(control, &message, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) ::_exit(0);
  std::vector<int> received;
  for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry; entry = CMSG_NXTHDR(&message, entry)) {
    if (entry->cmsg_level != SOL_SOCKET || entry->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (entry->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(entry) + i * sizeof(int), sizeof fd);
      received.push_back(fd);
    }
  }
  if (!read_exactly(control, reinterpret_cast<char*>(&header) + n, sizeof header - static_cast<std::size_t>(n))) {
    ::_exit(0);
  }
  request.flags = header.flags;
  request.stop_grace_ms = header.stop_grace_ms;
  std::size_t next = 0;
  for (int stream = 0; stream < 3; ++stream) {
    if ((header.flags & (detail::kTreeKeeperStdin << stream)) && next < received.size()) {
      request.streams[stream] = received[next++];
    }
  }
  const auto wanted = static_cast<std::size_t>(std::popcount(header.flags & detail::kTreeKeeperStreams));
  const bool sound = (message.msg_flags & MSG_CTRUNC) == 0 && received.size() == wanted &&
                     header.size <= detail::kTreeKeeperMaxRequest && header.argc >= 1 &&
                     header.argc <= header.size && header.envc <= header.size;
  if (!sound) return EINVAL;
  request.text.resize(header.size);
  if (!read_exactly(control, request.text.data(), request.text.size())) ::_exit(0);

  // The program's path, the working folder (empty: none), the arguments, the environment: each
  // ended by a NUL byte, and nothing after them.
  std::vector<char*> texts;
  const std::size_t expected = 2 + std::size_t{header.argc} + header.envc;
  for (std::size_t at = 0; at < request.text.size() && texts.size() <= expected;) {
    texts.push_back(request.text.data() + at);
    const void* end = std::memchr(request.text.data() + at, '\0', request.text.size() - at);
    if (!end) return EINVAL;
    at = static_cast<std::size_t>(static_cast<const char*>(end) - request.text.data()) + 1;
  }
  if (texts.size() != expected || *texts[0] == '\0') return EINVAL;
  request.path = texts[0];
  request.working_dir = *texts[1] != '\0' ? texts[1] : nullptr;
  request.argv.assign(texts.begin() + 2, texts.begin() + 2 + header.argc);
  request.argv.push_back(nullptr);
  request.envp.assign(texts.begin() + 2 + header.argc, texts.end());
  request.envp.push_back(nullptr);
  return 0;
}

[[noreturn]] void keep_tree(int control) {
  (void)::fcntl(control, F_SETFD, FD_CLOEXEC);
  // The standard descriptors are /dev/null here (the child gets its own): so the streams received
  // come above them, and none of the keeper's holds a pipe of anybody's.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd < 3 && null >= 0; ++fd) (void)::dup2(null, fd);
  if (null > 2) ::close(null);
  // The stop signals are taken through a descriptor; while this keeper waits for its request,
  // those sent to its parent's group (a Ctrl-C at the terminal) wait too, and are dropped below.
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGCHLD);
  for (int signal : kForwardedSignals) sigaddset(&handled, signal);
  (void)::sigprocmask(SIG_SETMASK, &handled, nullptr);
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);

  auto answer = [control](int error) { (void)::send(control, &error, sizeof error, MSG_NOSIGNAL); };
  auto fail = [&answer](int error) {
    answer(error);
    ::_exit(127);
  };
  StartRequest request;
  if (const int error = read_start_request(control, request)) fail(error);

  // Out of the parent's group (and with it out of the reach of its terminal), into the group or
  // session the start asks for; what the parent's group got meanwhile was not meant for the child.
  if ((request.flags & base::detail::kTreeKeeperNewSession ? ::setsid() : ::setpgid(0, 0)) < 0) fail(errno);
  struct sigaction drop {};
  drop.sa_handler = SIG_IGN;
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int signal : kForwardedSignals) {
    (void)::sigaction(signal, &drop, nullptr);
    (void)::sigaction(signal, &standard, nullptr);
  }
  const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) fail(errno);
  if (request.working_dir && ::chdir(request.working_dir) != 0) fail(errno);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) fail(errno);
  const pid_t keeper = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) fail(errno);
  if (child == 0) {
    // A group of its own, for the stop signals forwarded to it; it dies with the keeper (whose
    // one thread is the one that forked), and starts with no signal blocked and nothing of ours.
    (void)::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != keeper) ::_exit(127);
    for (int n = 0; n < 3; ++n) {
      // Every stream received lies above the standard three: dup2 is never a no-op here.
      if (request.streams[n] >= 0 ? ::dup2(request.streams[n], n) < 0 : ::close(n) != 0) ::_exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    (void)::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    ::execve(request.path, request.argv.data(), request.envp.data());
    const int error = errno;
    [[maybe_unused]] const auto written = ::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  (void)::setpgid(child, child);
  ::close(report[1]);
  // The child has the streams; holding them here would keep its pipes open after its end.
  for (int fd : request.streams) {
    if (fd >= 0) ::close(fd);
  }
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n != static_cast<ssize_t>(sizeof error)) error = 0;
  answer(error);

  std::optional<int> child_status;
  // The first stop signal read (passed on while the child runs), or the child's end by one; the
  // parent's end closed.
  std::optional<std::chrono::steady_clock::time_point> stopped_at;
  bool parent_gone = false;
  if (error != 0) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  // A stop signal counts also when it is read with or after the child's end: a stop that reaches
  // every process of the tree at once may end the child before the keeper reads its own signal.
  auto take_signals = [&] {
    signalfd_siginfo info;
    while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      const int signal = static_cast<int>(info.ssi_signo);
      if (signal == SIGCHLD) continue;
      reap_kept(child, child_status);
      // Not passed on once the child is reaped: its group id may name nobody of the tree any more.
      if (!child_status && ::killpg(child, signal) != 0) (void)::kill(child, signal);
      if (is_stop_signal(signal) && !stopped_at) stopped_at = std::chrono::steady_clock::now();
    }
  };
  for (;;) {
    take_signals();
    reap_kept(child, child_status);
    if (child_status) {
      take_signals();  // those that came with the child's end
      break;
    }
    pollfd fds[2] = {{control, POLLIN, 0}, {signals, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0 && parent_end_closed(control)) {
      parent_gone = true;
      break;
    }
  }
  // A child ended by a stop signal that came to it straight (with the rest of its tree, ahead of
  // the keeper's own) was asked to stop all the same.
  if (child_status && !stopped_at && WIFSIGNALED(*child_status) && is_stop_signal(WTERMSIG(*child_status))) {
    stopped_at = std::chrono::steady_clock::now();
  }
  // A child that ended by itself takes its tree with it at once; one asked to stop leaves the rest
  // of its tree the grace its parent gives it.
  if (child_status && stopped_at && !parent_gone && request.stop_grace_ms > 0) {
    let_tree_end(control, signals, *stopped_at + std::chrono::milliseconds(request.stop_grace_ms), child,
                 child_status);
  }
  end_tree(child, child_status);
  end_as(child_status.value_or(SIGKILL));
}

}  // namespace

void enter_tree_keeper_or_offer_it(int argc, char** argv) {
  const char* variable = std::getenv(base::detail::kTreeKeeperVariable);
  if (variable) {
    char* end = nullptr;
    const long fd = std::strtol(variable, &end, 10);
    // Out of every other program's environment: the child's, and ours when we are no keeper.
    ::unsetenv(base::detail::kTreeKeeperVariable);
    struct stat info {};
    if (argc == 1 && std::strcmp(argv[0], base::detail::kTreeKeeperName) == 0 && end && *end == '\0' && fd > 2 &&
        fd < 1024 && ::fstat(static_cast<int>(fd), &info) == 0 && S_ISSOCK(info.st_mode)) {
      keep_tree(static_cast<int>(fd));
    }
  }
  base::set_tree_keeper("/proc/self/exe");
}

}  // namespace veltrane::platform
