/*
 * Looks for a local clone of the linked repository under each clone root in order. The first
 * candidate with its own .git folder and an origin that normalises to the link's remote key is the
 * match. Branch and commit checks run only on that match, and a failure ends the search with an
 * error instead of trying later candidates. When nothing matches, the answer of common::plan_clone
 * is returned.
 */
#include "agent-host/src/agent/discovery.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/path_rules.hpp"

namespace veltrane::host {

namespace fs = std::filesystem;
using common::RepoError;

std::expected<common::RepoLookup, RepoError> find_git_repositories(const common::OpenLink& link,
                                                                   const common::CloneSettings& settings,
                                                                   const common::GitRunner& git) {
  // An address that does not normalise fails before any folder is examined.
  auto wanted = common::normalize_remote(link.repo);
  if (!wanted) return std::unexpected(wanted.error());

  std::vector<std::string> examined;
  for (const fs::path& root : settings.clone_roots) {
    for (const fs::path& candidate : common::list_clone_candidates(root, link.repo)) {
      const std::string text = candidate.string();
      // Paths are compared by host path style, so a folder reached through two overlapping roots
      // is checked only once.
      if (std::any_of(examined.begin(), examined.end(), [&](const std::string& seen) {
            return common::same_path(seen, text, common::kHostPathStyle);
          })) {
        continue;
      }
      examined.push_back(text);

      // A clone of its own: a .git folder (or a link to one), not the .git file of a linked
      // worktree or a submodule.
      std::error_code error;
      if (!fs::is_directory(candidate / ".git", error)) continue;
      auto origin = git.read_origin_url(candidate);
      // A candidate whose origin cannot be read, or does not normalise, is skipped without error.
      if (!origin) continue;
      auto key = common::normalize_remote(*origin);
      if (!key || *key != *wanted) continue;

      if (link.branch) {
        auto present = git.find_branch(candidate, *link.branch);
        // A git error during the check ends the whole search.
        if (!present) return std::unexpected(present.error());
        if (!*present) return std::unexpected(RepoError{RepoError::Kind::BranchNotFound, *link.branch, text});
      }
      if (link.sha) {
        auto present = git.has_commit(candidate, *link.sha);
        if (!present) return std::unexpected(present.error());
        if (!*present) return std::unexpected(RepoError{RepoError::Kind::CommitNotFound, *link.sha, text});
      }
      return common::RepoFound{candidate, *origin, link.branch, link.sha};
    }
  }
  return common::plan_clone(link, settings);
}

}  // namespace veltrane::host
