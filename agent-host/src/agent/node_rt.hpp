// The private Node.js runtime that the agent host brings for the npm adapters when the computer
// has neither npm nor npx: its fixed version, the folders it is unpacked into under the agent
// host's folder, the installed check and the download address. Read-only here: nothing in this
// file downloads or writes.
//
//   HOME/node-runtime/                          staging folder (archive file, older versions)
//   HOME/node-runtime/v24.22.2/                 runtime folder, holds the ".installed" marker
//   HOME/node-runtime/v24.22.2/node-v24.22.2-win-x64/   unpack folder, holds node, npm and npx
//   HOME/node-runtime/v24.22.2/node-v24.22.2-linux-x64/bin/   the same on Linux
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime_traits.hpp"

namespace veltrane::host {

inline constexpr std::string_view kNodeVersion = "24.22.2";
inline constexpr std::string_view kNodeRuntimeLabel = "Node.js runtime";
// The Node.js project's distribution location (configuration; the path is fixed).
inline constexpr std::string_view kNodeDistributionBase = "https://nodejs.org/dist";
// The variable that names another distribution location (a mirror).
inline constexpr std::string_view kNodeDistributionVariable = "VELTRANE_NODE_DISTRIBUTION";
// The release's published list of digests, beside its archives.
inline constexpr std::string_view kNodeChecksumsFile = "SHASUMS256.txt";

// The distribution location: the variable's value when it is set and not blank (without a
// trailing "/"), else the Node.js project's.
std::string node_distribution_base();

// The platform name of this computer's Node.js build and the size hint of its download.
struct NodePlatform {
  std::string name;
  std::uint64_t download_size = 0;
};

// Whether `path` is a regular file (a link counts by its target); false on any error. How the
// installed checks look at markers and programs.
bool is_file(const std::filesystem::path& path);

// "FOLDER/.installed": the file whose presence, written last, makes an install complete.
std::filesystem::path installed_marker_path(const std::filesystem::path& folder);

// HOME/node-runtime/v24.22.2.
std::filesystem::path node_runtime_dir(const std::filesystem::path& home);
// The runtime folder joined with "node-v24.22.2-{platform}", the archive's top folder.
std::filesystem::path node_unpack_dir(const std::filesystem::path& home, std::string_view platform);

// The platform and size hint; none on a computer for which no build is published.
std::optional<NodePlatform> node_platform(
    const platform::RuntimeTraits& traits = platform::kHostRuntimeTraits);
std::optional<std::uint64_t> node_download_size(
    const platform::RuntimeTraits& traits = platform::kHostRuntimeTraits);
// "node-v24.22.2-{platform}.{kind}"; none without a platform.
std::optional<std::string> node_archive_name(
    const platform::RuntimeTraits& traits = platform::kHostRuntimeTraits);
// "{base}/v24.22.2/node-v24.22.2-{platform}.{kind}"; none without a platform.
std::optional<std::string> node_archive_url(
    std::string_view base = kNodeDistributionBase,
    const platform::RuntimeTraits& traits = platform::kHostRuntimeTraits);

// The folder of the node program (and npm and npx) below the unpack folder: the unpack folder
// itself on Windows, its "bin" on Linux.
std::filesystem::path node_program_dir(const std::filesystem::path& home,
                                       const platform::RuntimeTraits& traits = platform::kHostRuntimeTraits);

// The program folder of the installed runtime (the folder holding node, not node itself): only
// when the marker and the node program are both files; none otherwise, also on a computer
// without a published build. Reads only.
std::optional<std::filesystem::path> node_exe_path(
    const std::filesystem::path& home,
    const platform::RuntimeTraits& traits = platform::kHostRuntimeTraits);

}  // namespace veltrane::host
