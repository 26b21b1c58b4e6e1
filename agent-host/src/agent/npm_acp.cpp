/*
 * Derives, for the Claude and Codex npm adapters, the package spec to install, the command name,
 * the install folder and the path of an installed command. It also decides whether an adapter can
 * start without an install. Only "codex" is tested for, so every other brand gets the Claude
 * package and command. adapter_install_dir builds on adapter_version_label, and
 * adapter_command_path adds the marker check to adapter_command_in. adapter_available tries a
 * configured program, then the command on the search path, then that installed copy.
 */
#include "agent-host/src/agent/npm_acp.hpp"

#include <system_error>

#include <fmt/format.h>

#include "agent-host/src/agent/node_rt.hpp"
#include "agent-host/src/tools/programs.hpp"
#include "base/text.hpp"

namespace veltrane::host {

namespace fs = std::filesystem;

namespace {

// These are the characters kept in the version part of a folder name; anything else, a path
// separator included, becomes "_".
bool is_label_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

}  // namespace

std::string adapter_package_spec(std::string_view brand, std::string_view claude_version,
                                 const AdapterVersions& versions) {
  if (brand == "codex") return versions.codex_spec;
  return fmt::format("{}@{}", versions.claude_package, claude_version);
}

std::string_view adapter_command_name(std::string_view brand) {
  return brand == "codex" ? "codex-acp" : "claude-agent-acp";
}

std::uint64_t adapter_download_size(std::string_view brand) {
  return brand == "codex" ? 123'731'968u : 255'852'544u;
}

std::string adapter_version_label(std::string_view package) {
  const auto at = package.rfind('@');
  if (at == std::string_view::npos) return "latest";
  const std::string_view version = package.substr(at + 1);
  std::string label;
  std::size_t pos = 0;
  while (auto c = base::next_code_point(version, pos)) label += is_label_char(*c) ? static_cast<char>(*c) : '_';
  return label;
}

fs::path adapter_install_dir(const fs::path& home, std::string_view brand, std::string_view package) {
  return home / "acp-adapters" / fmt::format("{}-{}", brand, adapter_version_label(package));
}

std::optional<fs::path> adapter_command_path(const fs::path& home, std::string_view brand,
                                             std::string_view package) {
  const fs::path folder = adapter_install_dir(home, brand, package);
  if (!is_file(installed_marker_path(folder))) return std::nullopt;
  return adapter_command_in(folder, brand);
}

std::optional<fs::path> adapter_command_in(const fs::path& folder, std::string_view brand) {
  const fs::path bin = folder / "node_modules" / ".bin";
  const std::string_view name = adapter_command_name(brand);
  // The plain command name is tried before the .cmd shim that npm writes on Windows.
  if (fs::path plain = bin / name; is_file(plain)) return plain;
  if (fs::path cmd = bin / fmt::format("{}.cmd", name); is_file(cmd)) return cmd;
  return std::nullopt;
}

bool adapter_available(const AdapterSettings& settings, std::string_view brand, std::string_view configured_path) {
  auto found = [](std::string_view program) {
    return find_program(program, common::LaunchTool::claude_code).has_value();
  };
  const std::string_view trimmed = base::trim_white_space(configured_path);
  // grok and cursor look up the trimmed path, or their default program. No install fallback exists
  // for them.
  if (brand == "grok") return found(trimmed.empty() ? "grok" : trimmed);
  if (brand == "cursor") return found(trimmed.empty() ? "agent" : trimmed);
  // A blank configured path is none: it would never name a program.
  if (!trimmed.empty()) return found(configured_path);
  // With no configured path, a command on the search path wins; only then is the install folder
  // checked, for the package chosen by the Claude version in force.
  if (found(adapter_command_name(brand))) return true;
  const std::string package = adapter_package_spec(brand, settings.claude_version, settings.versions);
  return adapter_command_path(settings.home, brand, package).has_value();
}

}  // namespace veltrane::host
