// Workspace addresses: the normal form pairing stores, and the folder each address names.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "src/home/home.hpp"

namespace veltrane::helper {

// The web application's example workspace address, shown in messages and help.
inline constexpr std::string_view kExampleWorkspaceAddress = "https://team.example";

// The folder name of a workspace address: its host (as the URL parser serialises it) and a
// non-default port, made a slug and stripped of "-" and "." at both ends; "workspace" when nothing
// is left. An address that does not parse is taken as it stands. Never fails.
std::string workspace_folder_name(std::string_view address);

// The folder of the workspace with that address in `home`: home/workspaces/<folder name>.
WorkspaceFolder workspace_folder(const std::filesystem::path& home, std::string_view address);

// The address as pairing stores it: "scheme://host[:port]" (http for text starting with
// "localhost" or "127.0.0.1" when no scheme is given, https otherwise). Errors:
// "Name the workspace, for example https://team.example", "{typed} is not a web address".
std::expected<std::string, std::string> normalize_workspace_address(std::string_view typed);

}  // namespace veltrane::helper
