/*
 * Picks the agent's working folder in up to three tries, and the first that succeeds wins: the
 * trimmed board folder text when it names a directory here, then a clone of `repo` that
 * `find_git_repositories` locates under the clone roots, then "scratch" with no folder. A
 * storage-root reference is resolved only against existing paths, and any other text goes through
 * home expansion before the directory check.
 */
#include "agent-host/src/setup/board_folder.hpp"

#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "agent-host/src/agent/discovery.hpp"
#include "agent-host/src/log.hpp"
#include "base/text.hpp"

namespace veltrane::host {

namespace fs = std::filesystem;

BoardFolder resolve_board_folder(const std::vector<std::string>& clone_roots,
                                 const std::vector<common::StorageRoot>& storage_roots, std::string_view repo,
                                 std::string_view folder_text, const common::GitRunner& git,
                                 const platform::KnownFolders& folders) {
  std::string_view trimmed = base::trim_white_space(folder_text);
  if (!trimmed.empty()) {
    fs::path candidate;
    if (common::parse_root_reference(trimmed)) {
      auto resolved = common::resolve_root_path(trimmed, storage_roots, /*shared=*/false, /*must_exist=*/true);
      if (resolved) {
        candidate = std::move(*resolved);
      } else {
        log_agent_line(fmt::format("agent host: the board's folder {} does not open here: {}", trimmed,
                                   resolved.error().message));
      }
    } else {
      candidate = common::expand_home(trimmed, folders);
    }
    std::error_code error;
    // The error_code overload makes a missing or unreadable path give false rather than throw, so
    // such a path, or one naming a plain file, falls through to the clone search.
    if (!candidate.empty() && fs::is_directory(candidate, error)) return {std::move(candidate), "folder"};
  }
  // Without a repository or without clone roots there is nothing to search, so the result is
  // "scratch".
  if (!repo.empty() && !clone_roots.empty()) {
    common::CloneSettings settings;
    for (const auto& root : clone_roots) settings.clone_roots.emplace_back(root);
    common::OpenLink link;
    link.repo = std::string(repo);
    auto found = find_git_repositories(link, settings, git);
    if (found) {
      // Only a `RepoFound` result gives a folder; a failed search or any other result falls
      // through to "scratch".
      if (const auto* clone = std::get_if<common::RepoFound>(&*found)) return {clone->path, "repo"};
    }
  }
  return {std::nullopt, "scratch"};
}

}  // namespace veltrane::host
