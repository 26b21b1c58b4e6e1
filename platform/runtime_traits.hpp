// The names under which the outside runtimes that the agent host downloads for itself (the
// Node.js runtime, the Antigravity ACP server) are published and installed on one kind of
// computer. The product targets Windows on x86-64; this build runs on Linux, where the same
// layout and size hints hold under the Linux names. Code picks the value (the host's is
// `kHostRuntimeTraits`), never an #ifdef, so the Windows names stay tested on any build.
#pragma once

#include <cstdint>
#include <string_view>

namespace veltrane::platform {

struct RuntimeTraits {
  // The key under which a workspace's per-system records (a storage root's path, an app's
  // pattern) hold this computer's value.
  std::string_view system_key;
  // Node.js: the distribution's platform name (empty: no build is published for this computer),
  // the size hint of its download, the archive's extension, and the node program's file name.
  std::string_view node_platform;
  std::uint64_t node_download_size = 0;
  std::string_view node_archive_kind;
  std::string_view node_program;
  // The Antigravity ACP server: the release's operating-system folder, its platform name (empty:
  // none is published for this computer), the processor named in messages, and the program.
  std::string_view agy_os;
  std::string_view agy_platform;
  std::string_view agy_processor;
  std::string_view agy_program;
  // The SHA-256 (lower-case hex) that each downloaded archive must have, pinned beside its version
  // and address; empty: none is pinned, and the install refuses to download rather than run
  // unchecked code. A digest is filled in only from the published archive itself.
  std::string_view node_sha256;
  std::string_view agy_sha256;
};

inline constexpr RuntimeTraits kWindowsRuntimeTraits{
    .system_key = "windows",
    .node_platform = "win-x64",
    .node_download_size = 37'748'736,
    .node_archive_kind = "zip",
    .node_program = "node.exe",
    .agy_os = "windows",
    .agy_platform = "windows-x86_64",
    .agy_processor = "x86_64",
    .agy_program = "agy_acp_server.exe",
    .node_sha256 = "",
    .agy_sha256 = "",
};

inline constexpr RuntimeTraits kLinuxRuntimeTraits{
    .system_key = "linux",
    .node_platform = "linux-x64",
    .node_download_size = 37'748'736,
    .node_archive_kind = "zip",
    .node_program = "node",
    .agy_os = "linux",
    .agy_platform = "linux-x86_64",
    .agy_processor = "x86_64",
    .agy_program = "agy_acp_server",
    .node_sha256 = "",
    .agy_sha256 = "",
};

// The computer this build runs on.
inline constexpr const RuntimeTraits& kHostRuntimeTraits = kLinuxRuntimeTraits;

}  // namespace veltrane::platform
