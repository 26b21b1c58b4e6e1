#include "base/atomic_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.hpp"

using namespace veltrane::base;
using veltrane::test::read_text;
using veltrane::test::TempFolder;
using veltrane::test::write_text;

namespace {

std::size_t entries(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(AtomicFile, TemporaryNames) {
  const std::filesystem::path target = "/h/w/config.json";
  EXPECT_EQ(unique_temporary_path(target, 7), fmt::format("/h/w/.config.json.{}.7.tmp", ::getpid()));
  EXPECT_EQ(fixed_temporary_path("/h/status.json"), "/h/.status.json.tmp");
}

TEST(AtomicFile, CreatesAndReplacesLeavingNoTemporaryFile) {
  TempFolder dir;
  const auto target = dir / "config.json";
  ASSERT_TRUE(write_file_atomically(target, "first"));
  EXPECT_EQ(read_text(target), "first");
  ASSERT_TRUE(write_file_atomically(target, "second", {.naming = TemporaryName::fixed}));
  EXPECT_EQ(read_text(target), "second");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicFile, PartNamingReplacesTheExtensionWithThePid) {
  TempFolder dir;
  const auto target = dir / "abc.png";
  EXPECT_EQ(part_temporary_path(target), dir / fmt::format("abc.{}.part", static_cast<long>(::getpid())));
  ASSERT_TRUE(write_file_atomically(target, "png", {.naming = TemporaryName::part}));
  EXPECT_EQ(read_text(target), "png");
  EXPECT_EQ(entries(dir.path()), 1u);
  // A folder in the way of the temporary name fails the write and leaves the target alone.
  std::filesystem::create_directory(part_temporary_path(target));
  EXPECT_FALSE(write_file_atomically(target, "other", {.naming = TemporaryName::part}));
  EXPECT_EQ(read_text(target), "png");
}

TEST(AtomicFile, CounterNumbersEachWrite) {
  TempFolder dir;
  std::atomic<std::uint64_t> counter{0};
  const auto target = dir / "config.json";
  // A folder in the way of the first temporary name makes that write fail; the second write
  // takes the next number and succeeds.
  std::filesystem::create_directory(unique_temporary_path(target, 0));
  auto first = write_file_atomically(target, "a", {.counter = &counter});
  ASSERT_FALSE(first);
  EXPECT_EQ(counter.load(), 1u);
  ASSERT_TRUE(write_file_atomically(target, "b", {.counter = &counter}));
  EXPECT_EQ(counter.load(), 2u);
  EXPECT_EQ(read_text(target), "b");
}

TEST(AtomicFile, SecretsAreOwnerOnlyEvenOverAWideLeftover) {
  TempFolder dir;
  const auto target = dir / "secret";
  write_text(fixed_temporary_path(target), "stale");
  ::chmod(fixed_temporary_path(target).c_str(), 0644);
  ASSERT_TRUE(write_file_atomically(target, "s3cret", {.naming = TemporaryName::fixed, .secret = true}));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_text(target), "s3cret");
}

TEST(AtomicFile, FailedRenameKeepsTheTargetAndRemovesTheTemporaryFile) {
  TempFolder dir;
  const auto target = dir / "config.json";
  // A non-empty folder at the target makes the rename fail.
  write_text(target / "inside", "x");
  auto result = write_file_atomically(target, "new");
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::filesystem::is_directory(target));
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicFile, MissingFolderFails) {
  TempFolder dir;
  auto result = write_file_atomically(dir / "missing" / "config.json", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
