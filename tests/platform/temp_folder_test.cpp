/*
 * Checks how private_temp_folder picks a folder only the current user can reach. A runtime folder
 * from XDG_RUNTIME_DIR is used when it is absolute, exists and has mode 0700; otherwise a folder
 * named veltrane- plus the effective user id is made under TMPDIR with mode 0700. An existing
 * folder of that name is reused only when it is a real directory, not a link, closed to others and
 * owned by this user; otherwise an error code comes back.
 */
#include "platform/temp_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/fake_environment.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::platform {
namespace {

namespace fs = std::filesystem;
using test::FakeEnvironment;
using test::TempFolder;

// Why the folder was refused; success is a test failure.
std::error_code refusal(const FakeEnvironment& env) {
  auto folder = private_temp_folder(env);
  // The message is built only when the check fails, that is when a folder was returned, so *folder
  // is then valid.
  EXPECT_FALSE(folder) << *folder;
  return folder ? std::error_code{} : folder.error();
}

// The expected fallback name: with effective user id 1000 it is veltrane-1000 under the given
// base.
fs::path own_name(const fs::path& base) { return base / ("veltrane-" + std::to_string(::geteuid())); }

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  // Keeps the permission bits plus setuid, setgid and sticky, dropping the file type, so a private
  // folder compares equal to 0700u.
  return info.st_mode & 07777;
}

TEST(PrivateTempFolder, RuntimeFolderWhenItIsPrivate) {
  TempFolder dir;
  fs::create_directory(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
  FakeEnvironment env{{"XDG_RUNTIME_DIR", (dir / "run").string()}, {"TMPDIR", dir.path().string()}};
  EXPECT_EQ(private_temp_folder(env), dir / "run");
  // When the runtime folder is chosen, no folder of our own is made under TMPDIR.
  EXPECT_FALSE(fs::exists(own_name(dir.path())));
}

TEST(PrivateTempFolder, CreatesOwnFolderUnderTmpdir) {
  TempFolder dir;
  const struct {
    const char* name;
    std::map<std::string, std::string> vars;
  } cases[] = {
      {"no runtime folder", {{"TMPDIR", dir.path().string()}}},
      {"empty runtime folder", {{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", dir.path().string()}}},
      {"relative runtime folder", {{"XDG_RUNTIME_DIR", "run"}, {"TMPDIR", dir.path().string()}}},
      {"runtime folder missing", {{"XDG_RUNTIME_DIR", (dir / "gone").string()}, {"TMPDIR", dir.path().string()}}},
  };
  for (const auto& c : cases) {
    FakeEnvironment env(c.vars);
    auto folder = private_temp_folder(env);
    ASSERT_TRUE(folder) << c.name << ": " << folder.error().message();
    EXPECT_EQ(*folder, own_name(dir.path())) << c.name;
    EXPECT_EQ(mode_of(*folder), 0700u) << c.name;
    // Asked again, the same folder passes its check.
    EXPECT_EQ(private_temp_folder(env), *folder) << c.name;
  }
}

TEST(PrivateTempFolder, OpenRuntimeFolderFallsBackToOwnFolder) {
  TempFolder dir;
  fs::create_directory(dir / "run");
  // Mode 0750 lets the group read and enter, so the runtime folder is not private and the own
  // folder is used instead.
  fs::permissions(dir / "run", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
  FakeEnvironment env{{"XDG_RUNTIME_DIR", (dir / "run").string()}, {"TMPDIR", dir.path().string()}};
  EXPECT_EQ(private_temp_folder(env), own_name(dir.path()));
}

TEST(PrivateTempFolder, RefusesWhatOthersCouldHavePlanted) {
  TempFolder dir;
  FakeEnvironment env{{"TMPDIR", dir.path().string()}};
  const fs::path own = own_name(dir.path());

  // A link to a private folder of ours is still a link: its target could be swapped.
  fs::create_directory(dir / "elsewhere");
  fs::permissions(dir / "elsewhere", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory_symlink(dir / "elsewhere", own);
  auto linked = private_temp_folder(env);
  ASSERT_FALSE(linked);
  // A link is refused as not a directory even though its target is private and ours.
  EXPECT_EQ(linked.error(), std::errc::not_a_directory);
  fs::remove(own);

  // A plain file in the folder's place is refused the same way.
  test::write_text(own, "x");
  EXPECT_EQ(refusal(env), std::errc::not_a_directory);
  fs::remove(own);

  // Open to others: refused and left as it is.
  fs::create_directory(own);
  fs::permissions(own, fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
  EXPECT_EQ(refusal(env), std::errc::permission_denied);
  // The refusal leaves the mode at 0701 rather than tightening it.
  EXPECT_EQ(mode_of(own), 0701u);

  if (::geteuid() == 0) {
    // Only root can hand a folder to another account.
    fs::permissions(own, fs::perms::owner_all, fs::perm_options::replace);
    // Owner-only mode is not enough: a folder owned by other ids is refused.
    ASSERT_EQ(::chown(own.c_str(), 4242, 4242), 0);
    EXPECT_EQ(refusal(env), std::errc::permission_denied);
  }
}

TEST(PrivateTempFolder, ReportsAFolderThatCannotBeMade) {
  TempFolder dir;
  // Two levels of TMPDIR are missing and are not created, so making the own folder fails.
  FakeEnvironment env{{"TMPDIR", (dir / "missing" / "deeper").string()}};
  auto folder = private_temp_folder(env);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace veltrane::platform
