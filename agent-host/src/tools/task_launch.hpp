// Opening a task in a local coding tool: the helper's `code.open` action hands over an open link,
// the task's prompt and the user's approval to clone; this finds the repository's clone under the
// workspace's clone roots (cloning it when approved), has the launch planned and starts the tool:
// an editor (Cursor, VS Code, Zed) on the clone's folder, or a command-line agent (Codex, Claude
// Code) in a terminal of its own, in the clone, with the prompt as its one argument.
//
// No launch runs text from a link as code: values reach a launcher script only quoted, the prompt
// only through a file of its own, and git only after "--". A launch blocks its thread until the
// tool is started or the launch failed (a whole `git clone` included); it never waits for the tool.
// Nothing is kept between launches, logged or retried.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "agent-host/src/tools/programs.hpp"
#include "common/launch_plans.hpp"
#include "common/repositories.hpp"
#include "platform/terminal_launcher.hpp"

namespace veltrane::host {

// The tool was started.
struct Launched {
  friend bool operator==(const Launched&, const Launched&) = default;
};

// The repository is not on this computer; a clone of `remote` into `target` awaits the user's yes.
struct CloneRequired {
  std::string remote;
  std::string target;
  friend bool operator==(const CloneRequired&, const CloneRequired&) = default;
};

// The launch failed; `command` is a command line to type by hand, only when a command-line
// agent's program was not found.
struct LaunchFailed {
  std::string message;
  std::optional<std::string> command;
  friend bool operator==(const LaunchFailed&, const LaunchFailed&) = default;
};

using LaunchOutcome = std::variant<Launched, CloneRequired, LaunchFailed>;

// The repository lookup (find_git_repositories, with the clone plan of a missing repository).
using RepositoryLookup = std::function<std::expected<common::RepoLookup, common::RepoError>(
    const common::OpenLink& link, const common::CloneSettings& settings)>;

// What a launch uses of this computer.
struct LaunchServices {
  ProgramFinder& programs;
  platform::TerminalLauncher& terminal;
  RepositoryLookup find_repositories;
  // The folder that holds the launch folder: the account's private temporary folder.
  std::function<std::expected<std::filesystem::path, std::error_code>()> temp_folder;
};

// The repository lookup of this computer: find_git_repositories with git on this process's PATH.
RepositoryLookup git_repository_lookup();

// The process's program lookup, terminal, repository lookup and private temporary folder.
LaunchServices system_launch_services();

// The name of the folder, in the temporary folder, that holds the agents' prompt files and scripts.
inline constexpr std::string_view kLaunchFolderName = "veltrane-launch";

// Parses `open_url`, finds (or, when `clone` is approved, clones) the repository, plans the launch
// and starts the tool. Every failure is a LaunchFailed with the text the user sees.
LaunchOutcome launch_task_in_tool(std::string_view open_url, const std::optional<std::string>& prompt,
                                  bool clone, const common::CloneSettings& settings,
                                  const common::LaunchPrograms& programs, const LaunchServices& services);

// Clones `remote` into `target` with `git clone -- <remote> <target>` (git found on the child
// PATH), its parent folders made first. No time limit, but no terminal either: git runs in a
// session of its own with GIT_TERMINAL_PROMPT=0, so a credential or host-key question fails the
// clone instead of waiting for ever. The failure text: "could not create {}: {}", "could not run
// git clone: {}" or "git clone failed: {}" (git's standard error, trimmed).
std::expected<void, std::string> clone_repository(std::string_view remote, const std::filesystem::path& target,
                                                  const ProgramFinder& programs);

// Starts the plan's tool. Editors: the found program with the plan's arguments in the clone, with
// the child PATH and the plan's variables, let go. Agents: a prompt file and a launcher script in
// the launch folder, both new for this launch (two launches never share them), then a terminal
// running the script.
std::expected<void, LaunchFailed> start_launch_plan(const common::LaunchPlan& plan,
                                                    const LaunchServices& services);

// The message for a tool whose program was not found.
std::string tool_missing_message(const common::LaunchPlan& plan);

// `word` unchanged when it is non-empty and only ASCII letters, digits and - . / : _ @; else in
// single quotes, an inner quote written '\''.
std::string posix_quote(std::string_view word);

// The program and the arguments, each through posix_quote, joined by single blanks.
std::string manual_command_line(std::string_view program, std::span<const std::string> args);

// `text` in PowerShell's single quotes. PowerShell ends such a text at any of the quotes U+0027,
// U+2018, U+2019, U+201A and U+201B, so each of them inside is doubled.
std::string powershell_quote(std::string_view text);

// The Windows launcher script (LF line ends): the plan's variables (VELTRANE_PROMPT_TEXT read from
// the prompt file), Set-Location to the clone, then the program with the prompt file's content as
// its one argument.
std::string build_powershell_launcher(const common::LaunchPlan& plan, const std::filesystem::path& program,
                                      const std::filesystem::path& prompt_file);

// The same as a POSIX sh script, the one this build runs: exports quoted by posix_quote,
// VELTRANE_PROMPT_TEXT read from the prompt file, `cd --` to the clone (the script ends if that
// fails), then the program with the prompt file's content as one argument.
std::string build_posix_launcher(const common::LaunchPlan& plan, const std::filesystem::path& program,
                                 const std::filesystem::path& prompt_file);

}  // namespace veltrane::host
