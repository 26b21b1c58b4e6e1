#include "platform/tree_keeper.hpp"

#include <cerrno>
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

[[noreturn]] void keep_tree(int control, const char* path, char** child_argv) {
  (void)::fcntl(control, F_SETFD, FD_CLOEXEC);
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGCHLD);
  for (int signal : kForwardedSignals) sigaddset(&handled, signal);
  (void)::sigprocmask(SIG_BLOCK, &handled, nullptr);
  const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);

  auto answer = [control](int error) { (void)::send(control, &error, sizeof error, MSG_NOSIGNAL); };
  int report[2];
  if (signals < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    answer(errno);
    ::_exit(127);
  }
  const pid_t keeper = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    answer(errno);
    ::_exit(127);
  }
  if (child == 0) {
    // A group of its own, for the stop signals forwarded to it; it dies with the keeper (whose
    // one thread is the one that forked), and starts with no signal blocked and nothing of ours.
    (void)::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != keeper) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    (void)::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    ::execv(path, child_argv);
    const int error = errno;
    [[maybe_unused]] const auto written = ::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  (void)::setpgid(child, child);
  ::close(report[1]);
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n != static_cast<ssize_t>(sizeof error)) error = 0;
  answer(error);
  // The child has the streams; holding them here would keep its pipes open after its end.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd < 3 && null >= 0; ++fd) (void)::dup2(null, fd);
  if (null > 2) ::close(null);

  std::optional<int> child_status;
  if (error != 0) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  while (!child_status) {
    pollfd fds[2] = {{control, POLLIN, 0}, {signals, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) {
      // Nothing is ever sent to the keeper: readable means the other end is closed.
      char byte;
      const ssize_t got = ::recv(control, &byte, 1, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    if (fds[1].revents != 0) {
      signalfd_siginfo info;
      while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        const int signal = static_cast<int>(info.ssi_signo);
        if (signal == SIGCHLD) continue;
        reap_kept(child, child_status);
        if (!child_status && ::killpg(child, signal) != 0) (void)::kill(child, signal);
      }
    }
    reap_kept(child, child_status);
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
    if (argc >= 3 && std::strcmp(argv[0], base::detail::kTreeKeeperName) == 0 && end && *end == '\0' && fd > 2 &&
        fd < 1024 && ::fstat(static_cast<int>(fd), &info) == 0 && S_ISSOCK(info.st_mode)) {
      keep_tree(static_cast<int>(fd), argv[1], argv + 2);
    }
  }
  base::set_tree_keeper("/proc/self/exe");
}

}  // namespace veltrane::platform
