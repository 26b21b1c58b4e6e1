/*
 * Runs the update subcommand. It asks every paired workspace which helper it offers for this
 * program's kind of install and keeps the newest offer. If that offer is newer than the running
 * program, it names the offer in check mode, points to the download page when the program has no
 * path to replace, or otherwise applies it. The exit code is 2 when nothing is paired, 1 when this
 * program cannot be found or the update fails, and 0 in every other case.
 */
#include "src/update/command.hpp"

#include <fmt/format.h>

#include "src/cli/cli.hpp"
#include "src/home/home.hpp"
#include "src/home/workspace_config.hpp"
#include "src/update/install.hpp"
#include "src/workspace/api.hpp"

namespace veltrane::helper {

int update_command(const std::filesystem::path& home, bool check, std::ostream& out, std::ostream& err,
                   const UpdateCommandServices& services) {
  const auto paired = load_workspace_configs(list_workspace_folders(home));
  if (paired.empty()) {
    err << kNotPairedYet << "\n";
    return 2;
  }
  auto program = services.program();
  if (!program) {
    err << fmt::format("could not find this program: {}\n", program.error());
    return 1;
  }
  const UpdateTarget target = update_target(*program, services.managed);

  std::optional<ChosenUpdate> best;
  // A workspace without a readable secret is skipped silently, and one whose client or offer fails
  // is reported and skipped, so one failing workspace does not stop the others.
  for (const PairedWorkspace& workspace : paired) {
    auto secret = read_secret(workspace.folder, workspace.config, services.stores);
    if (!secret) continue;
    auto client = create_api_client(workspace.config.workspace, *secret, services.http);
    if (!client) {
      err << fmt::format("Could not ask {}: {}\n", workspace.config.workspace, client.error());
      continue;
    }
    auto answer = client->get_update_offer(target.kind);
    if (!answer) {
      err << fmt::format("Could not ask {}: {}\n", workspace.config.workspace, answer.error().text());
      continue;
    }
    if (!*answer) continue;
    auto chosen = choose_update(**answer, target.kind);
    // best is replaced only when version_is_older says the kept version is older than the new one,
    // so among equal versions the first workspace's offer stays.
    if (chosen && (!best || version_is_older(best->version, chosen->version))) best = std::move(chosen);
  }

  if (!best || !services.state->offer_is_newer(*program, best->version)) {
    out << fmt::format("This is the newest helper your workspaces offer: {}.\n", kVersionText);
    return 0;
  }
  if (check) {
    out << fmt::format("Version {} is available; this is {}.\n", best->version, kVersionText);
    return 0;
  }
  // With no path to replace, the available version is reported and the exit code stays 0.
  if (!target.path) {
    out << fmt::format(
        "Version {} is available. Download Veltrane Helper from Integrations > Veltrane Helper in Veltrane.\n",
        best->version);
    return 0;
  }
  auto applied = apply_update(target, *best, *services.state, *services.entry);
  if (!applied) {
    err << fmt::format("Could not update: {}\n", applied.error());
    return 1;
  }
  // The staged update is cleared only after a successful apply.
  clear_staged_update(home);
  const char* note = target.kind == "app"
                         ? "The app and its service start it the next time nothing is running."
                         : "A helper already running keeps its version until it starts again: restart it, or its service.";
  out << fmt::format("Updated to {}. {}\n", best->version, note);
  return 0;
}

}  // namespace veltrane::helper
