/*
 * Turns remote texts into comparable keys and repository names, lists the folders where a clone
 * may sit, plans a clone under the first clone root, and asks git about a clone. Each function
 * works only from its arguments and the disk, and errors travel as RepoError values inside
 * std::expected, built by fail. Every git call goes through run_git, which puts "-C" and the
 * folder before the arguments, while messages name the command through git_command_text. A git
 * start failure becomes GitFailed; a non-zero exit is judged by each GitRunner method.
 */
#include "common/repositories.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/process.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "base/files.hpp"

namespace veltrane::common {

namespace fs = std::filesystem;

namespace {

using RepoKind = RepoError::Kind;

std::unexpected<RepoError> fail(RepoKind kind, std::string first = {}, std::string second = {}) {
  return std::unexpected(RepoError{kind, std::move(first), std::move(second)});
}

bool is_url_form(std::string_view remote) {
  return remote.starts_with("http://") || remote.starts_with("https://") ||
         remote.starts_with("ssh://");
}

// Removes one ".git" only: "app.git.git" gives "app.git", and ".git" alone gives an empty text,
// which both callers refuse.
std::string_view without_git_suffix(std::string_view path) {
  if (path.ends_with(".git")) path.remove_suffix(4);
  return path;
}

// Walks the text one code point at a time, so white space beyond ASCII also counts; the walk ends
// where next_code_point gives nothing.
bool has_white_space(std::string_view text) {
  std::size_t at = 0;
  while (auto c = base::next_code_point(text, at)) {
    if (base::is_white_space(*c)) return true;
  }
  return false;
}

bool is_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error) && !error;
}

// The folders of one folder in listing order, links followed; nothing when it cannot be read.
std::vector<fs::path> subfolders(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return found;
  // increment with an error code is used instead of ++, so an unreadable entry ends the listing
  // without throwing, and the folders found so far are kept.
  for (auto entry = entries; entry != fs::directory_iterator(); entry.increment(error)) {
    if (error) break;
    if (is_folder(entry->path())) found.push_back(entry->path());
  }
  return found;
}

}  // namespace

std::string RepoError::message() const {
  switch (kind) {
    case RepoKind::InvalidRemote: return "repository remote is invalid";
    case RepoKind::NoCloneRoots: return "no clone roots are configured";
    case RepoKind::CloneRootUnavailable: return fmt::format("clone root is unavailable: {}", first);
    case RepoKind::CloneNotApproved: return "clone on demand is not approved";
    case RepoKind::CloneTargetExists: return fmt::format("clone target already exists: {}", first);
    case RepoKind::BranchNotFound: return fmt::format("branch {} was not found in {}", first, second);
    case RepoKind::CommitNotFound: return fmt::format("commit {} was not found in {}", first, second);
    case RepoKind::GitFailed: return fmt::format("git command failed: {}: {}", first, second);
  }
  return {};
}

std::expected<RemoteKey, RepoError> normalize_remote(std::string_view remote) {
  // The whole raw text is checked, so white space even at its ends refuses the remote instead of
  // being trimmed.
  if (has_shell_metachar(remote) || has_white_space(remote)) return fail(RepoKind::InvalidRemote);
  RemoteKey key;
  std::string_view path;
  std::optional<base::Url> url;
  if (is_url_form(remote)) {
    url = base::parse_url(remote);
    if (!url || !url->host || url->host->empty()) return fail(RepoKind::InvalidRemote);
    key.host = base::to_lower_ascii(*url->host);
    path = url->path;
  } else {
    const std::size_t at = remote.find('@');
    if (at == std::string_view::npos) return fail(RepoKind::InvalidRemote);
    const std::size_t colon = remote.find(':', at + 1);
    if (colon == std::string_view::npos) return fail(RepoKind::InvalidRemote);
    key.host = base::to_lower_ascii(remote.substr(at + 1, colon - at - 1));
    path = remote.substr(colon + 1);
  }
  path = base::trim_white_space(base::trim_slashes(path));
  if (path.empty()) return fail(RepoKind::InvalidRemote);
  path = without_git_suffix(path);
  // Checked again because a path of just ".git" only becomes empty here.
  if (path.empty()) return fail(RepoKind::InvalidRemote);
  key.path = std::string(path);
  return key;
}

// Unlike normalize_remote, the short form needs no '@' (the path is everything after the first
// ':'), and no white space or metacharacter check is made.
std::optional<RepoName> remote_repo_name(std::string_view remote) {
  std::string path;
  if (is_url_form(remote)) {
    auto url = base::parse_url(remote);
    if (!url) return std::nullopt;
    path = url->path;
  } else {
    const std::size_t colon = remote.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    path = remote.substr(colon + 1);
  }
  const std::string_view trimmed = base::trim_slashes(path);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Empty pieces are kept, so pieces always has at least one entry and back() below is safe to
  // take; "org/app.git" gives name "app" and owner "org".
  while (true) {
    const std::size_t slash = trimmed.find('/', start);
    if (slash == std::string_view::npos) {
      pieces.push_back(trimmed.substr(start));
      break;
    }
    pieces.push_back(trimmed.substr(start, slash - start));
    start = slash + 1;
  }
  const std::string_view last = base::trim_white_space(pieces.back());
  if (last.empty() || last == ".git") return std::nullopt;
  RepoName name{std::string(without_git_suffix(last)), std::nullopt};
  if (pieces.size() >= 2) name.owner = std::string(pieces[pieces.size() - 2]);
  return name;
}

std::vector<fs::path> list_clone_candidates(const fs::path& root, std::string_view remote) {
  std::vector<fs::path> candidates;
  if (auto name = remote_repo_name(remote)) {
    // The guessed places come first whether or not they exist; when one exists, the walk below
    // lists it again.
    if (name->owner) candidates.push_back(root / *name->owner / name->name);
    candidates.push_back(root / name->name);
  }
  for (const fs::path& folder : subfolders(root)) {
    candidates.push_back(folder);
    for (fs::path& inner : subfolders(folder)) candidates.push_back(std::move(inner));
  }
  return candidates;
}

std::expected<RepoLookup, RepoError> plan_clone(const OpenLink& link,
                                                const CloneSettings& settings) {
  // The checks run in this order, so a clone that is not approved is reported as such even when no
  // roots are set.
  if (!settings.clone_on_demand) return fail(RepoKind::CloneNotApproved);
  if (settings.clone_roots.empty()) return fail(RepoKind::NoCloneRoots);
  const fs::path& root = settings.clone_roots.front();
  if (!is_folder(root)) return fail(RepoKind::CloneRootUnavailable, base::path_text(root));
  auto name = remote_repo_name(link.repo);
  if (!name) return fail(RepoKind::InvalidRemote);
  const fs::path target = name->owner ? root / *name->owner / name->name : root / name->name;
  std::error_code error;
  // symlink_status does not follow links, so a dangling link at the target also counts as
  // existing; a status that cannot be read at all lets the plan go ahead.
  const fs::file_status status = fs::symlink_status(target, error);
  if (!error && fs::exists(status)) return fail(RepoKind::CloneTargetExists, base::path_text(target));
  return RepoCloneRequired{link.repo, target, link.branch, link.sha};
}

std::string git_command_text(std::span<const std::string> args) {
  std::string text = "git -C <repo>";
  for (const std::string& arg : args) {
    text += ' ';
    text += arg;
  }
  return text;
}

namespace {

// git with "-C", the folder and `args`, run to its end; GitFailed when it cannot be started.
std::expected<base::RunResult, RepoError> run_git(const std::string& program,
                                                  const std::optional<std::vector<std::string>>& environment,
                                                  const fs::path& folder,
                                                  const std::vector<std::string>& args) {
  base::SpawnOptions options;
  options.program = program;
  options.args = {"-C", folder.native()};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.environment = environment;
  options.stdin_mode = base::StdioMode::null;
  auto run = base::run_process(options);
  // Only a failure to start becomes GitFailed here; the exit status is left in the result for the
  // caller.
  if (!run) return fail(RepoKind::GitFailed, git_command_text(args), run.error().text());
  return std::move(*run);
}

}  // namespace

std::expected<std::string, RepoError> GitRunner::read_origin_url(const fs::path& folder) const {
  const std::vector<std::string> args = {"remote", "get-url", "origin"};
  auto run = run_git(program_, environment_, folder, args);
  if (!run) return std::unexpected(run.error());
  // A non-zero exit turns git's standard error, made valid UTF-8 and trimmed, into the detail.
  if (!run->status.success()) {
    return fail(RepoKind::GitFailed, git_command_text(args),
                std::string(base::trim_white_space(base::to_valid_utf8(run->err))));
  }
  return std::string(base::trim_white_space(base::to_valid_utf8(run->out)));
}

std::expected<bool, RepoError> GitRunner::git_succeeds(const fs::path& folder,
                                                       std::vector<std::string> args) const {
  auto run = run_git(program_, environment_, folder, args);
  if (!run) return std::unexpected(run.error());
  return run->status.success();
}

std::expected<bool, RepoError> GitRunner::find_branch(const fs::path& folder,
                                                      std::string_view branch) const {
  auto local = git_succeeds(folder, {"rev-parse", "--verify", "--quiet",
                                     "refs/heads/" + std::string(branch)});
  // An error or a found local branch ends the search, so a branch present in both places costs one
  // git run; only a clean miss asks for origin's remote-tracking branch.
  if (!local || *local) return local;
  return git_succeeds(folder, {"rev-parse", "--verify", "--quiet",
                               "refs/remotes/origin/" + std::string(branch)});
}

std::expected<bool, RepoError> GitRunner::has_commit(const fs::path& folder,
                                                     std::string_view commit) const {
  // With "^{commit}", cat-file -e succeeds only when the name resolves to a commit, so the id of a
  // tree or blob gives false.
  return git_succeeds(folder, {"cat-file", "-e", std::string(commit) + "^{commit}"});
}

}  // namespace veltrane::common
