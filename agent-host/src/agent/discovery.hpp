// Repository discovery: the local clone of a repository that the workspace names by its remote.
// The clone roots are searched in order, each candidate proven to be a clone of that remote by
// its origin, and checked for the requested branch and commit; when there is no clone, where a
// new one would go (only with cloning on demand approved). Keeps no state, changes nothing on
// disk, and blocks while git runs (one command at a time).
#pragma once

#include <expected>

#include "common/open_address.hpp"
#include "common/repositories.hpp"

namespace veltrane::host {

// The first clone of `link.repo` under `settings.clone_roots` (each folder looked at once, even
// when roots overlap; a root itself is never a candidate, nor a folder whose .git is a file), or
// the clone that would be needed. Reads only `repo`, `branch` and `sha` of the link.
std::expected<common::RepoLookup, common::RepoError> find_git_repositories(
    const common::OpenLink& link, const common::CloneSettings& settings,
    const common::GitRunner& git = common::GitRunner());

}  // namespace veltrane::host
