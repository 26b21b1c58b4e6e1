/*
 * Checks the Node.js runtime layout and download data for each platform, when an unpacked runtime
 * counts as installed, and how the distribution base URL is read from the environment. Every path
 * hangs off <home>/node-runtime/<version>. The traits structs supply the platform string and the
 * node program name.
 */
#include "agent-host/src/agent/node_rt.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/temp_folder.hpp"

namespace veltrane::host {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;
using test::write_text;

// Both platforms share the runtime folder and the download size. On Linux the programs sit in a
// bin subfolder and the archive is tar.xz rather than zip. An empty traits value has no platform,
// so size and URL fail too.
TEST(NodeRuntime, FixedDataPerPlatform) {
  const struct {
    const char* name;
    const platform::RuntimeTraits& traits;
    const char* unpack;
    const char* programs;
    const char* url;
  } cases[] = {
      {"windows", platform::kWindowsRuntimeTraits, "node-v24.22.2-win-x64", "node-v24.22.2-win-x64",
       "https://dl.example/dist/v24.22.2/node-v24.22.2-win-x64.zip"},
      // The distribution publishes no Linux zip: its Linux builds are tar.xz archives with node in bin.
      {"linux", platform::kLinuxRuntimeTraits, "node-v24.22.2-linux-x64", "node-v24.22.2-linux-x64/bin",
       "https://dl.example/dist/v24.22.2/node-v24.22.2-linux-x64.tar.xz"},
  };
  const fs::path home = "/h";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(node_runtime_dir(home), fs::path("/h/node-runtime/v24.22.2"));
    EXPECT_EQ(node_unpack_dir(home, c.traits.node_platform), fs::path("/h/node-runtime/v24.22.2") / c.unpack);
    EXPECT_EQ(node_program_dir(home, c.traits), fs::path("/h/node-runtime/v24.22.2") / c.programs);
    auto platform = node_platform(c.traits);
    ASSERT_TRUE(platform);
    EXPECT_EQ(platform->download_size, 37'748'736u);
    // 37,748,736 bytes shifted right by 20 is 36, the size in whole MiB.
    EXPECT_EQ(platform->download_size >> 20, 36u);
    EXPECT_EQ(node_download_size(c.traits), 37'748'736u);
    EXPECT_EQ(node_archive_url("https://dl.example/dist", c.traits), c.url);
  }
  EXPECT_EQ(installed_marker_path("/x/y"), fs::path("/x/y/.installed"));
  // Without arguments, the URL is built on the default distribution base.
  EXPECT_TRUE(node_archive_url().value().starts_with("https://nodejs.org/dist/v24.22.2/"));

  const platform::RuntimeTraits none{};
  EXPECT_FALSE(node_platform(none));
  EXPECT_FALSE(node_download_size(none));
  EXPECT_FALSE(node_archive_url("https://dl.example", none));
}

// The runtime counts only when the marker, written last, and the node program are both files.
TEST(NodeRuntime, InstalledOnlyWithMarkerAndProgram) {
  for (const auto* traits : {&platform::kWindowsRuntimeTraits, &platform::kLinuxRuntimeTraits}) {
    SCOPED_TRACE(traits->node_platform);
    TempFolder home;
    const fs::path unpack = node_unpack_dir(home.path(), traits->node_platform);
    const fs::path marker = installed_marker_path(node_runtime_dir(home.path()));
    EXPECT_FALSE(node_exe_path(home.path(), *traits)) << "nothing there";

    write_text(unpack / traits->node_program, "");
    EXPECT_FALSE(node_exe_path(home.path(), *traits)) << "no marker: an install that was cut off";

    write_text(marker, "24.22.2");
    EXPECT_EQ(node_exe_path(home.path(), *traits), (unpack / traits->node_program).parent_path())
        << "the folder, not the program";

    // Replacing the program file with a folder of the same name must fail, because the check wants
    // a regular file.
    fs::remove(unpack / traits->node_program);
    fs::create_directories(unpack / traits->node_program);
    EXPECT_FALSE(node_exe_path(home.path(), *traits)) << "a folder named like the program";

    fs::remove(unpack / traits->node_program);
    fs::remove(marker);
    fs::create_directories(marker);
    write_text(unpack / traits->node_program, "");
    EXPECT_FALSE(node_exe_path(home.path(), *traits)) << "a folder named like the marker";
  }
}

// The variable is trimmed and a trailing slash dropped, and a blank value falls back to the
// default. It is unset at the end so later tests see the default.
TEST(NodeRuntime, TheDistributionLocationIsConfigurable) {
  EXPECT_EQ(node_distribution_base(), "https://nodejs.org/dist");
  ::setenv("VELTRANE_NODE_DISTRIBUTION", " https://mirror.example/node/ ", 1);
  EXPECT_EQ(node_distribution_base(), "https://mirror.example/node");
  ::setenv("VELTRANE_NODE_DISTRIBUTION", "  ", 1);
  EXPECT_EQ(node_distribution_base(), "https://nodejs.org/dist");
  ::unsetenv("VELTRANE_NODE_DISTRIBUTION");
}

}  // namespace
}  // namespace veltrane::host
