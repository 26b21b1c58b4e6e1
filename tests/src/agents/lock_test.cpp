// The agents lock between helper processes: one holds it, the others read its holder, and a
// killed holder's lock is free at once. Also the holder file's rules where no flock can be had.
#include "src/agents/lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.hpp"
#include "src/home/address.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

using test::read_text;
using test::TempFolder;
using test::write_text;

constexpr std::string_view kLockWorkspace = "https://team.example";

std::uint32_t self() { return static_cast<std::uint32_t>(::getpid()); }

std::uint64_t now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A helper process of its own: it claims the workspace's lock, says so, and waits to be killed.
struct OtherHelper {
  pid_t pid = -1;

  explicit OtherHelper(const std::filesystem::path& agent_home) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      const bool claimed = !claim_agents_lock(agent_home, kLockWorkspace, "helper");
      (void)::write(ready[1], claimed ? "y" : "n", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    (void)::read(ready[0], &answer, 1);
    ::close(ready[0]);
    if (answer != 'y') throw std::runtime_error("the other helper could not claim the lock");
  }
  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~OtherHelper() { kill(); }
};

TEST(AgentsLock, HolderRecords) {
  EXPECT_EQ(holder_text(Holder{"helper", 42, 1700000000}), R"({"app":"helper","pid":42,"at":1700000000})");
  EXPECT_EQ(parse_holder(R"({"at":5,"extra":[1],"pid":7,"app":"x"})"), (Holder{"x", 7, 5}));
  for (const char* invalid : {R"({"app":"x","at":5})", R"({"app":"x","pid":-1,"at":5})", R"({"app":1,"pid":1,"at":5})",
                              R"({"app":"x","pid":4294967296,"at":5})", R"({"app":"x","pid":1,"at":1.5})", "[]", "lock"}) {
    EXPECT_EQ(parse_holder(invalid), std::nullopt) << invalid;
  }
  EXPECT_TRUE(holder_is_live(Holder{"x", 1, 1000}, 1045));
  EXPECT_FALSE(holder_is_live(Holder{"x", 1, 1000}, 1046));
  EXPECT_TRUE(holder_is_live(Holder{"x", 1, 2000}, 1000));  // in the future
  EXPECT_EQ(agents_lock_path("/h", "https://team.example"), std::filesystem::path("/h") / ("lock-" + workspace_folder_name("https://team.example")));
}

TEST(AgentsLock, ClaimRenewAndRelease) {
  TempFolder root;
  const auto home = root / "agent-host";
  EXPECT_EQ(read_agents_lock(home, kLockWorkspace), std::nullopt);
  EXPECT_EQ(claim_agents_lock(home, kLockWorkspace, "helper"), std::nullopt);  // makes the home
  const auto path = agents_lock_path(home, kLockWorkspace);
  auto holder = parse_holder(read_text(path));
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->app, "helper");
  EXPECT_EQ(holder->pid, self());
  EXPECT_LE(now() - holder->at, 5u);
  EXPECT_EQ(read_agents_lock(home, kLockWorkspace), holder);
  // A renewal keeps the lock; no temporary file stays behind.
  EXPECT_EQ(claim_agents_lock(home, kLockWorkspace, "helper"), std::nullopt);
  for (const auto& entry : std::filesystem::directory_iterator(home)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
  // No child of this process inherits the lock.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (error || !target.string().ends_with(".flock")) continue;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
  }
  release_agents_lock(home, kLockWorkspace);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(read_agents_lock(home, kLockWorkspace), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_empty(home)) << "nothing of the lock stays behind";
}

TEST(AgentsLock, AnotherProcessHoldsUntilItDies) {
  TempFolder root;
  const auto home = root / "agent-host";
  OtherHelper other(home);
  // Held whatever its age: the other process's flock decides, not `at`.
  write_text(agents_lock_path(home, kLockWorkspace), holder_text(Holder{"helper", static_cast<std::uint32_t>(other.pid), 1}));
  const auto seen = read_agents_lock(home, kLockWorkspace);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->pid, static_cast<std::uint32_t>(other.pid));
  EXPECT_EQ(claim_agents_lock(home, kLockWorkspace, "helper"), seen);
  release_agents_lock(home, kLockWorkspace);  // not ours: left alone
  EXPECT_TRUE(std::filesystem::exists(agents_lock_path(home, kLockWorkspace)));

  other.kill();
  // Its lock file lingers with a live-looking holder, but nobody holds the lock any more.
  write_text(agents_lock_path(home, kLockWorkspace), holder_text(Holder{"helper", 999999, now()}));
  EXPECT_EQ(read_agents_lock(home, kLockWorkspace), std::nullopt);
  EXPECT_EQ(claim_agents_lock(home, kLockWorkspace, "helper"), std::nullopt);
  EXPECT_EQ(read_agents_lock(home, kLockWorkspace)->pid, self());

  // Now a new process finds it held by this one.
  int answer[2];
  ASSERT_EQ(::pipe(answer), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto holder = claim_agents_lock(home, kLockWorkspace, "helper");
    (void)::write(answer[1], holder && holder->pid == static_cast<std::uint32_t>(::getppid()) ? "h" : "f", 1);
    ::_exit(0);
  }
  char got = 0;
  (void)::read(answer[0], &got, 1);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(got, 'h');
  release_agent_locks(home);
  EXPECT_FALSE(std::filesystem::exists(agents_lock_path(home, kLockWorkspace)));
}

TEST(AgentsLock, AReaderNeverMakesAClaimFail) {
  // Another process reads the lock over and over while this one claims and releases it: every
  // claim must find the lock free (a reader that took the lock for its look made claims fail with
  // a placeholder holder of pid 0).
  TempFolder root;
  const auto home = root / "agent-host";
  std::filesystem::create_directories(home);
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  const pid_t reader = ::fork();
  if (reader == 0) {
    ::close(stop[1]);
    ::fcntl(stop[0], F_SETFL, O_NONBLOCK);
    char byte;
    while (::read(stop[0], &byte, 1) < 0) (void)read_agents_lock(home, kLockWorkspace);
    ::_exit(0);
  }
  ::close(stop[0]);
  int failed = 0;
  for (int i = 0; i < 3000; ++i) {
    if (claim_agents_lock(home, kLockWorkspace, "helper")) ++failed;
    release_agents_lock(home, kLockWorkspace);
  }
  (void)::write(stop[1], "x", 1);
  ::close(stop[1]);
  ::waitpid(reader, nullptr, 0);
  EXPECT_EQ(failed, 0);
}

TEST(AgentsLock, WithoutAFlockTheHoldersAgeDecides) {
  TempFolder root;
  const auto home = root / "agent-host";
  const auto path = agents_lock_path(home, kLockWorkspace);
  // Something that cannot be opened as the companion file: only the holder file speaks.
  std::filesystem::create_directories(home / ("." + path.filename().string() + ".flock"));
  const std::uint32_t other = self() + 1;
  write_text(path, holder_text(Holder{"helper", other, now() - 30}));
  EXPECT_EQ(read_agents_lock(home, kLockWorkspace)->pid, other);
  EXPECT_EQ(claim_agents_lock(home, kLockWorkspace, "helper")->pid, other);
  write_text(path, holder_text(Holder{"helper", other, now() - 60}));  // stale
  EXPECT_EQ(read_agents_lock(home, kLockWorkspace), std::nullopt);
  EXPECT_EQ(claim_agents_lock(home, kLockWorkspace, "helper"), std::nullopt);
  EXPECT_EQ(read_agents_lock(home, kLockWorkspace)->pid, self());
  release_agents_lock(home, kLockWorkspace);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace veltrane::helper
