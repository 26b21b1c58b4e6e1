/*
 * Drives git for task worktrees. It finds the main checkout, chooses or creates a task branch,
 * adds or finds the worktree beside the checkout, and sweeps finished worktrees away. Every git
 * call goes through run_git_process, with run_git turning a non-zero exit into an error text. The
 * main checkout is always the first entry of `git worktree list --porcelain`, and
 * create_task_worktree and remove_landed_worktrees both rely on that ordering. The land script and
 * the landed records share the `veltrane` folder under the common git directory, whose path
 * git_common_dir resolves.
 */
#include "agent-host/src/agent/worktree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "common/branch_names.hpp"

namespace veltrane::host {

namespace fs = std::filesystem;

namespace {

// Joins with single blanks and no quoting; used only to build error texts.
std::string join_args(std::span<const std::string> args) {
  std::string text;
  for (const std::string& arg : args) {
    if (!text.empty()) text += ' ';
    text += arg;
  }
  return text;
}

std::string trim_end_copy(std::string_view text) {
  return std::string(base::trim_end_white_space(text));
}

// symlink_status does not follow links, so a dangling symlink counts as something in the way. A
// failure to stat also makes this return false.
bool anything_at(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

// Example with key "card-7": "card-7" and "card-7-fix" belong to it, but "card-70" does not,
// because the byte after the key is '0' rather than '-'. An empty key matches nothing.
bool belongs_to_key(std::string_view name, std::string_view key) {
  if (key.empty()) return false;
  return name == key || (name.size() > key.size() && name.starts_with(key) && name[key.size()] == '-');
}

}  // namespace

// The refs come newest commit first, so the first key match kept is the newest. An exact name
// match stops the scan. Results: an exact match gives (branch, true), no match gives (branch,
// false), and otherwise (candidate, true).
std::expected<TaskBranchChoice, std::string> choose_task_branch(const fs::path& main_checkout,
                                                                std::string_view key,
                                                                std::string_view branch) {
  auto refs = run_git(main_checkout, {"for-each-ref", "--sort=-committerdate",
                                      "--format=%(refname:short)", "refs/heads/"});
  if (!refs) return std::unexpected(refs.error());
  bool exact = false;
  std::string candidate;
  for_each_output_line(*refs, [&](std::string_view line) {
    if (exact) return;
    if (line == branch) {
      exact = true;
    } else if (candidate.empty() && belongs_to_key(line, key)) {
      candidate = std::string(line);
    }
  });
  if (exact || candidate.empty()) return TaskBranchChoice{std::string(branch), exact};
  return TaskBranchChoice{std::move(candidate), true};
}

// Expects the embedded span to hold at least one file; front() on an empty span is undefined.
std::string_view land_script_text() { return embedded_land_script().front().content; }

std::expected<GitOutcome, std::string> run_git_process(const fs::path& folder,
                                                       std::span<const std::string> prefix,
                                                       std::span<const std::string> args,
                                                       const fs::path& index) {
  base::SpawnOptions options;
  options.program = "git";
  options.args = {"-C", folder.string()};
  options.args.insert(options.args.end(), prefix.begin(), prefix.end());
  options.args.insert(options.args.end(), args.begin(), args.end());
  std::vector<std::string> environment = base::current_environment();
  base::set_environment_variable(environment, "LC_ALL", "C");
  if (!index.empty()) base::set_environment_variable(environment, "GIT_INDEX_FILE", index.string());
  options.environment = std::move(environment);
  options.stdin_mode = base::StdioMode::null;
  auto run = base::run_process(options);
  if (!run) return std::unexpected(fmt::format("git is not available: {}", run.error().text()));
  // A process killed by a signal reports 128 plus the signal number, the way shells do; SIGKILL
  // (9) gives 137. Non-zero codes are returned as outcomes, not as errors.
  int code = run->status.exited() ? run->status.code : 128 + run->status.signal;
  return GitOutcome{code, std::move(run->out), std::move(run->err)};
}

std::string git_failure_text(std::span<const std::string> args, std::string_view err) {
  return fmt::format("git {} failed: {}", join_args(args),
                     base::trim_white_space(base::to_valid_utf8(err)));
}

std::expected<std::string, std::string> run_git(const fs::path& folder,
                                                const std::vector<std::string>& args) {
  auto outcome = run_git_process(folder, {}, args);
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->code != 0) return std::unexpected(git_failure_text(args, outcome->err));
  return trim_end_copy(base::to_valid_utf8(outcome->out));
}

// git prints the common dir relative to the -C folder (for example ".git"), so a relative answer
// is joined to `folder`. canonical also fails when the result does not exist.
std::expected<fs::path, std::string> git_common_dir(const fs::path& folder) {
  auto answer = run_git(folder, {"rev-parse", "--git-common-dir"});
  if (!answer) return std::unexpected(answer.error());
  fs::path dir(*answer);
  if (dir.is_relative()) dir = folder / dir;
  std::error_code error;
  fs::path resolved = fs::canonical(dir, error);
  if (error) return std::unexpected(fmt::format("git directory not found: {}", error.message()));
  return resolved;
}

// Offsets 9 and 18 are the lengths of the "worktree " and "branch refs/heads/" prefixes. A branch
// line before any worktree line is ignored, and a detached worktree keeps an empty branch.
std::vector<WorktreeEntry> parse_worktree_list(std::string_view porcelain) {
  std::vector<WorktreeEntry> entries;
  for_each_output_line(porcelain, [&](std::string_view line) {
    if (line.starts_with("worktree ")) {
      entries.push_back({fs::path(std::string(line.substr(9))), {}});
    } else if (line.starts_with("branch refs/heads/") && !entries.empty()) {
      entries.back().branch = std::string(line.substr(18));
    }
  });
  return entries;
}

std::expected<std::vector<WorktreeEntry>, std::string> list_worktrees(const fs::path& folder) {
  auto answer = run_git(folder, {"worktree", "list", "--porcelain"});
  if (!answer) return std::unexpected(answer.error());
  return parse_worktree_list(*answer);
}

bool is_usable_branch_name(std::string_view text) {
  if (text.empty() || text.size() > 120) return false;
  if (text.front() == '-' || text.front() == '.' || text.front() == '/') return false;
  if (text.back() == '.' || text.back() == '/') return false;
  if (text.find("..") != std::string_view::npos || text.find("//") != std::string_view::npos) {
    return false;
  }
  if (text.ends_with(".lock")) return false;
  return !common::has_invalid_branch_char(text);
}

std::string branch_leaf(std::string_view branch) {
  std::string leaf(branch);
  std::replace(leaf.begin(), leaf.end(), '/', '-');
  return leaf;
}

fs::path landed_record_path(const fs::path& common_dir, std::string_view branch) {
  return common_dir / "veltrane" / "landed" / branch_leaf(branch);
}

std::expected<fs::path, std::string> worktrees_folder(const fs::path& checkout) {
  fs::path path = checkout;
  // A trailing separator makes the filename empty. Example: "/src/app/" becomes "/src/app", so the
  // result is "/src/app.worktrees".
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();  // "a/b/"
  // A bare root such as "/" has no relative part, so there is no parent to place the folder in.
  if (!path.has_relative_path()) return std::unexpected("the checkout has no parent folder");
  std::string name = path.has_filename() ? base::path_text(path.filename()) : "repo";
  return path.parent_path() / (name + ".worktrees");
}

bool is_inside_folder(const fs::path& inner, const fs::path& outer) {
  auto parts = [](const fs::path& path) {
    std::vector<fs::path> out;
    // Dropping empty components is what makes a trailing separator count for nothing.
    for (const fs::path& part : path.lexically_normal()) {
      if (!part.empty()) out.push_back(part);
    }
    return out;
  };
  std::vector<fs::path> a = parts(inner);
  std::vector<fs::path> b = parts(outer);
  return b.size() <= a.size() && std::equal(b.begin(), b.end(), a.begin());
}

base::Json worktree_record_json(const WorktreeRecord& record) {
  base::Json json = base::Json::object();
  json["path"] = base::path_text(record.path);
  json["branch"] = record.branch;
  json["base"] = record.base;
  json["main"] = base::path_text(record.main);
  json["created"] = record.created;
  return json;
}

std::expected<WorktreeRecord, std::string> create_task_worktree(const fs::path& repository,
                                                                std::string_view key,
                                                                std::string_view branch) {
  if (!is_usable_branch_name(branch) || (!key.empty() && !is_usable_branch_name(key))) {
    return std::unexpected(fmt::format("not a usable branch name: {}", branch));
  }
  auto listed = list_worktrees(repository);
  if (!listed) return std::unexpected(listed.error());
  // git lists at least the main checkout for any repository, so an empty list means there is none.
  if (listed->empty()) return std::unexpected("not a git repository");
  const WorktreeEntry main = listed->front();
  if (main.branch.empty()) {
    return std::unexpected(fmt::format("{} is on a detached HEAD, so there is no branch to work from",
                                       base::path_text(main.path)));
  }
  // The script is written even when an existing worktree is found below, so a reused worktree also
  // gets the current script.
  if (auto script = write_land_script(main.path); !script) return std::unexpected(script.error());

  // The task's worktree from an earlier call: its exact branch first, else one of the key's.
  const auto linked = std::span(*listed).subspan(1);
  auto found = std::find_if(linked.begin(), linked.end(),
                            [&](const WorktreeEntry& entry) { return entry.branch == branch; });
  if (found == linked.end()) {
    found = std::find_if(linked.begin(), linked.end(),
                         [&](const WorktreeEntry& entry) { return belongs_to_key(entry.branch, key); });
  }
  // A worktree that git still lists but whose folder is gone gets pruned, which frees its branch
  // and path. Creation then continues as if none had been found.
  if (found != linked.end()) {
    if (base::is_existing_dir(found->path)) {
      return WorktreeRecord{found->path, found->branch, main.branch, main.path, false};
    }
    if (auto pruned = run_git(main.path, {"worktree", "prune"}); !pruned) {
      return std::unexpected(pruned.error());
    }
  }

  // git refuses to check out one branch in two worktrees, so a task branch that is already the
  // main checkout's branch cannot get a worktree of its own.
  if (belongs_to_key(main.branch, key) || main.branch == branch) {
    return std::unexpected(fmt::format("the task's branch {} is checked out in {} itself", main.branch,
                                       base::path_text(main.path)));
  }

  auto choice = choose_task_branch(main.path, key, branch);
  if (!choice) return std::unexpected(choice.error());
  const bool existing = choice->existing;
  const std::string& chosen = choice->branch;

  auto folder = worktrees_folder(main.path);
  if (!folder) return std::unexpected(folder.error());
  std::error_code error;
  fs::create_directories(*folder, error);
  if (error) {
    return std::unexpected(fmt::format("cannot create {}: {}", base::path_text(*folder), error.message()));
  }
  const std::string leaf = branch_leaf(chosen);
  fs::path target = *folder / leaf;
  // Occupied targets get suffixes: leaf, then leaf-2, leaf-3, and so on, until nothing exists at
  // the path.
  for (int n = 2; anything_at(target); ++n) target = *folder / fmt::format("{}-{}", leaf, n);

  std::vector<std::string> add = {"worktree", "add", "--quiet"};
  // An existing branch is checked out as it is. A new one is created with -b from the main
  // checkout's branch, which is why base is that branch.
  if (existing) {
    add.insert(add.end(), {target.string(), chosen});
  } else {
    add.insert(add.end(), {"-b", chosen, target.string(), main.branch});
  }
  if (auto made = run_git(main.path, add); !made) return std::unexpected(made.error());
  return WorktreeRecord{target, chosen, main.branch, main.path, true};
}

std::expected<fs::path, std::string> write_land_script(const fs::path& main_checkout) {
  auto common = git_common_dir(main_checkout);
  if (!common) return std::unexpected(common.error());
  const fs::path folder = *common / "veltrane";
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    return std::unexpected(fmt::format("cannot write {}: {}", base::path_text(folder), error.message()));
  }
  const fs::path script = folder / "land.sh";
  // An unreadable file or one with different bytes is rewritten; matching bytes leave the file and
  // its timestamp untouched.
  if (auto current = base::read_whole_file(script); current && *current == land_script_text()) {
    return script;
  }
  if (auto written = base::write_file_atomically(script, land_script_text()); !written) {
    return std::unexpected(
        fmt::format("cannot write {}: {}", base::path_text(script), written.error().message()));
  }
  return script;
}

bool has_landed_records(const fs::path& folder) {
  auto common = git_common_dir(folder);
  if (!common) return false;
  std::error_code error;
  fs::directory_iterator it(*common / "veltrane" / "landed", error);
  // A missing or unreadable folder gives an error and so false; otherwise any first entry makes it
  // true.
  return !error && it != fs::directory_iterator();
}

std::vector<fs::path> collect_worktree_paths(const std::vector<fs::path>& folders) {
  std::vector<fs::path> resolved;
  for (const fs::path& folder : folders) {
    std::error_code error;
    fs::path path = fs::canonical(folder, error);
    if (!error) resolved.push_back(std::move(path));
  }
  return resolved;
}

std::vector<fs::path> remove_landed_worktrees(const fs::path& folder,
                                              const std::vector<fs::path>& keep_for_stale,
                                              const std::vector<fs::path>& keep_for_landed,
                                              bool keep_branches) {
  std::vector<fs::path> removed;
  auto listed = list_worktrees(folder);
  if (!listed || listed->empty()) return removed;
  const WorktreeEntry main = listed->front();
  auto common = git_common_dir(main.path);
  if (!common) return removed;

  // Staleness is judged only for worktrees inside the worktrees folder. When that folder cannot be
  // resolved, for example because it does not exist, no worktree is counted stale.
  std::optional<fs::path> stale_root;
  if (auto worktrees = worktrees_folder(main.path); worktrees && main.path.has_filename()) {
    std::error_code error;
    fs::path resolved = fs::canonical(*worktrees, error);
    if (!error) stale_root = std::move(resolved);
  }
  const std::vector<fs::path> kept_stale = collect_worktree_paths(keep_for_stale);
  const std::vector<fs::path> kept_landed = collect_worktree_paths(keep_for_landed);
  // With a detached main checkout there is no branch to check merges against, so nothing is
  // removed.
  if (main.branch.empty()) return removed;

  const auto now = fs::file_time_type::clock::now();
  for (const WorktreeEntry& worktree : std::span(*listed).subspan(1)) {
    if (worktree.branch.empty()) continue;
    const fs::path record = landed_record_path(*common, worktree.branch);
    std::error_code error;
    fs::path resolved = fs::canonical(worktree.path, error);
    if (error) resolved = worktree.path;

    // The landed record is a file the land script writes. Its presence alone marks the worktree as
    // landed, whatever its age.
    const bool landed = fs::is_regular_file(record, error);
    bool stale = false;
    if (!landed && stale_root) {
      // The worktree's .git file is what the age is read from. More than kStaleWorktreeAge (one
      // day) untouched, inside the worktrees folder, makes it stale.
      const auto written = fs::last_write_time(worktree.path / ".git", error);
      stale = !error && now - written > kStaleWorktreeAge && is_inside_folder(resolved, *stale_root);
    }
    if (!landed && !stale) continue;

    const auto& keep = landed ? kept_landed : kept_stale;
    // The worktree is kept when any kept folder is this worktree or lies inside it. Landed and
    // stale worktrees each use their own keep list.
    if (std::any_of(keep.begin(), keep.end(),
                    [&](const fs::path& kept) { return is_inside_folder(kept, resolved); })) {
      continue;
    }
    // merge-base --is-ancestor exits non-zero when the branch is not contained in the main branch,
    // and run_git turns that into an error. Even a landed or stale worktree therefore stays unless
    // its commits are merged.
    if (!run_git(main.path, {"merge-base", "--is-ancestor", worktree.branch, main.branch})) continue;

    const std::string path = worktree.path.string();
    // Without --force, git refuses to remove a worktree that has modified or untracked files.
    bool gone = run_git(main.path, {"worktree", "remove", path}).has_value();
    if (!gone && landed) {
      // Only untracked files in the way: they are the agent's leftovers, and the work landed.
      auto status = run_git(worktree.path, {"status", "--porcelain", "--untracked-files=no"});
      // A status that ignores untracked files and comes back empty means only untracked files
      // blocked the removal.
      if (status && base::trim_white_space(*status).empty()) {
        gone = run_git(main.path, {"worktree", "remove", "--force", path}).has_value();
      }
    }
    if (!gone) continue;
    // branch -d deletes only a merged branch; its failure is ignored, as the worktree is already
    // gone.
    if (!keep_branches) (void)run_git(main.path, {"branch", "-d", worktree.branch});
    // The record is removed even when the branch stays, so the same branch is not swept again; a
    // missing record is not an error.
    fs::remove(record, error);
    removed.push_back(worktree.path);
  }
  return removed;
}

}  // namespace veltrane::host
