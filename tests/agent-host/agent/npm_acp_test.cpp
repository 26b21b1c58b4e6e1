/*
 * Checks the npm adapter naming helpers: the package spec, command name and download size for each
 * brand, the install folder name derived from a package reference, and when an installed command
 * is found. AdapterVersions can override the specs that are used.
 */
#include "agent-host/src/agent/npm_acp.hpp"

#include <gtest/gtest.h>

#include "agent-host/src/agent/node_rt.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::host {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;
using test::write_text;

// Any brand other than codex, grok here, gets the claude package, command and size. The version
// argument fills only the claude spec, and codex keeps its own fixed spec.
TEST(NpmAdapters, SpecsNamesAndSizesPerBrand) {
  const struct {
    const char* brand;
    const char* package_ref;
    const char* command;
    std::uint64_t size_mb;
  } cases[] = {
      {"codex", "@agentclientprotocol/codex-acp@2.8.0", "codex-acp", 118},
      {"claude", "@agentclientprotocol/claude-agent-acp@0.110.1", "claude-agent-acp", 244},
      {"grok", "@agentclientprotocol/claude-agent-acp@0.110.1", "claude-agent-acp", 244},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.brand);
    EXPECT_EQ(adapter_package_spec(c.brand, "0.110.1"), c.package_ref);
    EXPECT_EQ(adapter_command_name(c.brand), c.command);
    EXPECT_EQ(adapter_download_size(c.brand) >> 20, c.size_mb);
  }
  EXPECT_EQ(adapter_download_size("codex"), 123'731'968u);
  EXPECT_EQ(adapter_download_size("claude"), 255'852'544u);
  AdapterVersions versions;
  versions.codex_spec = "@agentclientprotocol/codex-acp@2.6.0";
  versions.claude_package = "claude-pkg";
  EXPECT_EQ(adapter_package_spec("codex", "1", versions), "@agentclientprotocol/codex-acp@2.6.0");
  // A claude package override still gets the requested version appended after "@".
  EXPECT_EQ(adapter_package_spec("claude", "1", versions), "claude-pkg@1");
  EXPECT_EQ(AdapterVersions{}.builtin_claude, "0.109.0");
}

// The folder is the brand, a dash and the version after the package's "@". Characters such as "+",
// "/" and space become "_", while "." and "-" stay. A reference with no version reads "latest",
// and an empty version stays empty.
TEST(NpmAdapters, InstallFolders) {
  const struct {
    const char* package_ref;
    const char* folder;
  } cases[] = {
      {"@agentclientprotocol/codex-acp@2.8.0", "codex-2.8.0"},
      {"pkg@1.0.0-beta+build/x y", "codex-1.0.0-beta_build_x_y"},
      {"@scope/pkg", "codex-scope_pkg"},  // the scope's "@" is the only one
      {"pkg", "codex-latest"},
      {"pkg@", "codex-"},
      {"pkg@ä1", "codex-_1"},  // one character, two bytes
  };
  for (const auto& c : cases)
    EXPECT_EQ(adapter_install_dir("/h", "codex", c.package_ref), fs::path("/h/acp-adapters") / c.folder) << c.package_ref;
}

// An installed command needs the marker. The plain name is preferred over ".cmd", and a marker
// without a command, or one for another version, does not count.
TEST(NpmAdapters, InstalledCommandNeedsTheMarker) {
  TempFolder home;
  const std::string package_ref = "@agentclientprotocol/claude-agent-acp@0.5.2";
  const fs::path folder = adapter_install_dir(home.path(), "claude", package_ref);
  const fs::path bin = folder / "node_modules" / ".bin";
  write_text(bin / "claude-agent-acp.cmd", "");
  EXPECT_FALSE(adapter_command_path(home.path(), "claude", package_ref)) << "no marker";
  write_text(installed_marker_path(folder), package_ref);
  EXPECT_EQ(adapter_command_path(home.path(), "claude", package_ref), bin / "claude-agent-acp.cmd");
  write_text(bin / "claude-agent-acp", "");
  EXPECT_EQ(adapter_command_path(home.path(), "claude", package_ref), bin / "claude-agent-acp") << "the plain name first";
  fs::remove(bin / "claude-agent-acp");
  fs::remove(bin / "claude-agent-acp.cmd");
  EXPECT_FALSE(adapter_command_path(home.path(), "claude", package_ref)) << "a marker without a command";
  EXPECT_FALSE(adapter_command_path(home.path(), "claude", "@agentclientprotocol/claude-agent-acp@0.5.3"));
}

}  // namespace
}  // namespace veltrane::host
