/*
 * Turns an open link into a started coding tool. launch_task_in_tool parses the link, looks up the
 * repository through LaunchServices, and clones it when the caller approved. It then has
 * common::build_launch_plan build a plan and hands that plan to start_launch_plan. Editors are
 * spawned directly with the plan's arguments. Command-line agents get a freshly reserved prompt
 * file and launcher script in a private folder, and the terminal launcher runs the script. Every
 * value written into a script passes through posix_quote or powershell_quote, and the prompt
 * reaches the program only by reading its file when the script runs.
 */
#include "agent-host/src/tools/task_launch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "agent-host/src/agent/discovery.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "common/open_address.hpp"
#include "platform/temp_folder.hpp"

namespace veltrane::host {

namespace fs = std::filesystem;
using common::LaunchPlan;
using common::LaunchTool;

namespace {

// Appended after a comma to every tool_missing_message text, so each message ends with the same
// second way out.
constexpr std::string_view kProgramPathsHint =
    "or set its path under Program paths on this computer's row in Veltrane.";

// A failure with no hand-typed command; only the missing-agent case in start_launch_plan fills
// `command`.
LaunchFailed failed(std::string message) { return LaunchFailed{std::move(message), std::nullopt}; }

// This process's environment with the child PATH.
std::vector<std::string> child_environment(const ProgramFinder& programs) {
  // Every inherited variable is kept and only PATH is replaced. Editors, agents' terminals and git
  // clone all get this same base.
  std::vector<std::string> environment = base::current_environment();
  base::set_environment_variable(environment, "PATH", programs.build_child_path());
  return environment;
}

// The range 0x2018..0x201B holds four code points; together with the ASCII apostrophe, these are
// the five characters powershell_quote doubles.
bool is_quote(char32_t c) { return c == U'\'' || (c >= 0x2018 && c <= 0x201B); }

// Writes all of `text` to a file that reserve_launch_files made (never through a link).
std::error_code write_launch_file(const fs::path& file, std::string_view text) {
  // No O_CREAT, so the file must already exist. O_NOFOLLOW makes the open fail if a symbolic link
  // sits at the name, and O_TRUNC empties it before writing.
  const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  // Owning the descriptor closes it on both the success and the error path of write_all.
  base::UniqueFd owned(fd);
  return base::write_all(fd, text);
}

// A prompt file and a script of this launch alone in `folder`, made empty and new (mode 0600),
// both named after the tool with one random part: "<tool>-<part>-prompt.txt" and
// "<tool>-<part>-launch.sh". So two quick launches of one agent never read each other's prompt.
std::expected<std::pair<fs::path, fs::path>, std::error_code> reserve_launch_files(const fs::path& folder,
                                                                                 std::string_view tool) {
  constexpr std::string_view kPromptSuffix = "-prompt.txt";
  // Each try draws a new random part, and only a clash on the script name loops. After 16 clashes
  // in a row, the reservation gives up.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string pattern = base::path_text(folder / fmt::format("{}-XXXXXX{}", tool, kPromptSuffix));
    // mkostemps replaces the six X's with random characters, keeps the last 11 characters (the
    // prompt suffix) as they are, and creates the file exclusively. A failure here ends the
    // reservation without a retry.
    const int fd = ::mkostemps(pattern.data(), static_cast<int>(kPromptSuffix.size()), O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    ::close(fd);
    const fs::path prompt = pattern;
    // The same stem with another ending, e.g. folder/<tool>-Ab12Cd-prompt.txt gives
    // folder/<tool>-Ab12Cd-launch.sh.
    std::string script = pattern.substr(0, pattern.size() - kPromptSuffix.size()) + "-launch.sh";
    // O_EXCL makes an existing script of that name fail with EEXIST instead of being reused.
    const int made = ::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (made >= 0) {
      ::close(made);
      return std::pair{prompt, fs::path(script)};
    }
    // errno is saved first because unlink may overwrite it.
    const int error = errno;
    ::unlink(prompt.c_str());
    // The prompt file is already removed, so a failed attempt leaves nothing behind.
    if (error != EEXIST) return std::unexpected(std::error_code(error, std::generic_category()));
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

// An agent's arguments before its prompt (the prompt itself is read from the prompt file).
std::span<const std::string> options_before_prompt(const LaunchPlan& plan) {
  // The last argument is the prompt, so {"--model", "m", "fix it"} gives {"--model", "m"}. With no
  // arguments there are no options and no prompt.
  if (plan.args.empty()) return {};
  return std::span<const std::string>(plan.args).first(plan.args.size() - 1);
}

// The plan's variables are set after the child PATH, so a plan variable named PATH would replace
// it. All three standard streams are shared with this process.
std::expected<void, LaunchFailed> start_editor(const LaunchPlan& plan, const fs::path& program,
                                               const ProgramFinder& programs) {
  base::SpawnOptions options;
  options.program = program.string();
  options.args = plan.args;
  options.working_dir = plan.cwd;
  std::vector<std::string> environment = child_environment(programs);
  for (const auto& [name, value] : plan.env) base::set_environment_variable(environment, name, value);
  options.environment = std::move(environment);
  options.stdin_mode = base::StdioMode::inherit;
  options.stdout_mode = base::StdioMode::inherit;
  options.stderr_mode = base::StdioMode::inherit;
  options.new_session = true;
  auto editor = base::Process::spawn(options);
  if (!editor) return std::unexpected(failed(fmt::format("could not start {}: {}", base::path_text(program), editor.error().text())));
  // Let go: the dropped handle leaves the editor running and reaps it when it ends.
  return {};
}

std::expected<void, LaunchFailed> start_agent(const LaunchPlan& plan, const fs::path& program,
                                              const LaunchServices& services) {
  auto temp = services.temp_folder();
  if (!temp) return std::unexpected(failed(fmt::format("could not prepare launcher: {}", temp.error().message())));
  const fs::path folder = *temp / kLaunchFolderName;
  // EEXIST is tolerated here, and check_private_folder then decides whether the existing folder is
  // used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(failed(fmt::format("could not prepare launcher: {}", base::system_error_text(errno))));
  if (auto refused = platform::check_private_folder(folder))
    return std::unexpected(failed(fmt::format("could not prepare launcher: {}", refused.message())));

  // The files are named after the tool's id, so launches of different tools are told apart by
  // name.
  auto files = reserve_launch_files(folder, common::launch_tool_id(plan.tool));
  if (!files) return std::unexpected(failed(fmt::format("could not write prompt: {}", files.error().message())));
  const auto& [prompt_file, script_file] = *files;

  // With no arguments the prompt file is empty, and the script still passes an empty argument.
  const std::string prompt = plan.args.empty() ? std::string() : plan.args.back();
  if (auto error = write_launch_file(prompt_file, prompt))
    return std::unexpected(failed(fmt::format("could not write prompt: {}", error.message())));
  // The script names the prompt file, not its text, so the prompt is never part of the script.
  if (auto error = write_launch_file(script_file, build_posix_launcher(plan, program, prompt_file)))
    return std::unexpected(failed(fmt::format("could not write launcher: {}", error.message())));

  if (auto opened = services.terminal.open_script(script_file); !opened)
    return std::unexpected(failed(fmt::format("could not open a terminal: {}", opened.error().message())));
  return {};
}

}  // namespace

// Wraps find_git_repositories so that LaunchServices can swap it for another lookup.
RepositoryLookup git_repository_lookup() {
  return [](const common::OpenLink& link, const common::CloneSettings& settings) {
    return find_git_repositories(link, settings);
  };
}

// The temp folder is looked up again on each launch rather than once here.
LaunchServices system_launch_services() {
  return LaunchServices{program_finder(), platform::system_terminal_launcher(), git_repository_lookup(),
                        [] { return platform::private_temp_folder(); }};
}

// Examples: "main" stays main, "it's" becomes 'it'\''s', and the empty string becomes '' because
// an empty word is never plain.
std::string posix_quote(std::string_view word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '/' || c == ':' || c == '_' || c == '@';
  });
  if (plain) return std::string(word);
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

// For example, program codex with {"--full", "fix bug"} gives: codex --full 'fix bug'.
std::string manual_command_line(std::string_view program, std::span<const std::string> args) {
  std::string line = posix_quote(program);
  for (const std::string& arg : args) {
    line += ' ';
    line += posix_quote(arg);
  }
  return line;
}

// Works on code points, not bytes, so multi-byte quotes such as U+2019 are found and doubled;
// "it’s" becomes 'it’’s'.
std::string powershell_quote(std::string_view text) {
  std::string quoted = "'";
  std::size_t at = 0;
  // The loop ends when next_code_point has no further code point to return.
  while (auto c = base::next_code_point(text, at)) {
    base::append_utf8(quoted, *c);
    if (is_quote(*c)) base::append_utf8(quoted, *c);
  }
  quoted += '\'';
  return quoted;
}

std::string build_powershell_launcher(const LaunchPlan& plan, const fs::path& program, const fs::path& prompt_file) {
  const std::string prompt = powershell_quote(base::path_text(prompt_file));
  std::string script;
  for (const auto& [name, value] : plan.env) {
    // The plan's value for this name is not written; the variable is filled from the prompt file
    // when the script runs.
    if (name == "VELTRANE_PROMPT_TEXT") {
      script += fmt::format("$env:VELTRANE_PROMPT_TEXT = Get-Content -Raw {}\n", prompt);
    } else {
      script += fmt::format("$env:{} = {}\n", name, powershell_quote(value));
    }
  }
  script += fmt::format("Set-Location -LiteralPath {}\n", powershell_quote(base::path_text(plan.cwd)));
  std::string before;
  for (const std::string& arg : options_before_prompt(plan)) before += " " + powershell_quote(arg);
  // The call operator & runs the quoted path as a command, and the parenthesised Get-Content -Raw
  // passes the whole file as one argument.
  script += fmt::format("& {}{} (Get-Content -Raw {})\n", powershell_quote(base::path_text(program)), before, prompt);
  return script;
}

std::string build_posix_launcher(const LaunchPlan& plan, const fs::path& program, const fs::path& prompt_file) {
  // The variable names are the planner's own VELTRANE_* constants; every value is quoted.
  const std::string prompt = posix_quote(base::path_text(prompt_file));
  std::string script;
  for (const auto& [name, value] : plan.env) {
    if (name == "VELTRANE_PROMPT_TEXT") {
      // Inside double quotes the command substitution is not split into words or globbed. As with
      // any command substitution, trailing newlines of the file are dropped.
      script += fmt::format("VELTRANE_PROMPT_TEXT=\"$(cat -- {})\"\nexport VELTRANE_PROMPT_TEXT\n", prompt);
    } else {
      script += fmt::format("export {}={}\n", name, posix_quote(value));
    }
  }
  // Without the exit, the program would start in whatever folder the terminal opened in.
  script += fmt::format("cd -- {} || exit 1\n", posix_quote(base::path_text(plan.cwd)));
  std::string before;
  for (const std::string& arg : options_before_prompt(plan)) before += " " + posix_quote(arg);
  // Options come first, then the prompt as the final single argument, matching
  // options_before_prompt.
  script += fmt::format("{}{} \"$(cat -- {})\"\n", posix_quote(base::path_text(program)), before, prompt);
  return script;
}

// Cursor and VS Code get their own message naming the in-editor install command. Codex, Claude
// Code and Zed share one message that differs only in the product name.
std::string tool_missing_message(const LaunchPlan& plan) {
  switch (plan.tool) {
    case LaunchTool::cursor:
      return fmt::format(
          "Cursor's `{}` command was not found. In Cursor run \"Shell Command: Install 'cursor' command in "
          "PATH\", {}",
          plan.program, kProgramPathsHint);
    case LaunchTool::vscode:
      return fmt::format(
          "VS Code's `{}` command was not found. In VS Code run \"Shell Command: Install 'code' command in "
          "PATH\", {}",
          plan.program, kProgramPathsHint);
    case LaunchTool::codex_cli:
    case LaunchTool::claude_code:
    case LaunchTool::zed: {
      const std::string_view product = plan.tool == LaunchTool::codex_cli     ? "Codex"
                                       : plan.tool == LaunchTool::claude_code ? "Claude Code"
                                                                              : "Zed";
      return fmt::format("`{}` was not found on this computer. Install {}, {}", plan.program, product,
                         kProgramPathsHint);
    }
  }
  // Reached only for a tool value outside the listed cases, which gives an empty message.
  return {};
}

std::expected<void, std::string> clone_repository(std::string_view remote, const fs::path& target,
                                                  const ProgramFinder& programs) {
  // A bare relative name has no parent, so nothing is created for it.
  if (target.has_parent_path()) {
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    if (error) return std::unexpected(fmt::format("could not create {}: {}", base::path_text(target.parent_path()), error.message()));
  }
  base::SpawnOptions options;
  options.program = "git";
  // "--": whatever the remote says, git reads it as the remote, never as an option.
  options.args = {"clone", "--", std::string(remote), target.string()};
  std::vector<std::string> environment = child_environment(programs);
  base::set_environment_variable(environment, "GIT_TERMINAL_PROMPT", "0");
  options.environment = std::move(environment);
  // With stdin empty, git cannot read an answer from this process either.
  options.stdin_mode = base::StdioMode::null;
  options.new_session = true;
  options.kill_on_drop = true;
  // This waits for git to exit. `err` is what git wrote to standard error, made valid UTF-8 before
  // it is trimmed.
  auto result = base::run_process(options);
  if (!result) return std::unexpected(fmt::format("could not run git clone: {}", result.error().text()));
  if (!result->status.success())
    return std::unexpected(
        fmt::format("git clone failed: {}", base::trim_white_space(base::to_valid_utf8(result->err))));
  return {};
}

// The program is looked up before the tool kind is checked, because both branches need it. An
// editor that is missing gives only a message. A missing agent also gives the full command line,
// with plan.program as named, not as a found path, and the prompt as its last word.
std::expected<void, LaunchFailed> start_launch_plan(const LaunchPlan& plan, const LaunchServices& services) {
  const auto program = services.programs.find_program(plan.program, plan.tool);
  if (!common::is_command_line_agent(plan.tool)) {
    if (!program) return std::unexpected(failed(tool_missing_message(plan)));
    return start_editor(plan, *program, services.programs);
  }
  if (!program)
    return std::unexpected(LaunchFailed{tool_missing_message(plan), manual_command_line(plan.program, plan.args)});
  return start_agent(plan, *program, services);
}

// The steps run in order: parse the link, check the roots, look up the repository, clone if
// needed, plan, then start. The first failing step decides the outcome, and its text is the one
// the user sees.
LaunchOutcome launch_task_in_tool(std::string_view open_url, const std::optional<std::string>& prompt, bool clone,
                                  const common::CloneSettings& settings, const common::LaunchPrograms& programs,
                                  const LaunchServices& services) {
  const auto link = common::parse_open_url(open_url);
  if (!link) return failed(fmt::format("Invalid Veltrane link: {}", link.error().message()));
  // This is checked before any lookup, so without roots even a repository that is present is not
  // searched for.
  if (settings.clone_roots.empty())
    return failed("No folders hold your repositories on this computer yet: add them on its row in Veltrane.");

  // Maps lookup errors to user text; CloneNotApproved gets its own advice, and every other kind
  // gets the lookup's message.
  const auto look_up = [&]() -> std::expected<common::RepoLookup, LaunchFailed> {
    auto found = services.find_repositories(*link, settings);
    if (found) return std::move(*found);
    if (found.error().kind == common::RepoError::Kind::CloneNotApproved)
      return std::unexpected(failed(
          "The repository is not in the folders that hold your repositories here: clone it there, or turn on "
          "Clone missing repositories on this computer's row in Veltrane."));
    return std::unexpected(failed(fmt::format("Could not find the repository: {}", found.error().message())));
  };
  auto lookup = look_up();
  if (!lookup) return std::move(lookup.error());
  // A missing repository without `clone` set returns CloneRequired, so the caller can ask the user
  // and call again with `clone` true.
  if (const auto* needed = std::get_if<common::RepoCloneRequired>(&*lookup)) {
    if (!clone) return CloneRequired{needed->remote, base::path_text(needed->target)};
    if (auto cloned = clone_repository(needed->remote, needed->target, services.programs); !cloned)
      return failed(std::move(cloned.error()));
    // The lookup is run again after the clone so that the plan uses what is actually on disk.
    auto again = services.find_repositories(*link, settings);
    if (!again) return failed(fmt::format("Could not open the cloned repository: {}", again.error().message()));
    lookup = std::move(*again);
  }

  // A PromptRequired error is named by tool id, and any other planning error keeps its own
  // message.
  auto plan = common::build_launch_plan(*link, *lookup, programs, prompt);
  if (!plan) {
    if (plan.error().kind == common::LaunchError::Kind::PromptRequired)
      return failed(fmt::format("{} needs the task's prompt to start.", common::launch_tool_id(link->tool)));
    return failed(fmt::format("Could not plan the launch: {}", plan.error().message()));
  }
  if (auto started = start_launch_plan(*plan, services); !started) return std::move(started.error());
  return Launched{};
}

}  // namespace veltrane::host
