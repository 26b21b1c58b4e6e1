/*
 * Finds what a coding task changed in git repositories and reports it as JSON.
 * build_changes_report gathers repositories from allowed places and given folders, recording each
 * one's main checkout (also for worktrees already removed) and adding task keys taken from their
 * branch names. Each key is then tried against each repository, first with find_task_changes (live
 * worktree diff, then the land script's history, then a branch named for the task) and then with
 * find_task_commits (first-parent commits whose subject names the key). The first change set or
 * error found becomes the report; otherwise a status of no_folder, not_git or none is given.
 */
#include "agent-host/src/agent/changes.hpp"

#include <algorithm>
#include <system_error>

#include "agent-host/src/agent/worktree.hpp"
#include "agent-host/src/orderings.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "common/path_rules.hpp"

namespace veltrane::host {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWorktreesSuffix = ".worktrees";
// Failure messages are cut to this many code points, not bytes.
constexpr std::size_t kMaxMessageChars = 400;

// Only NotARepository counts as evidence for the not_git status; NoCommit marks a repository whose
// main checkout has no commit yet.
enum class FolderOutcome { Added, NotARepository, NoCommit };

struct FolderCheckout {
  fs::path root;
  std::string branch;
};

// repositories holds main checkout paths without duplicates by same_path; keys keeps first-seen
// order without duplicates.
struct ReportState {
  std::vector<fs::path> repositories;
  std::vector<std::string> keys;
};

// Used on both sides of a match, so "feature/ABC-12" folds to "feature-abc-12" and compares with a
// key folded the same way.
std::string folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '/') c = '-';
  }
  return out;
}

std::optional<FolderCheckout> repository_at(const fs::path& folder) {
  auto top = run_changes_git(folder, {"rev-parse", "--show-toplevel"});
  if (!top) return std::nullopt;
  FolderCheckout checkout{fs::path(base::trimmed(*top)), {}};
  // With -q the query fails quietly on a detached HEAD, which leaves the branch empty.
  if (auto branch = run_changes_git(checkout.root, {"symbolic-ref", "--short", "-q", "HEAD"})) {
    checkout.branch = base::trimmed(*branch);
  }
  return checkout;
}

// For a folder that is gone: "<x>.worktrees/<leaf>..." beside an existing "<x>" names the
// repository and the worktree's branch, without asking git.
std::optional<FolderCheckout> checkout_of_removed_worktree(const fs::path& path) {
  // For "/r/app.worktrees/fix-7/src": at "app.worktrees" the sibling is "/r/app" and, when that
  // folder exists, the branch is "fix-7"; the loop bound makes sure a part follows the suffix.
  std::vector<fs::path> parts(path.begin(), path.end());
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string name = parts[i].string();
    if (!name.ends_with(kWorktreesSuffix)) continue;
    fs::path sibling;
    for (std::size_t j = 0; j < i; ++j) sibling /= parts[j];
    sibling /= name.substr(0, name.size() - kWorktreesSuffix.size());
    if (base::is_existing_dir(sibling)) return FolderCheckout{sibling, parts[i + 1].string()};
  }
  return std::nullopt;
}

void add_key(ReportState& state, std::string key) {
  if (std::find(state.keys.begin(), state.keys.end(), key) == state.keys.end()) {
    state.keys.push_back(std::move(key));
  }
}

// A relative path is refused; an existing folder is asked of git, a missing one is named by
// worktree layout, else by its nearest existing ancestor.
FolderOutcome add_folder_repository(ReportState& state, const fs::path& path) {
  if (!path.is_absolute()) return FolderOutcome::NotARepository;
  std::optional<FolderCheckout> checkout;
  if (base::is_existing_dir(path)) {
    checkout = repository_at(path);
  } else if (!(checkout = checkout_of_removed_worktree(path))) {
    for (fs::path up = path.parent_path(); !up.empty(); up = up.parent_path()) {
      if (base::is_existing_dir(up)) {
        checkout = repository_at(up);
        break;
      }
      // At the root parent_path returns the same path, so this ends the climb.
      if (up == up.parent_path()) break;
    }
  }
  if (!checkout) return FolderOutcome::NotARepository;
  // The main checkout is what gets recorded, so a worktree and its repository count as one
  // repository.
  auto main = main_checkout(checkout->root);
  if (!main) return FolderOutcome::NotARepository;
  if (main->head.empty()) return FolderOutcome::NoCommit;
  const std::string main_text = base::path_text(main->path);
  if (std::none_of(state.repositories.begin(), state.repositories.end(), [&](const fs::path& known) {
        return common::same_path(base::path_text(known), main_text, common::kHostPathStyle);
      })) {
    state.repositories.push_back(main->path);
  }
  // Keys come only from a branch other than the main checkout's own, so the main branch's name
  // yields no task key.
  if (!checkout->branch.empty() && checkout->branch != main->branch) {
    for (std::string& key : derive_task_keys(checkout->branch)) add_key(state, std::move(key));
  }
  return FolderOutcome::Added;
}

std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  // Advances by code points, so a multi-byte character is never split; to_valid_utf8 covers bytes
  // that are not UTF-8.
  for (std::size_t n = 0; n < limit && pos < text.size(); ++n) base::next_code_point(text, pos);
  return base::to_valid_utf8(text.substr(0, pos));
}

std::optional<base::Json> report_from_result(const ChangeSearch& result) {
  if (const auto* set = std::get_if<ChangeSet>(&result)) {
    base::Json report = base::Json::object();
    report["status"] = "ok";
    report["changes"] = change_set_json(*set);
    return report;
  }
  if (const auto* error = std::get_if<std::string>(&result)) {
    base::Json report = base::Json::object();
    report["status"] = "failed";
    report["message"] = first_chars(*error, kMaxMessageChars);
    return report;
  }
  // Any other alternative of the result gives none, so the caller goes on to the next key or
  // repository.
  return std::nullopt;
}

base::Json status_report(std::string_view status, const std::optional<fs::path>& chosen) {
  base::Json report = base::Json::object();
  report["status"] = status;
  if (chosen) report["message"] = base::path_text(*chosen);
  return report;
}

// The resolved form of a path that may be gone: the path itself when it exists, else its nearest
// existing ancestor.
std::optional<fs::path> nearest_existing(const fs::path& path) {
  // Normalising first removes ".." parts textually before climbing; canonical then resolves links
  // of the first ancestor that exists.
  for (fs::path at = path.lexically_normal(); !at.empty(); at = at.parent_path()) {
    std::error_code error;
    fs::path resolved = fs::canonical(at, error);
    if (!error) return resolved;
    if (at == at.parent_path()) break;
  }
  return std::nullopt;
}

}  // namespace

// The whole branch is always the first key. For "feat/abc-12_fix" the pieces are "feat", "abc",
// "12" and "fix", and "abc" followed by "12" adds "ABC-12".
std::vector<std::string> derive_task_keys(std::string_view branch) {
  std::vector<std::string> keys = {std::string(branch)};
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= branch.size(); ++i) {
    if (i == branch.size() || branch[i] == '-' || branch[i] == '/' || branch[i] == '_' ||
        branch[i] == '.') {
      pieces.push_back(branch.substr(start, i - start));
      start = i + 1;
    }
  }
  // A piece starting with a letter followed by an all-digit piece makes a key; empty pieces from
  // doubled separators pass neither test.
  auto letters_digits = [](std::string_view piece) {
    return !piece.empty() && ((piece[0] >= 'a' && piece[0] <= 'z') || (piece[0] >= 'A' && piece[0] <= 'Z')) &&
           std::all_of(piece.begin(), piece.end(), base::is_ascii_alnum);
  };
  auto digits = [](std::string_view piece) {
    return !piece.empty() && std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (!letters_digits(pieces[i]) || !digits(pieces[i + 1])) continue;
    std::string key = std::string(pieces[i]) + "-" + std::string(pieces[i + 1]);
    for (char& c : key) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

bool name_mentions_key(std::string_view name, std::string_view key) {
  if (key.empty()) return false;
  const std::string haystack = folded(name);
  const std::string needle = folded(key);
  for (std::size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    const bool before_ok = at == 0 || !base::is_ascii_alnum(haystack[at - 1]);
    const std::size_t after = at + needle.size();
    const bool after_ok = after >= haystack.size() || !base::is_ascii_alnum(haystack[after]);
    if (before_ok && after_ok) return true;
  }
  return false;
}

std::optional<MainCheckout> main_checkout(const fs::path& folder) {
  auto listed = list_worktrees(folder);
  if (!listed || listed->empty()) return std::nullopt;
  // The first listed worktree is the main checkout; a detached main checkout is resolved through
  // HEAD, and a failed resolve leaves head empty, which callers read as no commit.
  MainCheckout main{listed->front().path, listed->front().branch, {}};
  main.head = resolve_commit(main.path, main.branch.empty() ? "HEAD" : main.branch).value_or("");
  return main;
}

namespace {

struct LandingHistory {
  std::string name;  // the history file read
  std::vector<CommitRange> ranges;
};

// Picks, among the common git folder's veltrane/history files whose names mention the key, the
// first after sort_change_entries_desc on write time, and reads it as lines "base head".
LandingHistory read_history(const fs::path& main_path, std::string_view key) {
  auto common = git_common_dir(main_path);
  if (!common) return {};
  std::vector<HistoryFile> files;
  std::error_code error;
  for (fs::directory_iterator it(*common / "veltrane" / "history", error), end; !error && it != end;
       it.increment(error)) {
    std::string name = it->path().filename().native();
    if (!name_mentions_key(base::to_valid_utf8(name), key)) continue;
    std::error_code time_error;
    auto modified = it->last_write_time(time_error);
    if (time_error) continue;
    files.push_back({std::move(name), modified.time_since_epoch().count()});
  }
  if (files.empty()) return {};
  sort_change_entries_desc(files);
  auto text = base::read_whole_file(*common / "veltrane" / "history" / files.front().name);
  if (!text) return {};

  std::vector<CommitRange> ranges;
  bool given_up = false;
  for_each_output_line(base::to_valid_utf8(*text), [&](std::string_view line) {
    if (given_up) return;
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return;
    auto first = resolve_commit(main_path, line.substr(0, blank));
    auto second = resolve_commit(main_path, line.substr(blank + 1));
    // One line that does not resolve drops the whole history, not only that line.
    if (!first || !second) {
      given_up = true;
      return;
    }
    // Lines "a b" then "b c" join into one range a..c, while "a b" then "d e" stay two ranges.
    if (!ranges.empty() && ranges.back().head == *first) {
      ranges.back().head = *second;
    } else {
      ranges.push_back({*first, *second});
    }
  });
  if (given_up) return {};
  return {base::to_valid_utf8(files.front().name), std::move(ranges)};
}

}  // namespace

std::vector<CommitRange> read_landing_history(const fs::path& main_path, std::string_view key) {
  return read_history(main_path, key).ranges;
}

ChangeSearch find_task_changes(const fs::path& repository, std::string_view key) {
  // An unusable key or a main checkout without a commit gives the empty result, not an error.
  if (!is_usable_branch_name(key)) return {};
  auto main = main_checkout(repository);
  if (!main || main->head.empty()) return {};
  auto listed = list_worktrees(main->path);
  if (!listed) return {};

  // A live task worktree with changes against its merge base.
  for (const WorktreeEntry& worktree : std::span(*listed).subspan(1)) {
    if (!name_mentions_key(worktree.branch, key) || !base::is_existing_dir(worktree.path)) continue;
    auto base = run_changes_git(worktree.path, {"merge-base", "HEAD", main->head});
    if (!base) return base.error();
    const std::string base_sha = base::trimmed(*base);
    auto diff = diff_working_tree(worktree.path, base_sha);
    if (!diff) return diff.error();
    if (!diff->empty()) {
      return build_change_set("worktree", worktree.branch, main->branch, base_sha, "", *diff);
    }
    break;
  }

  // The land script's history.
  if (LandingHistory history = read_history(main->path, key); !history.ranges.empty()) {
    // Only the latest range is diffed; earlier counts the ranges before it.
    const CommitRange& last = history.ranges.back();
    auto diff = diff_commits(main->path, last.base, last.head);
    if (!diff) return diff.error();
    ChangeSet set = build_change_set("landed", history.name, main->branch, last.base, last.head, *diff);
    set.earlier = history.ranges.size() - 1;
    return set;
  }

  // A branch named for the task.
  auto refs = run_changes_git(main->path, {"for-each-ref", "--sort=-committerdate",
                                           "--format=%(refname:short)", "refs/heads/"});
  if (!refs) return refs.error();
  std::optional<std::string> name;
  for_each_output_line(*refs, [&](std::string_view line) {
    if (!name && line != main->branch && name_mentions_key(line, key)) name = std::string(line);
  });
  if (!name) return {};
  auto commit = resolve_commit(main->path, *name);
  // A branch that no longer resolves gives the empty result rather than an error.
  if (!commit) return {};
  auto base = run_changes_git(main->path, {"merge-base", *commit, main->head});
  if (!base) return base.error();
  const std::string base_sha = base::trimmed(*base);
  auto diff = diff_commits(main->path, base_sha, *commit);
  if (!diff) return diff.error();
  return build_change_set("branch", *name, main->branch, base_sha, *commit, *diff);
}

ChangeSearch find_task_commits(const fs::path& repository, std::string_view key) {
  if (!is_usable_branch_name(key)) return {};
  auto main = main_checkout(repository);
  if (!main || main->head.empty()) return {};
  // Each line is "commit parents<TAB>subject" for the newest 2000 first-parent commits; for a
  // merge only its first parent is used as the base.
  auto log = run_changes_git(main->path, {"log", "--first-parent", "-n", "2000", "--format=%H %P%x09%s"});
  if (!log) return log.error();
  std::vector<CommitRange> ranges;
  for_each_output_line(*log, [&](std::string_view line) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return;
    const std::string_view commits = line.substr(0, tab);
    const std::string_view subject = line.substr(tab + 1);
    const std::size_t blank = commits.find(' ');
    const std::string_view commit = commits.substr(0, blank);
    std::string_view parent;
    if (blank != std::string_view::npos) {
      parent = commits.substr(blank + 1);
      parent = parent.substr(0, parent.find(' '));
    }
    // A first commit has nothing to be measured against.
    if (parent.empty() || !name_mentions_key(subject, key)) return;
    ranges.push_back({std::string(parent), std::string(commit)});
  });
  if (ranges.empty()) return {};
  std::size_t best = 0;
  std::uint64_t best_size = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const std::uint64_t size = range_size(main->path, ranges[i].base, ranges[i].head);
    // The first range is always taken, also with size 0; later ranges replace it only when
    // strictly larger, so ties keep the newest commit.
    if (i == 0 || size > best_size) {
      best = i;
      best_size = size;
    }
  }
  auto diff = diff_commits(main->path, ranges[best].base, ranges[best].head);
  if (!diff) return diff.error();
  ChangeSet set = build_change_set("commits", main->branch, "", ranges[best].base, ranges[best].head, *diff);
  set.earlier = ranges.size() - 1;
  return set;
}

bool place_is_allowed(const fs::path& place, const std::vector<fs::path>& allowed) {
  if (!place.is_absolute()) return false;
  // Roots that cannot be resolved are dropped, so a missing root allows nothing.
  std::vector<fs::path> roots;
  for (const fs::path& root : allowed) {
    std::error_code error;
    fs::path resolved = fs::canonical(root, error);
    if (!error) roots.push_back(std::move(resolved));
  }
  auto inside_a_root = [&](const fs::path& path) {
    return std::any_of(roots.begin(), roots.end(),
                       [&](const fs::path& root) { return is_inside_folder(path, root); });
  };
  // "<x>.worktrees/..." counts when the repository <x> beside it lies inside a root.
  auto beside_a_repository = [&](const fs::path& path) {
    fs::path prefix;
    for (const fs::path& part : path) {
      const std::string name = part.string();
      // The name must be longer than the suffix, so a part named ".worktrees" alone never gives an
      // empty sibling.
      if (name.size() > kWorktreesSuffix.size() && name.ends_with(kWorktreesSuffix)) {
        std::error_code error;
        fs::path sibling = fs::canonical(prefix / name.substr(0, name.size() - kWorktreesSuffix.size()), error);
        if (!error && inside_a_root(sibling)) return true;
      }
      prefix /= part;
    }
    return false;
  };
  auto existing = nearest_existing(place);
  if (existing && (inside_a_root(*existing) || beside_a_repository(*existing))) return true;
  // A removed worktree whose ".worktrees" folder is gone too.
  return !fs::exists(place) && beside_a_repository(place.lexically_normal());
}

base::Json build_changes_report(const std::vector<fs::path>& folders, const std::vector<std::string>& keys,
                                const std::vector<fs::path>& places, const std::vector<fs::path>& allowed) {
  // Given keys lose their duplicates here; keys derived from branches are appended after them, so
  // given keys are tried first.
  ReportState state{{}, keys};
  std::vector<std::string> unique_keys;
  for (const std::string& key : keys) {
    if (std::find(unique_keys.begin(), unique_keys.end(), key) == unique_keys.end()) unique_keys.push_back(key);
  }
  state.keys = unique_keys;

  // At most kMaxChangePlaces places are looked at, and their outcomes never count toward not_git;
  // every folder is added without the allowed check.
  for (std::size_t i = 0; i < places.size() && i < kMaxChangePlaces; ++i) {
    if (place_is_allowed(places[i], allowed)) add_folder_repository(state, places[i]);
  }
  bool not_a_repository = false;
  for (const fs::path& folder : folders) {
    if (add_folder_repository(state, folder) == FolderOutcome::NotARepository) not_a_repository = true;
  }

  std::optional<fs::path> chosen;
  // The folder named in status messages is the first existing folder, else the first folder, else
  // the first repository found.
  if (auto dir = std::find_if(folders.begin(), folders.end(), [](const fs::path& f) { return base::is_existing_dir(f); });
      dir != folders.end()) {
    chosen = *dir;
  } else if (!folders.empty()) {
    chosen = folders.front();
  } else if (!state.repositories.empty()) {
    chosen = state.repositories.front();
  }

  if (state.repositories.empty() && folders.empty()) return status_report("no_folder", std::nullopt);
  // not_git needs both no repository and a given folder that was not one; a folder without commits
  // alone leads to none.
  if (state.repositories.empty() && not_a_repository) return status_report("not_git", chosen);

  for (const std::string& key : state.keys) {
    for (const fs::path& repository : state.repositories) {
      if (auto report = report_from_result(find_task_changes(repository, key))) return *report;
    }
  }
  // Commit subjects are searched only for the given keys, not for keys derived from branch names.
  for (const std::string& key : unique_keys) {
    for (const fs::path& repository : state.repositories) {
      if (auto report = report_from_result(find_task_commits(repository, key))) return *report;
    }
  }
  return status_report("none", chosen);
}

}  // namespace veltrane::host
