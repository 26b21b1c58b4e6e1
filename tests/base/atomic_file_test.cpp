#include "base/atomic_file.hpp"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <set>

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

// Sets a file's (or a link's own) modification time `age` into the past.
void age_entry(const std::filesystem::path& path, std::chrono::seconds age) {
  struct timeval times[2];
  ::gettimeofday(&times[0], nullptr);
  times[0].tv_sec -= age.count();
  times[1] = times[0];
  ASSERT_EQ(::lutimes(path.c_str(), times), 0) << path;
}

TEST(AtomicFile, TemporaryNamesAreFreshAndRandom) {
  TempFolder dir;
  const auto target = dir / "config.json";
  std::set<std::filesystem::path> seen;
  for (int i = 0; i < 20; ++i) {
    auto file = TemporaryFile::create_beside(target);
    ASSERT_TRUE(file);
    const std::string name = file->path().filename().string();
    EXPECT_EQ(file->path().parent_path(), dir.path());
    EXPECT_TRUE(name.starts_with(".config.json.")) << name;
    EXPECT_TRUE(is_temporary_file_name(name)) << name;
    EXPECT_TRUE(seen.insert(file->path()).second) << name;
  }
  EXPECT_EQ(entries(dir.path()), 0u) << "discarded temporaries are removed";
  const struct {
    const char* name;
    bool temporary;
  } names[] = {
      {".config.json.0123456789abcdef.tmp", true},
      {".a.ffffffffffffffff.tmp", true},
      {"config.json.0123456789abcdef.tmp", false},   // no leading dot
      {".config.json.0123456789ABCDEF.tmp", false},  // upper case
      {".config.json.0123456789abcde.tmp", false},   // 15 digits
      {"..0123456789abcdef.tmp", false},             // no name
      {".status.json.tmp", false},
      {".config.json.0123456789abcdef.tmpx", false},
  };
  for (const auto& n : names) EXPECT_EQ(is_temporary_file_name(n.name), n.temporary) << n.name;
}

TEST(AtomicFile, CreatesAndReplacesLeavingNoTemporaryFile) {
  TempFolder dir;
  const auto target = dir / "config.json";
  ASSERT_TRUE(write_file_atomically(target, "first"));
  EXPECT_EQ(read_text(target), "first");
  ASSERT_TRUE(write_file_atomically(target, "second"));
  EXPECT_EQ(read_text(target), "second");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicFile, PlantedLinksNeverRedirectTheWrite) {
  // Links at the names the writer used to take (a fixed temporary name, the target itself) point
  // at a file outside; the write replaces the link at the target and never touches the outside.
  TempFolder dir;
  TempFolder outside;
  const auto victim = outside / "victim";
  write_text(victim, "precious");
  ::chmod(victim.c_str(), 0644);
  const auto target = dir / "status.json";
  for (const char* planted : {".status.json.tmp", "status.json"}) {
    std::filesystem::create_symlink(victim, dir / planted);
  }
  ASSERT_TRUE(write_file_atomically(target, "new", {.secret = true}));
  EXPECT_EQ(read_text(victim), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(target));
  EXPECT_EQ(read_text(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // its mode is not touched either
}

TEST(AtomicFile, SecretsAreOwnerOnly) {
  TempFolder dir;
  const auto target = dir / "secret";
  const mode_t before = ::umask(0);
  auto written = write_file_atomically(target, "s3cret", {.secret = true});
  ::umask(before);
  ASSERT_TRUE(written);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_text(target), "s3cret");
}

TEST(AtomicFile, WithoutReplaceExactlyTheFirstWriterWins) {
  TempFolder dir;
  const auto target = dir / "device";
  ASSERT_TRUE(write_file_atomically(target, "one", {.replace = false}));
  auto second = write_file_atomically(target, "two", {.replace = false});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::errc::file_exists);
  EXPECT_EQ(read_text(target), "one");
  // A dangling link at the target is not written through either.
  std::filesystem::create_symlink(dir / "nowhere", dir / "other");
  EXPECT_FALSE(write_file_atomically(dir / "other", "x", {.replace = false}));
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  EXPECT_EQ(entries(dir.path()), 2u);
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

TEST(AtomicFile, StaleTemporariesOlderThanADayAreRemoved) {
  TempFolder dir;
  TempFolder outside;
  write_text(outside / "kept", "x");
  const struct {
    const char* name;
    std::chrono::seconds age;
    bool removed;
  } cases[] = {
      {".config.json.0123456789abcdef.tmp", std::chrono::hours(25), true},
      {".status.json.fedcba9876543210.tmp", std::chrono::hours(23), false},  // a write may still run
      {"config.json", std::chrono::hours(48), false},                        // not a temporary name
      {".status.json.tmp", std::chrono::hours(48), false},                   // not this writer's pattern
  };
  for (const auto& c : cases) {
    write_text(dir / c.name, "x");
    age_entry(dir / c.name, c.age);
  }
  // A link with the pattern goes as a link: what it names stays.
  const auto link = dir / ".secret.00000000000000aa.tmp";
  std::filesystem::create_symlink(outside / "kept", link);
  age_entry(link, std::chrono::hours(30));
  // A folder with the pattern is left alone.
  std::filesystem::create_directory(dir / ".x.00000000000000bb.tmp");
  age_entry(dir / ".x.00000000000000bb.tmp", std::chrono::hours(30));

  EXPECT_EQ(remove_stale_temporary_files(dir.path()), 2u);
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_text(outside / "kept"), "x");
  EXPECT_TRUE(std::filesystem::is_directory(dir / ".x.00000000000000bb.tmp"));
  EXPECT_EQ(remove_stale_temporary_files(dir / "missing"), 0u);
}

}  // namespace
