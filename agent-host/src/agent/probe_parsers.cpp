/*
 * Reads the probe commands' text output and turns reports into the port list to try and back.
 * Lines are split on '\n' with a trailing '\r' dropped. Numbers go through read_unsigned, which
 * rejects anything above a maximum the caller gives. Port lists are ordered and deduplicated by
 * sort_unique. parse_compose_projects runs parse_docker_ports on each docker line and merges lines
 * of one project; collect_probe_ports builds the list that probe_local_ports takes, and
 * collect_port_answers maps its answers back to statuses.
 */
#include "agent-host/src/agent/probe_parsers.hpp"

#include <algorithm>
#include <limits>

#include "base/text.hpp"

namespace veltrane::host {

namespace {

// A last line without '\n' is kept only when non-empty: "a\n\n" gives "a" and "", "a" gives "a",
// and "" gives nothing. A '\r' is only dropped from lines that end in '\n'.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // When no '\n' follows, a count of npos takes the rest of the text.
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (end != std::string_view::npos || !line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Digits with at most one leading "+", not above `max`.
std::optional<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t max) {
  // After the "+" is dropped, an empty rest fails, so "+" alone reads as none.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // value*10 + digit <= max holds exactly when value <= (max - digit) / 10. E.g. with max 65535
    // and value 6553: digit 5 passes (65530 / 10 = 6553), digit 6 fails (65529 / 10 = 6552).
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string_view strip_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

void sort_unique(std::vector<std::uint16_t>& ports) {
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
}

// Takes unsigned or non-negative integer JSON numbers up to 65535; negatives, fractions, strings
// and larger values are skipped.
void take_port(const base::Json& value, std::vector<std::uint16_t>& ports) {
  if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    const std::uint64_t port = value.get<std::uint64_t>();
    if (port <= std::numeric_limits<std::uint16_t>::max()) ports.push_back(static_cast<std::uint16_t>(port));
  }
}

}  // namespace

std::optional<MainWorktree> parse_main_worktree(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  // 9 is the length of "worktree ".
  if (lines.empty() || !lines.front().starts_with("worktree ")) return std::nullopt;
  MainWorktree main{std::string(lines.front().substr(9)), {}};
  // Only the first record is read; it ends at the first empty line.
  for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
    // 18 is the length of "branch refs/heads/"; detached or bare records have no such line, so
    // branch stays empty.
    if (lines[i].starts_with("branch refs/heads/")) main.branch = std::string(lines[i].substr(18));
  }
  return main;
}

std::pair<std::uint64_t, std::uint64_t> parse_left_right_counts(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    // Splits on Unicode white space while keeping each piece's original bytes, e.g. "3\t5\n" gives
    // 3 and 5; missing pieces read as 0.
    const char32_t cp = *base::next_code_point(text, pos);
    if (base::is_white_space(cp)) {
      if (!current.empty()) pieces.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(at, pos - at));
    }
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  auto read = [&](std::size_t i) -> std::uint64_t {
    if (i >= pieces.size()) return 0;
    return read_unsigned(pieces[i], std::numeric_limits<std::uint64_t>::max()).value_or(0);
  };
  return {read(0), read(1)};
}

std::vector<std::uint16_t> parse_docker_ports(std::string_view text) {
  std::vector<std::uint16_t> ports;
  std::size_t start = 0;
  // Using <= with the break below lets an empty text or a trailing comma yield an empty last
  // piece, which has no "->" and is skipped.
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (const std::size_t arrow = piece.find("->"); arrow != std::string_view::npos) {
      std::string_view host = piece.substr(0, arrow);
      if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        host = host.substr(colon + 1);
      }
      if (auto port = read_unsigned(base::trim_white_space(host), std::numeric_limits<std::uint16_t>::max())) {
        ports.push_back(static_cast<std::uint16_t>(*port));
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return ports;
}

std::vector<base::Json> parse_compose_projects(std::string_view text, const std::vector<std::string>& folders) {
  struct Project {
    std::string dir;
    std::vector<std::uint16_t> ports;
    std::string state;
  };
  std::map<std::string, Project> projects;  // byte order of the names
  for (std::string_view line : split_lines(text)) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    // Fields are split on every tab; a line needs at least a name and a directory.
    for (std::size_t tab = line.find('\t'); tab != std::string_view::npos; tab = line.find('\t', start)) {
      fields.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    fields.push_back(line.substr(start));
    if (fields.size() < 2) continue;
    const std::string_view name = base::trim_white_space(fields[0]);
    // With no folders nothing can match, so every line is skipped.
    if (folders.empty() || name.empty()) continue;
    const std::string_view dir = strip_trailing_slashes(base::trim_white_space(fields[1]));
    if (std::none_of(folders.begin(), folders.end(),
                     [&](const std::string& folder) { return strip_trailing_slashes(folder) == dir; })) {
      continue;
    }
    const std::string_view ports_text = fields.size() > 2 ? fields[2] : std::string_view();
    const std::string_view state = fields.size() > 3 ? base::trim_white_space(fields[3]) : std::string_view();

    // The first line of a project fixes its dir; later lines only add ports and may change the
    // state.
    auto [it, added] = projects.try_emplace(std::string(name), Project{std::string(dir), {}, {}});
    Project& project = it->second;
    std::vector<std::uint16_t> ports = parse_docker_ports(ports_text);
    sort_unique(ports);
    project.ports.insert(project.ports.end(), ports.begin(), ports.end());
    // The first line's state is kept unless a later line says "running": "exited" then "running"
    // gives "running", while "running" then "exited" stays "running". An empty first state is
    // replaced by the next line's state.
    if (project.state.empty()) {
      project.state = std::string(state);
    } else if (state == "running") {
      project.state = "running";
    }
  }
  std::vector<base::Json> out;
  for (auto& [name, project] : projects) {
    // Ports merged from several containers of one project are sorted and deduplicated again.
    sort_unique(project.ports);
    base::Json json = base::Json::object();
    json["project"] = name;
    json["dir"] = project.dir;
    json["ports"] = project.ports;
    json["state"] = project.state;
    out.push_back(std::move(json));
  }
  return out;
}

std::vector<std::uint16_t> collect_probe_ports(const std::vector<base::Json>& servers,
                                               const std::vector<base::Json>& projects) {
  std::vector<std::uint16_t> ports;
  for (const base::Json& server : servers) {
    if (server.is_object() && server.contains("port")) take_port(server["port"], ports);
  }
  for (const base::Json& project : projects) {
    if (!project.is_object() || !project.contains("ports") || !project["ports"].is_array()) continue;
    for (const base::Json& port : project["ports"]) take_port(port, ports);
  }
  sort_unique(ports);
  return ports;
}

// operator[] assignment overwrites, so a later answer for the same port wins.
std::map<std::uint16_t, std::uint16_t> collect_port_answers(const std::vector<PortAnswer>& answers) {
  std::map<std::uint16_t, std::uint16_t> map;
  for (const PortAnswer& answer : answers) {
    if (answer.status) map[answer.port] = *answer.status;
  }
  return map;
}

std::vector<std::string> collect_nonempty_parts(std::string_view first, std::string_view second) {
  std::vector<std::string> parts;
  if (!first.empty()) parts.emplace_back(first);
  if (!second.empty()) parts.emplace_back(second);
  return parts;
}

}  // namespace veltrane::host
