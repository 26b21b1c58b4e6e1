// The folder probe's readers of git and docker output. Any text: no crash, a worktree path and
// every port are ones the text holds, and each compose project comes with its members.
#include <string>

#include "agent-host/src/agent/probe_parsers.hpp"
#include "base/text.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltrane;
  using fuzz::check;
  const std::string_view text = fuzz::as_text(data, size);

  if (auto main = host::parse_main_worktree(text)) {
    check(text.find(main->path) != std::string_view::npos, "a worktree path the text does not hold");
  }
  (void)host::parse_left_right_counts(text);
  for (std::uint16_t port : host::parse_docker_ports(text)) {
    check(text.find(std::to_string(port)) != std::string_view::npos, "a port the text does not name");
  }
  // The first line's working folder (second tab field) as the one folder asked about.
  std::string folder;
  if (auto tab = text.find('\t'); tab != std::string_view::npos) {
    auto rest = text.substr(tab + 1);
    folder = std::string(rest.substr(0, rest.find_first_of("\t\n")));
  }
  for (const auto& project : host::parse_compose_projects(text, {folder})) {
    check(project.is_object() && project.contains("project") && project.contains("ports"),
          "a project without its members");
  }
  return 0;
}
