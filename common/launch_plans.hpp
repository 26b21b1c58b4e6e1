// Launch plans: exactly how to start a coding tool on a found clone (program, arguments,
// folder, variables), made from a parsed open address, the repository lookup and the user's
// programs. Starts nothing; every check that can refuse a launch happens here, before anything
// runs. Pure.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/open_address.hpp"
#include "common/repositories.hpp"

namespace veltrane::common {

// The program chosen for each tool (a name or a full path), in the order of kAllLaunchTools.
struct LaunchPrograms {
  std::array<std::string, 5> programs;

  const std::string& of(LaunchTool tool) const { return programs[static_cast<std::size_t>(tool)]; }
};

struct LaunchPlan {
  std::string program;            // trimmed
  // Agents: "--" and the prompt, last, so that the prompt is never read as an option. Editors:
  // the clone's folder.
  std::vector<std::string> args;
  std::filesystem::path cwd;      // the clone's folder
  // VELTRANE_TOOL, VELTRANE_REPO_REMOTE, VELTRANE_REPO_PATH, then VELTRANE_BRANCH, VELTRANE_SHA,
  // VELTRANE_PROMPT_ID when the link has them, and VELTRANE_PROMPT_TEXT for an agent.
  std::vector<std::pair<std::string, std::string>> env;
  LaunchTool tool = LaunchTool::codex_cli;

  bool operator==(const LaunchPlan&) const = default;
};

struct LaunchError {
  enum class Kind {
    CloneRequired,    // clone: the lookup's clone
    PromptRequired,   // text: the tool's identifier
    ProgramInvalid,   // text: the trimmed program
    ArgumentInvalid,  // text: the trimmed prompt
  };
  Kind kind;
  std::string text;
  std::optional<RepoCloneRequired> clone;

  // "repository must be cloned first into {target}", "prompt text is required for {}",
  // "launch program is invalid: {}", "launch argument is invalid: {}".
  std::string message() const;
  bool operator==(const LaunchError&) const = default;
};

// The plan for `link` on what the lookup found; a lookup that needs a clone is refused first,
// whatever else is wrong. Agents need a prompt that is not blank and holds no NUL; every tool
// needs a program that is not empty and holds no control character.
std::expected<LaunchPlan, LaunchError> build_launch_plan(const OpenLink& link,
                                                         const RepoLookup& lookup,
                                                         const LaunchPrograms& programs,
                                                         const std::optional<std::string>& prompt);

// The trimmed program text, or ProgramInvalid when it is empty or holds a control character.
std::expected<std::string, LaunchError> check_launch_program(std::string_view program);

}  // namespace veltrane::common
