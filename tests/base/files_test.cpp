// Reading files that another program may have put in place, and lock files.
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.hpp"

using namespace veltrane::base;
using veltrane::test::TempFolder;
using veltrane::test::write_text;

namespace {

TEST(RegularFile, ReadsOnlyARegularFileOfBoundedSize) {
  TempFolder dir;
  TempFolder outside;
  write_text(outside / "private", "not for sending");
  const auto path = dir / "token";
  // Each case plants one kind of entry at the same path and gives the exact result
  // read_regular_file must return under a 10-byte limit, error text included.
  const struct {
    const char* name;
    std::function<void()> plant;
    std::expected<std::string, std::string> read;
  } cases[] = {
      {"regular", [&] { write_text(path, "abc"); }, "abc"},
      {"exactly the limit", [&] { write_text(path, "0123456789"); }, "0123456789"},
      {"one past the limit", [&] { write_text(path, "0123456789!"); }, std::unexpected("it is larger than 10 bytes")},
      {"link", [&] { std::filesystem::create_symlink(outside / "private", path); }, std::unexpected("it is a link")},
      {"dangling link", [&] { std::filesystem::create_symlink(outside / "none", path); }, std::unexpected("it is a link")},
      {"fifo (never waits for a writer)", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       std::unexpected("it is not a regular file")},
      {"folder", [&] { std::filesystem::create_directory(path); }, std::unexpected("it is not a regular file")},
      {"missing", [] {}, std::unexpected("No such file or directory")},
  };
  for (const auto& c : cases) {
    // Clearing the path first lets each case start from nothing, whatever the previous case left
    // there: a file, a link, a fifo or a folder.
    std::filesystem::remove_all(path);
    c.plant();
    EXPECT_EQ(read_regular_file(path, 10), c.read) << c.name;
  }
}

TEST(LockFile, OneHolderAtATimeAndADeadHolderHoldsNothing) {
  TempFolder dir;
  const auto path = dir / "helper.lock";
  // Two pipes pace the child. ready carries its y or n once it has tried the lock. The child then
  // blocks reading release, which is never written, so it holds the lock until it is killed.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    // The child keeps the returned handle alive across its blocking read. _exit leaves without
    // running the parent's test machinery.
    auto held = lock_file(path, false);
    (void)::write(ready[1], held ? "y" : "n", 1);
    char any;
    (void)::read(release[0], &any, 1);
    ::_exit(0);
  }
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y');
  auto refused = lock_file(path, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::resource_unavailable_try_again);
  // The holder is killed without a chance to let go: the kernel drops its lock.
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // After waitpid has reaped the killed child, the kernel has released its lock, so this attempt
  // must succeed.
  auto taken = lock_file(path, false);
  ASSERT_TRUE(taken);
  struct stat st {};
  // fstat on the held descriptor checks that the lock file is created owner-only (0600) and
  // close-on-exec, so programs started later do not inherit the lock.
  ASSERT_EQ(::fstat(taken->get(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(::fcntl(taken->get(), F_GETFD) & FD_CLOEXEC);
  // A second open of the file in this process is another holder too.
  EXPECT_FALSE(lock_file(path, false));
  // Releasing the held descriptor frees the lock for the next attempt in this process.
  taken->reset();
  EXPECT_TRUE(lock_file(path, false));

  // Never through a link.
  std::filesystem::create_symlink(dir / "elsewhere", dir / "linked.lock");
  // The link points at a name that does not exist. The refusal, and the target that is still
  // absent afterwards, show lock_file neither follows the link nor creates a file at its end.
  EXPECT_FALSE(lock_file(dir / "linked.lock", false));
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

}  // namespace
