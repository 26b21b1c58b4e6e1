/*
 * Prints the `status` and `actions` reports. Each handler first gets its workspaces through
 * workspaces_for_command, then reads the computer configuration from the home. For status, each
 * workspace's block comes from its configuration, its secret and a live self query to the
 * workspace API; the apps and service lines follow. For actions, each workspace's actions folder
 * is scanned and its Python actions are listed as fixed-width columns, while skipped files go to
 * the failure stream. Output lines share one label column through line().
 */
#include "src/cli/report_commands.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.hpp"
#include "common/path_rules.hpp"
#include "common/storage_roots.hpp"
#include "src/apps/apps.hpp"
#include "src/home/secret.hpp"
#include "src/jobs/manifest.hpp"
#include "src/service/service.hpp"
#include "src/workspace/api.hpp"

namespace veltrane::helper {

namespace {

// Its length is the label column width, and continuation lines start with it so their values line
// up under the labelled first line.
constexpr std::string_view kNoLabel = "           ";

std::string line(std::string_view label, std::string_view value) {
  return fmt::format("{}{}\n", base::pad_end(label, kNoLabel.size()), value);
}

// Gives the member only when `object` is an object with a string under `key`; for {"mode": 3} or a
// non-object it gives `fallback`.
std::string text_member_or(const Json& object, std::string_view key, std::string_view fallback = "") {
  if (!object.is_object()) return std::string(fallback);
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// One line per root the workspace names: where it is here, or why it is not.
void print_storage(const CommandContext& context, const PairedWorkspace& workspace, const Json& roots) {
  // Roots that are not an array print nothing, not even the Storage label.
  if (!roots.is_array()) return;
  const auto local = common::read_storage_roots(roots, workspace.config.roots);
  const auto seen = common::filter_existing_roots(local);
  bool first = true;
  for (const Json& element : roots) {
    // Entries without a string name are skipped; each remaining name is matched by name against
    // the roots resolved for this system, which gives three outcomes: no local path, present, or a
    // path that does not exist.
    if (!element.is_object() || !element.contains("name") || !element["name"].is_string()) continue;
    const std::string name = element["name"].get<std::string>();
    const auto root = std::find_if(local.begin(), local.end(), [&](const auto& r) { return r.name == name; });
    std::string text;
    if (root == local.end()) {
      text = fmt::format("{}: no path for this system", name);
    } else if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
      text = fmt::format("{} at {}", name, root->path);
    } else {
      text = fmt::format("{}: {} is not there", name, root->path);
    }
    // Only the first printed root carries the Storage label; if every entry was skipped, no
    // Storage line appears.
    context.out << (first ? line("Storage", text) : fmt::format("{}{}\n", kNoLabel, text));
    first = false;
  }
}

void print_workspace_status(const CommandContext& context, const PairedWorkspace& workspace,
                            const ReportServices& services) {
  const WorkspaceConfig& config = workspace.config;
  auto& out = context.out;
  out << line("Workspace", config.workspace);
  out << line("Helper", fmt::format("{} ({})", config.name, config.helper_id));
  out << line("Secret", config.secret_store == "file" ? "kept in the workspace's folder" : "kept in the keychain");

  const SecretStores stores{.credentials = services.credentials, .environment = &context.environment};
  auto secret = read_secret(workspace.folder, config, stores);
  // An unreadable secret ends the block early, so its Actions line is left out too.
  if (!secret) {
    out << line("Paired", "unknown: " + secret.error());
    return;
  }
  if (auto client = create_api_client(config.workspace, *secret); !client) {
    out << line("Paired", "unknown: " + client.error());
  } else if (auto self = client->get_self(); !self) {
    // Only an unauthorized answer reads as removed; any other failure, such as a network error,
    // stays unknown with its text.
    out << line("Paired", self.error().kind == ApiError::Kind::unauthorized
                              ? "no: the workspace removed this helper"
                              : "unknown: " + self.error().text());
  } else {
    out << line("Paired", fmt::format("yes, a {} helper of {}", text_member_or(self->helper, "mode"),
                                      text_member_or(self->helper, "owner_name")));
    // Online only when helper.online is exactly JSON true; a missing member or any other value
    // counts as no.
    const bool online = self->helper.is_object() && self->helper.value("online", Json()) == Json(true);
    out << line("Online", online ? "yes" : "no (run `veltrane-helper run`)");
    print_storage(context, workspace, self->roots);
  }
  out << line("Actions", actions_folder_path(workspace.folder, config).string());
}

}  // namespace

int status_handler(const CommandContext& context, const StatusCli&, const ReportServices& services) {
  auto workspaces = workspaces_for_command(context);
  if (!workspaces) return workspaces.error();
  for (std::size_t i = 0; i < workspaces->size(); ++i) {
    // A blank line separates workspace blocks; another one follows the last block.
    if (i > 0) context.out << '\n';
    print_workspace_status(context, (*workspaces)[i], services);
  }
  context.out << '\n';

  auto config = read_computer_config(context.home);
  // An unreadable computer configuration is printed, the report goes on with an empty
  // configuration, and the exit code becomes 1.
  if (!config) context.err << config.error() << '\n';
  const ComputerConfig computer = config ? std::move(*config) : ComputerConfig{};
  const platform::SystemKnownFolders folders(context.environment);
  const AppDiscovery discovery{.environment = &context.environment, .known_folders = &folders};
  const auto offered = collect_offered_apps(list_apps(context.home, computer.apps, nullptr, discovery), computer.hidden_apps);
  std::vector<std::string> names;
  for (const App& app : offered) names.push_back(app.name);
  context.out << line("Apps", names.empty() ? std::string("none found") : fmt::format("{}", fmt::join(names, ", ")));
  context.out << line("Service", service_status_text(*services.service_control));
  return config ? 0 : 1;
}

int actions_handler(const CommandContext& context, const ActionsCli&, const ReportServices& services) {
  auto workspaces = workspaces_for_command(context);
  if (!workspaces) return workspaces.error();
  auto config = read_computer_config(context.home);
  // The computer configuration is required here; without it the command stops with 1 before any
  // workspace is scanned.
  if (!config) {
    // The actions run with its Python settings: without them the list would not be this computer's.
    context.err << config.error() << '\n';
    return 1;
  }
  const ComputerConfig computer = std::move(*config);

  bool failed = false;
  for (std::size_t i = 0; i < workspaces->size(); ++i) {
    const PairedWorkspace& workspace = (*workspaces)[i];
    // The workspace heading appears only when several are listed, with a blank line between
    // workspaces.
    if (workspaces->size() > 1) {
      if (i > 0) context.out << '\n';
      context.out << workspace.config.workspace << '\n';
    }
    auto setup = scan_actions_folder(workspace.folder, workspace.config, computer);
    // A folder that cannot be scanned marks the run failed, but the other workspaces are still
    // listed.
    if (!setup) {
      context.err << setup.error() << '\n';
      failed = true;
      continue;
    }
    const PythonActions actions = read_actions(*setup, computer, services.scripts);
    // The hint appears only when there are neither entries nor errors; a folder with errors alone
    // shows just the Skipped lines.
    if (actions.entries.empty() && actions.errors.empty()) {
      context.out << fmt::format("No actions yet. Put Python files that use `import veltrane` in {}\n",
                                 setup->actions_folder.string());
      continue;
    }
    for (const Json& entry : actions.entries) {
      const std::string id = text_member_or(entry, "id");
      const std::string interpreter = text_member_or(entry, "interpreter");
      const auto indexed = actions.index.find(id);
      // Columns are padded to 24, 32, 6 and 10; a missing applies_to shows as "any", an empty
      // interpreter as "python", and the file column stays empty when the id is not in the index.
      context.out << fmt::format("{} {} {} {} {}\n", base::pad_end(id, 24), base::pad_end(text_member_or(entry, "name"), 32),
                                 base::pad_end(text_member_or(entry, "applies_to", "any"), 6),
                                 base::pad_end(interpreter.empty() ? "python" : interpreter, 10),
                                 indexed == actions.index.end() ? std::string() : indexed->second.file);
    }
    for (const Json& error : actions.errors) {
      const std::string file = text_member_or(error, "file");
      // An error without a file is attributed to the actions folder itself; every skipped file
      // makes the exit code 1.
      context.err << fmt::format("Skipped {}: {}\n", file.empty() ? "the actions folder" : file,
                                 text_member_or(error, "error"));
      failed = true;
    }
  }
  return failed ? 1 : 0;
}

}  // namespace veltrane::helper
