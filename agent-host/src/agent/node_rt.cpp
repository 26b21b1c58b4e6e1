/*
 * Builds the folders, archive name and download address of the private Node.js runtime from the
 * host's folder and a platform's runtime traits, and checks whether that runtime is installed.
 * Every folder here starts from node_runtime_dir, so the runtime, unpack and program folders all
 * follow the one version constant. node_exe_path joins them with is_file, so it answers only for a
 * complete install. Nothing here writes, and node_distribution_base is the only function that
 * reads the process environment.
 */
#include "agent-host/src/agent/node_rt.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/environment.hpp"

namespace veltrane::host {

namespace fs = std::filesystem;

// The error_code overload makes a missing path or a denied permission come back as false instead
// of throwing, so callers can use this as a plain check.
bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

fs::path installed_marker_path(const fs::path& folder) { return folder / ".installed"; }

fs::path node_runtime_dir(const fs::path& home) {
  return home / "node-runtime" / fmt::format("v{}", kNodeVersion);
}

// For example, home "/h" and platform "linux-x64" give
// /h/node-runtime/v24.22.2/node-v24.22.2-linux-x64.
fs::path node_unpack_dir(const fs::path& home, std::string_view platform) {
  return node_runtime_dir(home) / fmt::format("node-v{}-{}", kNodeVersion, platform);
}

std::optional<NodePlatform> node_platform(const platform::RuntimeTraits& traits) {
  // An empty platform name in the traits marks a computer without a published build; each optional
  // result in this file derives from this test.
  if (traits.node_platform.empty()) return std::nullopt;
  return NodePlatform{std::string(traits.node_platform), traits.node_download_size};
}

std::optional<std::uint64_t> node_download_size(const platform::RuntimeTraits& traits) {
  if (auto platform = node_platform(traits)) return platform->download_size;
  return std::nullopt;
}

std::string node_distribution_base() {
  auto configured = platform::process_environment().get(kNodeDistributionVariable);
  if (!configured) return std::string(kNodeDistributionBase);
  // Blanks are trimmed and then trailing slashes are removed, so node_archive_url never doubles
  // the "/": for example, "  /srv/dist//  " becomes "/srv/dist". A value of only blanks and
  // slashes falls back to the default.
  std::string base(base::trim_white_space(*configured));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base.empty() ? std::string(kNodeDistributionBase) : base;
}

std::optional<std::string> node_archive_name(const platform::RuntimeTraits& traits) {
  if (traits.node_platform.empty()) return std::nullopt;
  return fmt::format("node-v{}-{}.{}", kNodeVersion, traits.node_platform, traits.node_archive_kind);
}

std::optional<std::string> node_archive_url(std::string_view base, const platform::RuntimeTraits& traits) {
  auto name = node_archive_name(traits);
  if (!name) return std::nullopt;
  return fmt::format("{}/v{}/{}", base, kNodeVersion, *name);
}

fs::path node_program_dir(const fs::path& home, const platform::RuntimeTraits& traits) {
  // node_program may carry a subfolder, such as bin/node, so its parent is the program folder;
  // with a bare program name the parent is the unpack folder itself.
  return (node_unpack_dir(home, traits.node_platform) / traits.node_program).parent_path();
}

std::optional<fs::path> node_exe_path(const fs::path& home, const platform::RuntimeTraits& traits) {
  if (traits.node_platform.empty()) return std::nullopt;
  // The marker is checked first because it is written last; a node program without the marker does
  // not count as installed.
  if (!is_file(installed_marker_path(node_runtime_dir(home)))) return std::nullopt;
  if (!is_file(node_unpack_dir(home, traits.node_platform) / traits.node_program)) return std::nullopt;
  // The result is the folder that holds node, not the node program itself.
  return node_program_dir(home, traits);
}

}  // namespace veltrane::host
