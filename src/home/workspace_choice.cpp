/*
 * Picks the paired workspace a command is about. It loads the paired list, then matches the
 * trimmed --workspace text against each folder name, the folder name its normalised address gives,
 * or the stored address. Without that text it falls back to the only paired workspace. An
 * unreadable configuration, when there is one, replaces the "not found" errors.
 */
#include "src/home/workspace_choice.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.hpp"
#include "src/home/address.hpp"

namespace veltrane::helper {

namespace {

// Joins the stored addresses in list order with ", ", e.g. two workspaces give "a, b".
std::string addresses(const std::vector<PairedWorkspace>& workspaces) {
  std::vector<std::string> list;
  for (const auto& w : workspaces) list.push_back(w.config.workspace);
  return fmt::format("{}", fmt::join(list, ", "));
}

}  // namespace

std::expected<PairedWorkspace, WorkspaceChoiceError> select_workspace(const std::filesystem::path& home,
                                                                      const std::optional<std::string>& wanted) {
  const auto paired = load_paired_workspaces(home);
  // Nothing answered: a configuration that cannot be read is the likelier reason.
  auto not_found = [&](std::string text) -> std::unexpected<WorkspaceChoiceError> {
    if (auto unreadable = unreadable_workspace_configs(home)) return std::unexpected(WorkspaceChoiceError{*unreadable, true});
    return std::unexpected(WorkspaceChoiceError{std::move(text)});
  };
  // A missing or whitespace-only text counts as no choice at all.
  const std::string_view typed = wanted ? base::trim_white_space(*wanted) : std::string_view();
  if (!typed.empty()) {
    auto normalized = normalize_workspace_address(typed);
    // Text that does not normalise as an address is used as its own key, so only exact folder
    // names or stored addresses then match.
    const std::string key = normalized ? workspace_folder_name(*normalized) : std::string(typed);
    for (const auto& w : paired) {
      const std::string name = folder_name(w.folder);
      if (name == typed || name == key || w.config.workspace == typed) return w;
    }
    if (paired.empty()) return not_found(std::string(kNotPairedYet));
    return not_found(fmt::format("This computer is not paired with {}; it is paired with {}.", typed, addresses(paired)));
  }
  // With no text and no pairing, an unreadable configuration still takes the place of the
  // not-paired sentence.
  if (paired.empty()) return not_found(std::string(kNotPairedYet));
  if (paired.size() == 1) return paired.front();
  // Several pairings and no choice: this error is never replaced by unreadable configurations, so
  // the exit code stays 2.
  return std::unexpected(
      WorkspaceChoiceError{fmt::format("This computer is paired with {}: name one with --workspace.", addresses(paired))});
}

}  // namespace veltrane::helper
