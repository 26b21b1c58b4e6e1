// Readers of what the folder probe's commands print (git's worktree list and left/right counts,
// docker's container listing), the ports a probe tries, and the list helper the turn code shares.
// Pure functions: they never fail, write or log; what they cannot read they skip or count as 0.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace veltrane::host {

// The main worktree as `git worktree list --porcelain` prints it first.
struct MainWorktree {
  std::string path;    // exactly as printed
  std::string branch;  // empty when detached or bare

  bool operator==(const MainWorktree&) const = default;
};

// The first record of the listing, or none when the first line is not a "worktree " line.
std::optional<MainWorktree> parse_main_worktree(std::string_view text);

// (left, right) of `git rev-list --left-right --count`; a piece that is not a plain unsigned
// decimal (one leading "+" allowed) reads as 0.
std::pair<std::uint64_t, std::uint64_t> parse_left_right_counts(std::string_view text);

// Published host ports of one docker Ports text ("0.0.0.0:8080->80/tcp, ..."), in text order,
// duplicates kept; exposed-only ports, ranges and values above 65535 are skipped.
std::vector<std::uint16_t> parse_docker_ports(std::string_view text);

// The compose projects of `docker ps` lines ("project TAB working dir TAB ports TAB state")
// whose working folder is one of `folders` (trailing "/" ignored, bytes compared): JSON objects
// {"project", "dir", "ports", "state"}, by project name.
std::vector<base::Json> parse_compose_projects(std::string_view text,
                                               const std::vector<std::string>& folders);

// The ports to try: the servers' `port` values and the projects' `ports`, ascending, unique.
std::vector<std::uint16_t> collect_probe_ports(const std::vector<base::Json>& servers,
                                               const std::vector<base::Json>& projects);

// One port's answer: its HTTP status, or none when no HTTP answer came.
struct PortAnswer {
  std::uint16_t port = 0;
  std::optional<std::uint16_t> status;

  bool operator==(const PortAnswer&) const = default;
};

// Port to status of the ports that answered; a later entry for a port wins.
std::map<std::uint16_t, std::uint16_t> collect_port_answers(const std::vector<PortAnswer>& answers);

// The texts that are not empty, in order.
std::vector<std::string> collect_nonempty_parts(std::string_view first, std::string_view second);

}  // namespace veltrane::host
