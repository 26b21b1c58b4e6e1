// The npm ACP adapters of Claude Code and Codex as installed under the agent host's folder: the
// package and command of each brand, the install folders and the installed check. Read-only
// here: nothing in this file runs npm or writes.
//
//   HOME/acp-adapters/codex-2.8.0/.installed                      marker, holds the package
//   HOME/acp-adapters/codex-2.8.0/node_modules/.bin/codex-acp     the command (or codex-acp.cmd)
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::host {

// The adapter versions this build runs, as data: tests put other versions in.
struct AdapterVersions {
  // The Claude adapter's version when no newer one is pinned.
  std::string builtin_claude = "0.109.0";
  // The Claude adapter's package, to which "@" and the version in force are added.
  std::string claude_package = "@agentclientprotocol/claude-agent-acp";
  // The Codex adapter's package with its fixed version.
  std::string codex_spec = "@agentclientprotocol/codex-acp@2.8.0";
};

// What the adapter rules read of the agent pool: its folder, the Claude adapter version in force
// and the versions table.
struct AdapterSettings {
  std::filesystem::path home;
  std::string claude_version;
  AdapterVersions versions;
};

// Codex: the Codex package; any other brand: the Claude package "@" `claude_version`.
std::string adapter_package_spec(std::string_view brand, std::string_view claude_version,
                                 const AdapterVersions& versions = {});
// "codex-acp" for codex, "claude-agent-acp" for any other brand.
std::string_view adapter_command_name(std::string_view brand);
// The size hint of an install: 123,731,968 bytes for codex, 255,852,544 for any other brand.
std::uint64_t adapter_download_size(std::string_view brand);
// The text after the package's last "@", every character other than an ASCII letter, digit, "-" or
// "." replaced by "_"; "latest" when the package names no version.
std::string adapter_version_label(std::string_view package);

// HOME/acp-adapters/{brand}-{version label}.
std::filesystem::path adapter_install_dir(const std::filesystem::path& home, std::string_view brand,
                                          std::string_view package);

// The adapter's command in the install folder `folder`: node_modules/.bin/{command}, else the same
// with ".cmd", whichever is a file first; none when neither is. Marker not looked at.
std::optional<std::filesystem::path> adapter_command_in(const std::filesystem::path& folder,
                                                        std::string_view brand);

// The installed adapter's command: none unless the install folder's marker is a file; then
// node_modules/.bin/{command}, else the same with ".cmd", whichever is a file first. Reads only.
std::optional<std::filesystem::path> adapter_command_path(const std::filesystem::path& home,
                                                          std::string_view brand,
                                                          std::string_view package);

// Whether the brand's adapter can be started without an install: grok and cursor when their
// program (the configured path trimmed, else "grok" or "agent") is found; claude and codex with a
// configured path (not blank) when that path, untrimmed, is found; without one when the
// adapter's command is found by name, else when the brand's package package is installed. A blank
// configured path counts as none. Reads only; never fails.
bool adapter_available(const AdapterSettings& settings, std::string_view brand,
                       std::string_view configured_path);

}  // namespace veltrane::host
