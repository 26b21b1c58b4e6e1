/*
 * Checks how the agy server's release archive address and install folder are formed for each
 * platform, and that an install counts only when both the installed marker and the program file
 * are present. The address joins a release base with the platform folder and archive name carried
 * by the runtime traits.
 */
#include "agent-host/src/agent/agy_acp.hpp"

#include <gtest/gtest.h>

#include "agent-host/src/agent/node_rt.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::host {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;
using test::write_text;

TEST(AgyServer, AddressPerPlatform) {
  EXPECT_EQ(agy_archive_url("https://rel.example/agy-extensions/releases", platform::kWindowsRuntimeTraits),
            "https://rel.example/agy-extensions/releases/windows/agy-acp-server-1.2.1-windows-x86_64.zip");
  EXPECT_EQ(agy_archive_url("https://rel.example/agy-extensions/releases", platform::kLinuxRuntimeTraits),
            "https://rel.example/agy-extensions/releases/linux/agy-acp-server-1.2.1-linux-x86_64.zip");
  EXPECT_TRUE(agy_archive_url().value().find("/agy-extensions/releases/") != std::string::npos);
  // Default-constructed traits carry no platform, so the result is empty instead of an address.
  EXPECT_FALSE(agy_archive_url("https://rel.example", platform::RuntimeTraits{})) << "no release for this computer";
  // The install folder is the home folder, the server's name and its version, with no platform
  // part.
  EXPECT_EQ(agy_install_dir("/h"), fs::path("/h/agy-acp-server/1.2.1"));
}

TEST(AgyServer, InstalledOnlyWithMarkerAndProgram) {
  for (const auto* traits : {&platform::kWindowsRuntimeTraits, &platform::kLinuxRuntimeTraits}) {
    SCOPED_TRACE(traits->agy_platform);
    TempFolder home;
    const fs::path folder = agy_install_dir(home.path());
    const fs::path program = folder / traits->agy_program;
    // The marker is written first, so the first check sees a marker with no program beside it;
    // each loop pass starts from a fresh home folder.
    write_text(installed_marker_path(folder), "1.2.1");
    EXPECT_FALSE(agy_server_exe_path(home.path(), *traits)) << "marker without the program";
    write_text(program, "");
    EXPECT_EQ(agy_server_exe_path(home.path(), *traits), program);
    fs::remove(installed_marker_path(folder));
    EXPECT_FALSE(agy_server_exe_path(home.path(), *traits)) << "program without the marker";
  }
}

}  // namespace
}  // namespace veltrane::host
