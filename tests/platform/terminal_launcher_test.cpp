/*
 * Checks that CommandTerminalLauncher runs a script in a terminal found on the given environment's
 * PATH, and fails when none is there. The first test puts a recording terminal script on PATH and
 * waits for the files it and the script leave. The second points PATH at an absent folder.
 */
#include "platform/terminal_launcher.hpp"

#include <gtest/gtest.h>

#include "tests/support/eventually.hpp"
#include "tests/support/fake_environment.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::platform {
namespace {

namespace fs = std::filesystem;

TEST(CommandTerminalLauncher, RunsTheScriptInATerminalOfItsOwnSession) {
  test::TempFolder dir;
  // A terminal that records its arguments and whether it leads its own session, then runs them.
  test::write_text(dir / "bin" / "x-terminal-emulator",
                   "#!/usr/bin/python3\n"
                   "import os, sys, subprocess\n"
                   "out = " + std::string("'") + (dir / "seen.txt").string() + "'\n"
                   "open(out + '.tmp', 'w').write('\\n'.join(sys.argv[1:]) + '\\n' + str(os.getsid(0) == os.getpid()) + '\\n')\n"
                   "os.rename(out + '.tmp', out)\n"
                   "subprocess.run(sys.argv[2:])\n");
  // Makes the terminal script executable, so that it can be run through its interpreter line.
  fs::permissions(dir / "bin" / "x-terminal-emulator", fs::perms::owner_all);
  test::write_text(dir / "launch.sh", "echo ran > '" + (dir / "ran.txt").string() + "'\n");

  test::FakeEnvironment environment{{"PATH", (dir / "bin").string()}};
  CommandTerminalLauncher launcher(environment);
  ASSERT_TRUE(launcher.open_script(dir / "launch.sh"));
  // open_script returns before the terminal has finished, so the test polls. seen.txt is made by a
  // rename, so once it exists its contents are complete.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(dir / "seen.txt") && fs::exists(dir / "ran.txt"); }));
  // The terminal is given -e, sh and the script path. True means it leads its own session.
  EXPECT_EQ(test::read_text(dir / "seen.txt"), "-e\nsh\n" + (dir / "launch.sh").string() + "\nTrue\n");
}

TEST(CommandTerminalLauncher, NoTerminalIsAnError) {
  test::TempFolder dir;
  test::FakeEnvironment environment{{"PATH", (dir / "none").string()}};
  CommandTerminalLauncher launcher(environment);
  auto opened = launcher.open_script(dir / "launch.sh");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace veltrane::platform
