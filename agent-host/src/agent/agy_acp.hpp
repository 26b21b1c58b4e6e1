// The Antigravity ACP server as installed under the agent host's folder: its fixed version, the
// install folder, the installed check, the download address and the availability check. Read-only
// here: nothing in this file downloads or writes.
//
//   HOME/agy-acp-server/1.2.1/.installed
//   HOME/agy-acp-server/1.2.1/agy_acp_server.exe
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime_traits.hpp"

namespace veltrane::host {

inline constexpr std::string_view kAgyServerName = "agy-acp-server";
inline constexpr std::string_view kAgyServerVersion = "1.2.1";
inline constexpr std::string_view kAgyServerLabel = "Antigravity agent";
// Google's release location for Antigravity extensions (configuration; the path is fixed).
inline constexpr std::string_view kAgyReleaseBase =
    "https://storage.googleapis.com/agy-extensions/releases";

// What readiness says while this build cannot download the server (no digest is pinned for it).
inline constexpr std::string_view kAgyNoDownloadText =
    "This build cannot download the Antigravity server; set its program path.";

// HOME/agy-acp-server/1.2.1.
std::filesystem::path agy_install_dir(const std::filesystem::path& home);

// The server program when the install folder's marker and the program are both files; none
// otherwise. Reads only.
std::optional<std::filesystem::path> agy_server_exe_path(
    const std::filesystem::path& home,
    const platform::RuntimeTraits& traits = platform::kHostRuntimeTraits);

// "{base}/{os}/agy-acp-server-1.2.1-{platform}.zip"; none for a computer without a release.
std::optional<std::string> agy_archive_url(
    std::string_view base = kAgyReleaseBase,
    const platform::RuntimeTraits& traits = platform::kHostRuntimeTraits);

// Whether this build can download the server and check what it downloads: a release for this
// computer and a digest pinned for it (Google publishes no list of digests).
bool agy_download_available(const platform::RuntimeTraits& traits = platform::kHostRuntimeTraits);

// Whether an Antigravity server can be started: a configured path that is not blank when program
// lookup finds it (untrimmed); without one, when the installed server is there.
bool find_agy_server(const std::filesystem::path& home, std::string_view configured_path);

}  // namespace veltrane::host
