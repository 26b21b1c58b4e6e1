// The icon extractors: the Windows command line as data, and this system's desktop-entry script
// run for real against fixture data folders.
#include "platform/icon_extractor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::platform {
namespace {

using test::read_text;
using test::TempFolder;
using test::write_text;

// The Windows extractor is checked only as data: program, flags, time limit and six arguments, the
// last a script that reads pairs of lines (program path, then output path) from standard input and
// saves each associated icon as a PNG, ignoring errors for that pair.
TEST(IconExtractor, WindowsCommandLine) {
  const IconExtractor windows = windows_icon_extractor();
  EXPECT_EQ(windows.program, "powershell.exe");
  EXPECT_EQ(windows.creation_flags, 0x08000000u);
  EXPECT_EQ(windows.limit, std::chrono::seconds(30));
  ASSERT_EQ(windows.args.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(windows.args.begin(), windows.args.begin() + 5),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command"}));
  EXPECT_EQ(windows.args[5],
            "[Console]::InputEncoding = [Text.UTF8Encoding]::new($false); Add-Type -AssemblyName System.Drawing; "
            "while (($p = [Console]::In.ReadLine()) -ne $null) { $o = [Console]::In.ReadLine(); try { $i = "
            "[System.Drawing.Icon]::ExtractAssociatedIcon($p); if ($i) { $i.ToBitmap().Save($o, "
            "[System.Drawing.Imaging.ImageFormat]::Png) } } catch {} }");
}

// The system extractor runs for real, with XDG_DATA_HOME and XDG_DATA_DIRS pointed at fixture
// folders, and reads the same program and output line pairs from standard input.
TEST(IconExtractor, DesktopEntryScriptCopiesTheThemePng) {
  TempFolder dir;
  const auto user_data = dir / "user-data";
  const auto system_data = dir / "system-data";
  // Blanks in this path make sure the quoted Exec value is matched as one path.
  const std::string blender = (dir / "opt/Blender Foundation/blender").string();
  const std::string maya = (dir / "opt/maya").string();
  const std::string absolute_icon = (dir / "pictures/tool.png").string();
  // A quoted Exec with blanks, a plain one with a field code, one naming a PNG path, one whose icon
  // has no PNG, and one naming a path outside the theme by a relative name.
  write_text(user_data / "applications/blender.desktop",
             "[Desktop Entry]\nName=Blender\nExec=\"" + blender + "\" %f\nIcon=blender\n");
  write_text(system_data / "applications/maya.desktop", "[Desktop Entry]\nExec=" + maya + " %U\nIcon=maya\n");
  write_text(system_data / "applications/tool.desktop", "[Desktop Entry]\nExec=/opt/tool\nIcon=" + absolute_icon + "\n");
  write_text(system_data / "applications/noicon.desktop", "[Desktop Entry]\nExec=/opt/noicon\nIcon=nothing\n");
  // This icon name climbs out of the theme with "../" towards secret.png at the root of the
  // temporary folder.
  write_text(system_data / "applications/escape.desktop", "[Desktop Entry]\nExec=/opt/escape\nIcon=../../../secret\n");
  write_text(user_data / "icons/hicolor/48x48/apps/blender.png", "blender 48");
  // A larger size in the system folder than the user folder's 48x48, so the pick is by size, not
  // by folder order.
  write_text(system_data / "icons/hicolor/256x256/apps/blender.png", "blender 256");
  write_text(system_data / "icons/hicolor/32x32/apps/maya.png", "maya 32");
  write_text(absolute_icon, "tool png");
  write_text(dir / "secret.png", "secret");

  const IconExtractor extractor = system_icon_extractor();
  base::SpawnOptions spawn{.program = extractor.program, .args = extractor.args};
  auto environment = base::current_environment();
  base::set_environment_variable(environment, "XDG_DATA_HOME", user_data.string());
  base::set_environment_variable(environment, "XDG_DATA_DIRS", system_data.string());
  spawn.environment = environment;
  std::string input;
  const std::vector<std::string> programs = {blender, maya, "/opt/tool", "/opt/noicon", "/opt/escape", "/opt/unknown"};
  // Each program is followed by its own output file outN, N being its index: out0 is Blender's and
  // out5 belongs to a program that no desktop entry names.
  for (std::size_t i = 0; i < programs.size(); ++i) input += programs[i] + "\n" + (dir / ("out" + std::to_string(i))).string() + "\n";
  auto ran = base::run_process(spawn, {.input = input, .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(ran);
  EXPECT_TRUE(ran->status.success());
  // Results go only to the output files; nothing is printed.
  EXPECT_EQ(ran->out, "");
  EXPECT_EQ(read_text(dir / "out0"), "blender 256");  // the largest size, over every data folder
  EXPECT_EQ(read_text(dir / "out1"), "maya 32");
  EXPECT_EQ(read_text(dir / "out2"), "tool png");
  // No file at all is written for an icon with no PNG, for an icon path outside the theme, or for
  // a program without an entry.
  for (const char* none : {"out3", "out4", "out5"}) EXPECT_FALSE(std::filesystem::exists(dir / none)) << none;
}

}  // namespace
}  // namespace veltrane::platform
