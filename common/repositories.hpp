// Repositories and clone roots: the pieces of finding the user's local clone of a repository that
// an open address names by its remote, and of planning a clone when none is found.
//
// A remote is compared through its RemoteKey (host in lower case, path without ".git"), so the
// web, SSH and short forms of one repository meet. Candidates are the likely folders under each
// clone root (root/owner/name, root/name) followed by a walk two levels deep; git is asked only
// through GitRunner, always with "-C" and the clone's folder, and its failures name the command
// with "<repo>" in place of the folder. The lookup that puts these together lives with the git
// worktrees; nothing here keeps state.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/open_address.hpp"

namespace veltrane::common {

// The comparable form of a remote.
struct RemoteKey {
  std::string host;  // ASCII lower case
  std::string path;  // without slashes at its ends and without one trailing ".git"; case kept

  bool operator==(const RemoteKey&) const = default;
};

// What the workspace's agent settings say about clones.
struct CloneSettings {
  std::vector<std::filesystem::path> clone_roots;  // in the user's order
  bool clone_on_demand = false;
};

// A clone was found.
struct RepoFound {
  std::filesystem::path path;        // the clone's folder
  std::string origin;                // its `origin` remote as git printed it, trimmed
  std::optional<std::string> branch;  // from the link
  std::optional<std::string> sha;     // from the link

  bool operator==(const RepoFound&) const = default;
};

// No clone was found, and one may be made into `target`.
struct RepoCloneRequired {
  std::string remote;  // the link's `repo`
  std::filesystem::path target;
  std::optional<std::string> branch;
  std::optional<std::string> sha;

  bool operator==(const RepoCloneRequired&) const = default;
};

using RepoLookup = std::variant<RepoFound, RepoCloneRequired>;

struct RepoError {
  enum class Kind {
    InvalidRemote,
    NoCloneRoots,
    CloneRootUnavailable,  // first: the clone root
    CloneNotApproved,
    CloneTargetExists,  // first: the target folder
    BranchNotFound,     // first: the branch, second: the clone's folder
    CommitNotFound,     // first: the commit, second: the clone's folder
    GitFailed,          // first: the command text, second: git's detail
  };
  Kind kind;
  std::string first;
  std::string second;

  // The fixed English text with the carried values ("branch main was not found in /src/app").
  std::string message() const;
  bool operator==(const RepoError&) const = default;
};

// The key of a remote text, taken exactly as it comes (not trimmed): a web or SSH address
// ("https://", "http://", "ssh://", lower case) by its host and path, anything else as
// user@host:path. Error InvalidRemote for a text holding white space or a shell metacharacter,
// without a host, or whose path is empty with or without ".git".
std::expected<RemoteKey, RepoError> normalize_remote(std::string_view remote);

// The repository's name (the last path piece without ".git") and owner (the piece before it,
// when there is one), or nothing when the path names none.
struct RepoName {
  std::string name;
  std::optional<std::string> owner;

  bool operator==(const RepoName&) const = default;
};
std::optional<RepoName> remote_repo_name(std::string_view remote);

// The folders under one clone root worth trying, in order: root/owner/name (when there is an
// owner) and root/name whether or not they exist, then every folder of the root in listing order
// (links followed), each followed by its own folders. Never deeper; never fails (an unreadable
// folder lists nothing).
std::vector<std::filesystem::path> list_clone_candidates(const std::filesystem::path& root,
                                                         std::string_view remote);

// The clone that a repository not found would need: checks clone on demand, the roots, the first
// root (only it is used) and the target (root/owner/name or root/name, which must not exist in
// any form). Gives RepoCloneRequired; clones nothing.
std::expected<RepoLookup, RepoError> plan_clone(const OpenLink& link,
                                                const CloneSettings& settings);

// "git -C <repo> " followed by the arguments, single spaces between: the command as messages
// name it, never with the folder.
std::string git_command_text(std::span<const std::string> args);

// Asks git about a clone: `program` with "-C", the folder and the arguments, standard input
// empty, both outputs captured, no time limit. Holds no state; any thread.
class GitRunner {
 public:
  // `environment`: the child's whole environment (NAME=VALUE), none to pass on ours.
  explicit GitRunner(std::string program = "git",
                     std::optional<std::vector<std::string>> environment = std::nullopt)
      : program_(std::move(program)), environment_(std::move(environment)) {}

  // `git remote get-url origin`, trimmed; GitFailed when git cannot start (the system's text) or
  // exits non-zero (its standard error, trimmed).
  std::expected<std::string, RepoError> read_origin_url(const std::filesystem::path& folder) const;
  // Whether refs/heads/<branch>, else refs/remotes/origin/<branch>, exists.
  std::expected<bool, RepoError> find_branch(const std::filesystem::path& folder,
                                             std::string_view branch) const;
  // Whether the commit exists in the clone.
  std::expected<bool, RepoError> has_commit(const std::filesystem::path& folder,
                                            std::string_view commit) const;
  // True when git exits 0; GitFailed only when it cannot be started.
  std::expected<bool, RepoError> git_succeeds(const std::filesystem::path& folder,
                                              std::vector<std::string> args) const;

 private:
  std::string program_;
  std::optional<std::vector<std::string>> environment_;
};

}  // namespace veltrane::common
