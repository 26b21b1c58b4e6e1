/*
 * Turns a parsed open link and a repository lookup into a launch plan, or into the first error
 * that refuses it. build_launch_plan refuses a lookup that needs a clone before anything else.
 * Otherwise it fills in the working folder and the VELTRANE_ variables, then branches on the tool:
 * command-line agents get a checked prompt after "--", and editors get the clone's folder as their
 * one argument. check_launch_program trims and screens the chosen program on both paths, and
 * LaunchError::message renders whichever refusal comes back.
 */
#include "common/launch_plans.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace veltrane::common {

namespace {

using LaunchKind = LaunchError::Kind;

// Errors built here never carry a clone; only the CloneRequired return in build_launch_plan sets
// one.
std::unexpected<LaunchError> refuse(LaunchKind kind, std::string_view text) {
  return std::unexpected(LaunchError{kind, std::string(text), std::nullopt});
}

}  // namespace

std::string LaunchError::message() const {
  switch (kind) {
    case LaunchKind::CloneRequired:
      // An error without a clone prints an empty target rather than failing.
      return fmt::format("repository must be cloned first into {}",
                         clone ? base::to_valid_utf8(clone->target.native()) : std::string());
    case LaunchKind::PromptRequired: return fmt::format("prompt text is required for {}", text);
    case LaunchKind::ProgramInvalid: return fmt::format("launch program is invalid: {}", text);
    case LaunchKind::ArgumentInvalid: return fmt::format("launch argument is invalid: {}", text);
  }
  return {};
}

std::expected<std::string, LaunchError> check_launch_program(std::string_view program) {
  const std::string_view trimmed = base::trim_white_space(program);
  bool control = false;
  std::size_t at = 0;
  while (auto c = base::next_code_point(trimmed, at)) control = control || is_control_character(*c);
  if (trimmed.empty() || control) return refuse(LaunchKind::ProgramInvalid, trimmed);
  return std::string(trimmed);
}

std::expected<LaunchPlan, LaunchError> build_launch_plan(const OpenLink& link,
                                                         const RepoLookup& lookup,
                                                         const LaunchPrograms& programs,
                                                         const std::optional<std::string>& prompt) {
  if (const auto* clone = std::get_if<RepoCloneRequired>(&lookup)) {
    return std::unexpected(LaunchError{LaunchKind::CloneRequired, {}, *clone});
  }
  // The lookup is taken to hold RepoFound once the clone case has returned; std::get would throw
  // otherwise.
  const RepoFound& found = std::get<RepoFound>(lookup);
  const std::string folder = base::to_valid_utf8(found.path.native());

  LaunchPlan plan;
  plan.tool = link.tool;
  plan.cwd = found.path;
  plan.env = {{"VELTRANE_TOOL", std::string(launch_tool_id(link.tool))},
              {"VELTRANE_REPO_REMOTE", link.repo},
              {"VELTRANE_REPO_PATH", folder}};
  if (link.branch) plan.env.emplace_back("VELTRANE_BRANCH", *link.branch);
  if (link.sha) plan.env.emplace_back("VELTRANE_SHA", *link.sha);
  if (link.prompt_id) plan.env.emplace_back("VELTRANE_PROMPT_ID", *link.prompt_id);

  if (is_command_line_agent(link.tool)) {
    // An absent prompt and a prompt of only white space both become empty and are refused alike.
    const std::string_view text = prompt ? base::trim_white_space(*prompt) : std::string_view();
    if (text.empty()) return refuse(LaunchKind::PromptRequired, launch_tool_id(link.tool));
    auto program = check_launch_program(programs.of(link.tool));
    if (!program) return std::unexpected(program.error());
    // A blank prompt is refused before the program is checked, but a NUL only after it, so a bad
    // program is reported ahead of a NUL in the prompt.
    if (text.find('\0') != std::string_view::npos) return refuse(LaunchKind::ArgumentInvalid, text);
    plan.program = std::move(*program);
    // Both agents take "--" as the end of their options: a prompt such as
    // "--dangerously-skip-permissions" stays the prompt.
    plan.args = {"--", std::string(text)};
    plan.env.emplace_back("VELTRANE_PROMPT_TEXT", std::string(text));
    return plan;
  }
  auto program = check_launch_program(programs.of(link.tool));
  if (!program) return std::unexpected(program.error());
  plan.program = std::move(*program);
  plan.args = {folder};
  return plan;
}

}  // namespace veltrane::common
