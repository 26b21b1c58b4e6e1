// The `apps` command and its subcommands `list`, `add`, `remove` and `restore`: the app list of
// this computer as the person at it sees and changes it. Results go to the context's output stream,
// failures to its failure stream, each followed by a line end; exit code 0 done, 1 failed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/apps/apps.hpp"
#include "src/cli/cli.hpp"
#include "src/cli/dispatch.hpp"

namespace veltrane::helper {

// The path of the first app of the list (configured apps, no workspace apps) whose id is `text`
// exactly; a configuration that cannot be read counts as empty.
std::optional<std::string> find_listed_app_path(const std::filesystem::path& home, std::string_view text,
                                                const AppDiscovery& discovery);

// `apps` without a subcommand is `apps list`. Discovery reads the context's environment.
int apps_handler(const CommandContext& context, const AppsCli& command);

}  // namespace veltrane::helper
