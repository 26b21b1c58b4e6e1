/*
 * Reads where the Antigravity ACP server lives under the host's home folder and whether it can be
 * started or downloaded, using only file checks and text building. The install folder comes from
 * the home, the program counts only beside its marker file, and the archive address comes from the
 * runtime traits.
 */
#include "agent-host/src/agent/agy_acp.hpp"

#include <system_error>

#include <fmt/format.h>

#include "agent-host/src/agent/node_rt.hpp"
#include "agent-host/src/tools/programs.hpp"
#include "base/text.hpp"

namespace veltrane::host {

namespace fs = std::filesystem;

fs::path agy_install_dir(const fs::path& home) { return home / kAgyServerName / kAgyServerVersion; }

std::optional<fs::path> agy_server_exe_path(const fs::path& home, const platform::RuntimeTraits& traits) {
  const fs::path folder = agy_install_dir(home);
  const fs::path program = folder / traits.agy_program;
  // Both the marker and the program must be files; a program present without its marker counts as
  // not installed.
  if (!is_file(installed_marker_path(folder)) || !is_file(program)) return std::nullopt;
  return program;
}

std::optional<std::string> agy_archive_url(std::string_view base, const platform::RuntimeTraits& traits) {
  // An empty agy_platform means no archive exists for this computer, so no address is formed at
  // all.
  if (traits.agy_platform.empty()) return std::nullopt;
  return fmt::format("{}/{}/{}-{}-{}.zip", base, traits.agy_os, kAgyServerName, kAgyServerVersion,
                     traits.agy_platform);
}

bool agy_download_available(const platform::RuntimeTraits& traits) {
  // A digest made only of white space counts as no digest.
  return agy_archive_url(kAgyReleaseBase, traits).has_value() && !base::trim_white_space(traits.agy_sha256).empty();
}

bool find_agy_server(const fs::path& home, std::string_view configured_path) {
  // A configured path that is not blank decides alone; the installed copy is then not consulted.
  if (!base::trim_white_space(configured_path).empty())
    return find_program(configured_path, common::LaunchTool::claude_code).has_value();
  return agy_server_exe_path(home).has_value();
}

}  // namespace veltrane::host
