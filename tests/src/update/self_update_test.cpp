// Which offers are taken, how versions compare, the installed program's version and update.json.
#include "src/update/self_update.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;
using test::read_text;
using test::TempFolder;
using test::write_text;

// A checksum of the right length made only of hex digits.
const std::string kSum(64, 'a');

// Wraps an offer as the update member of a workspace's answer.
Json offer(Json update) { return Json{{"update", std::move(update)}}; }

TEST(SelfUpdateChoice, TakesOnlyACompleteOfferOfTheAskedKind) {
  // Upper-case hex is accepted, and the chosen update holds it in lower case.
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
  auto chosen = choose_update(offer({{"version", "0.2.28"}, {"url", "https://dl.test/h"}, {"sha256", upper}}), "binary");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, (ChosenUpdate{"0.2.28", "binary", "https://dl.test/h",
                                   "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789"}));
  // An app offer is taken when app is the kind asked for; a plain http URL is accepted here.
  EXPECT_TRUE(choose_update(offer({{"version", "1"}, {"kind", "app"}, {"url", "http://x"}, {"sha256", kSum}}), "app"));

  struct Case {
    const char* name;
    Json answer;
  };
  // Each of these answers lacks a piece or has a wrong one, and is refused when the binary kind is
  // asked for.
  const Case refused[] = {
      {"other kind", offer({{"version", "1"}, {"kind", "app"}, {"url", "https://x"}, {"sha256", kSum}})},
      {"kind not text", offer({{"version", "1"}, {"kind", 3}, {"url", "https://x"}, {"sha256", kSum}})},
      {"no version", offer({{"url", "https://x"}, {"sha256", kSum}})},
      {"empty version", offer({{"version", ""}, {"url", "https://x"}, {"sha256", kSum}})},
      {"short sum", offer({{"version", "1"}, {"url", "https://x"}, {"sha256", std::string(63, 'a')}})},
      {"sum not hex", offer({{"version", "1"}, {"url", "https://x"}, {"sha256", std::string(63, 'a') + "g"}})},
      {"ftp", offer({{"version", "1"}, {"url", "ftp://x/h"}, {"sha256", kSum}})},
      {"url too short", offer({{"version", "1"}, {"url", "htt"}, {"sha256", kSum}})},
      {"no update member", Json{{"version", "1"}}},
      {"not an object", Json::array()},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(choose_update(c.answer, "binary"));
  }
}

TEST(SelfUpdateVersions, CompareNumberByNumber) {
  // Numbers are read between other characters, so -beta.1 adds 1. At most four numbers are kept.
  EXPECT_EQ(parse_version("0.2.28-beta.1"), (std::vector<std::uint64_t>{0, 2, 28, 1}));
  EXPECT_EQ(parse_version("1.2.3.4.5"), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  // A part too large for 64 bits is skipped, leaving 1 and 3.
  EXPECT_EQ(parse_version("1.99999999999999999999.3"), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(parse_version(""), std::vector<std::uint64_t>{});
  // Everything after a plus sign is ignored, so +build5 adds nothing.
  EXPECT_EQ(parse_version("0.2.27+build5"), (std::vector<std::uint64_t>{0, 2, 27}));
  EXPECT_TRUE(version_is_older("0.2.27", "0.2.28"));
  // With equal leading numbers, the longer list is newer.
  EXPECT_TRUE(version_is_older("0.2.27", "0.2.27.1"));
  // Parts compare as numbers, so 9 is less than 10.
  EXPECT_TRUE(version_is_older("0.9.9", "0.10.0"));
  EXPECT_TRUE(version_is_older("", "0.0.1"));
  // Build suffixes are ignored in both directions, so these two compare equal.
  EXPECT_FALSE(version_is_older("0.2.27+build5", "0.2.27"));
  EXPECT_FALSE(version_is_older("0.2.27", "0.2.27+build5"));
  // The first differing number decides: 28 beats 27, whatever follows.
  EXPECT_FALSE(version_is_older("0.2.28", "0.2.27.9"));
  EXPECT_FALSE(version_is_older("", ""));
}

TEST(SelfUpdateTarget, DependsOnManagedAndTheAppsUninstaller) {
  TempFolder folder;
  const fs::path program = folder / "veltrane-helper";
  write_text(program, "x");
  EXPECT_EQ(update_target(program, false).path, program);
  EXPECT_EQ(update_target(program, false).kind, "binary");
  // Managed without the uninstaller, there is no path to update, though the kind is still binary.
  EXPECT_FALSE(update_target(program, true).path);
  EXPECT_EQ(update_target(program, true).kind, "binary");
  write_text(folder / "uninstall.exe", "x");
  // With uninstall.exe beside it, a managed program is updated as the app kind.
  EXPECT_EQ(update_target(program, true).path, program);
  EXPECT_EQ(update_target(program, true).kind, "app");
}

// A program that prints its version the way the helper does, after `delay` seconds.
fs::path version_program(const fs::path& folder, const std::string& version, const std::string& delay = "0") {
  const fs::path program = folder / "veltrane-helper";
  // The script waits delay seconds, then prints a line of the form the version reader parses.
  write_text(program, "#!/bin/sh\nsleep " + delay + "\necho \"veltrane-helper " + version + " (abc)\"\n");
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

void touch_later(const fs::path& file, int step) {
  // Moves the file's modification time forward by step seconds, so the state sees the file as
  // changed.
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(step));
}

TEST(SelfUpdateInstalled, AsksTheProgramOnlyWhenItsFileChanged) {
  TempFolder folder;
  write_text(folder / "uninstall.exe", "x");
  const fs::path program = version_program(folder.path(), "0.2.30");
  SelfUpdateState state;
  // First sight: this build's own version, without running anything.
  EXPECT_EQ(state.installed_version(program), "0.2.27");
  // The baseline is the version first seen for a program that has the app's uninstaller beside it.
  EXPECT_EQ(state.installed_version_baseline(program), "0.2.27");
  EXPECT_FALSE(state.newer_build_in_place(program));
  EXPECT_TRUE(state.offer_is_newer(program, "0.2.28"));

  touch_later(program, 5);
  // Once the file has changed, the state runs it and reads 0.2.30.
  EXPECT_EQ(state.installed_version(program), "0.2.30");
  // Another installer put 0.2.30 in place: it waits to take over, and 0.2.29 is no longer newer.
  EXPECT_EQ(state.newer_installed_version(program), "0.2.30");
  EXPECT_TRUE(state.newer_build_in_place(program));
  // An offer of 0.2.29 is not newer than the 0.2.30 already installed.
  EXPECT_FALSE(state.offer_is_newer(program, "0.2.29"));
  // The baseline stays the version first seen, even after another build was put in place.
  EXPECT_EQ(state.installed_version_baseline(program), "0.2.27");

  // A program that prints one word keeps the remembered version.
  write_text(program, "#!/bin/sh\necho broken\n");
  touch_later(program, 10);
  // Output with no version in it leaves the remembered 0.2.30, and a missing file gives no
  // version.
  EXPECT_EQ(state.installed_version(program), "0.2.30");
  EXPECT_FALSE(state.installed_version(folder / "missing"));
}

TEST(SelfUpdateInstalled, AProgramThatHangsIsCutOffAndTheRememberedVersionStays) {
  TempFolder folder;
  const fs::path program = version_program(folder.path(), "0.2.40", "30");
  // The constructor's argument limits how long the program is given to answer.
  SelfUpdateState state(300ms);
  EXPECT_EQ(state.installed_version(program), "0.2.27");
  touch_later(program, 5);
  const auto started = std::chrono::steady_clock::now();
  // The script sleeps 30 seconds. It is stopped well within 20, and the version stays the one
  // remembered.
  EXPECT_EQ(state.installed_version(program), "0.2.27");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST(SelfUpdateInstalled, AnOfferIsNewerThanWhatRunsAndWhatThisProcessPutInPlace) {
  TempFolder folder;
  const fs::path program = folder / "veltrane-helper";
  write_text(program, "x");
  SelfUpdateState state;
  // With no pending version, the running 0.2.27 is what an offer must beat.
  EXPECT_FALSE(state.offer_is_newer(program, "0.2.27"));
  EXPECT_TRUE(state.offer_is_newer(program, "0.2.28"));
  // The pending version raises the bar: 0.2.28 is now not newer, and a new build counts as being
  // in place.
  state.set_pending_update_version("0.2.28");
  EXPECT_FALSE(state.offer_is_newer(program, "0.2.28"));
  EXPECT_TRUE(state.offer_is_newer(program, "0.2.29"));
  EXPECT_TRUE(state.newer_build_in_place(program));
  // Without the app's uninstaller there is no baseline to compare against.
  EXPECT_FALSE(state.installed_version_baseline(program));
}

TEST(SelfUpdateRecord, KeepsOtherMembersAndRemovesAnEmptyFile) {
  TempFolder home;
  // The first record creates update.json with a single member: checked, a Unix time in seconds
  // above 1,700,000,000.
  record_update_check(home.path());
  Json first = *base::parse_json(read_text(home / "update.json"));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_GT(first["checked"].get<std::int64_t>(), 1'700'000'000);

  write_text(home / "update.json", R"({"version":"0.2.28","keep":1,"folder":"f","checked":5})");
  // Removes version and folder and keeps every other member in its order.
  clear_staged_update(home.path());
  EXPECT_EQ(read_text(home / "update.json"), R"({"keep":1,"checked":5})");
  write_text(home / "update.json", R"({"version":"0.2.28","folder":"f"})");
  // When nothing would remain, the file itself is removed.
  clear_staged_update(home.path());
  EXPECT_FALSE(fs::exists(home / "update.json"));

  write_text(home / "update.json", "[1,2]");
  // A file holding something other than an object reads as an empty object.
  EXPECT_EQ(read_update_json(home.path()), Json::object());
  write_text(home / "update.json", "{not json");
  // An unparsable file is replaced by a record holding only checked.
  record_update_check(home.path());
  EXPECT_EQ(read_update_json(home.path()).size(), 1u);
}

TEST(SelfUpdateRecord, RemovesTheOldBuildQuietly) {
  TempFolder folder;
  const fs::path program = folder / "helper";
  write_text(folder / "helper.old", "old");
  remove_old_binary(program);
  EXPECT_FALSE(fs::exists(folder / "helper.old"));
  remove_old_binary(program);  // nothing there: no error
  // A path with an empty file name falls back to the name veltrane-helper.
  EXPECT_EQ(program_file_name(folder.path() / ""), "veltrane-helper");
}

// The running program may also be given as a link to its file: only the old build itself running
// keeps it.
TEST(SelfUpdateRecord, TheOldBuildStaysOnlyWhileTheLinkLeadsToIt) {
  struct Row {
    const char* name;
    std::string running;  // the file the link points at
    bool old_stays;
  };
  for (const Row& row : {Row{"the old build runs", "helper.old", true},
                         Row{"the new build runs", "helper", false},
                         Row{"another program runs", "other", false},
                         Row{"the running file is gone", "missing", false}}) {
    TempFolder folder;
    const fs::path program = folder / "helper";
    write_text(program, "new");
    write_text(folder / "helper.old", "old");
    write_text(folder / "other", "other");
    // The running link points at the file named in each row, and remove_old_binary is told that
    // this link is the running program.
    fs::create_symlink(folder / row.running, folder / "running");
    remove_old_binary(program, folder / "running");
    EXPECT_EQ(fs::exists(folder / "helper.old"), row.old_stays) << row.name;
    EXPECT_TRUE(fs::exists(program)) << row.name;
  }
}

// A program started from "{name}", then moved aside to "{name}.old" while it runs, as an update
// applied in that process leaves it: the system still shows that running file, under its new name,
// which must stay to be put back. Once the new build runs, the old one goes.
TEST(SelfUpdateRecord, TheOldBuildStaysWhileItIsTheRunningProgram) {
  struct Row {
    const char* name;
    bool old_build_runs;  // else the new build, started after the swap, runs
    bool old_stays;
  };
  for (const Row& row : {Row{"the old build runs, renamed", true, true}, Row{"the new build runs", false, false}}) {
    SCOPED_TRACE(row.name);
    TempFolder folder;
    const fs::path program = folder / "helper";
    // A copy of /bin/sleep, so the child can run for 30 seconds.
    fs::copy_file("/bin/sleep", program);
    const auto start = [&] {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::execl(program.c_str(), "helper", "30", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      return pid;
    };
    // The child's running file, once it runs the program (its image replaced by exec).
    const auto running_file = [](pid_t pid) { return fs::path("/proc") / std::to_string(pid) / "exe"; };
    const auto wait_for_exec = [&](pid_t pid) {
      std::error_code ec;
      // Polls up to 1000 times, every 10 ms, until the child's /proc exe entry is the program
      // file, which means exec has replaced its image.
      for (int i = 0; i < 1000 && !fs::equivalent(running_file(pid), program, ec); ++i) std::this_thread::sleep_for(10ms);
      return fs::equivalent(running_file(pid), program, ec);
    };
    pid_t running = 0;
    if (row.old_build_runs) {
      running = start();
      ASSERT_TRUE(wait_for_exec(running));
    }
    // The update's swap: the running build moved aside, the new one put in its place.
    fs::rename(program, folder / "helper.old");
    fs::copy_file("/bin/sleep", program);
    if (!row.old_build_runs) {
      running = start();
      ASSERT_TRUE(wait_for_exec(running));
    }
    ASSERT_GT(running, 0);
    // The child's /proc exe entry names the running program, and with it decides whether
    // helper.old stays.
    remove_old_binary(program, running_file(running));
    EXPECT_EQ(fs::exists(folder / "helper.old"), row.old_stays);
    EXPECT_TRUE(fs::exists(program));
    ::kill(running, SIGKILL);
    ::waitpid(running, nullptr, 0);
  }
}

}  // namespace
}  // namespace veltrane::helper
