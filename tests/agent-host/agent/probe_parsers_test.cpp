/*
 * Tests pure parsers that turn command output into values: worktree listings, left/right counts,
 * published container ports, compose project lines, and the merging of ports and port answers.
 * Each test feeds literal text and checks the returned structure or JSON. The crlf helper rewrites
 * a fixture with CRLF line ends so parsers are shown to accept both.
 */
#include "agent-host/src/agent/probe_parsers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace veltrane::host {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Ports = std::vector<std::uint16_t>;

// A '\r' is added before each '\n', e.g. "a\nb\n" becomes "a\r\nb\r\n".
std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(ProbeParsers, MainWorktree) {
  const std::string listing =
      "worktree C:/src/app\nHEAD 0123\nbranch refs/heads/main\n\nworktree C:/src/app.worktrees/x\n"
      "branch refs/heads/other\n";
  const MainWorktree expected{"C:/src/app", "main"};
  EXPECT_EQ(parse_main_worktree(listing), expected);
  EXPECT_EQ(parse_main_worktree(crlf(listing)), expected);
  // The path is kept as written, trailing space included; a detached or bare entry gives an empty
  // branch, and a listing not starting with a worktree line gives nullopt.
  EXPECT_EQ(parse_main_worktree("worktree /a b \nHEAD 1\ndetached\n"), (MainWorktree{"/a b ", ""}));
  EXPECT_EQ(parse_main_worktree("worktree /srv/x.git\nbare\n"), (MainWorktree{"/srv/x.git", ""}));
  EXPECT_EQ(parse_main_worktree("\nworktree /a\n"), std::nullopt);
  EXPECT_EQ(parse_main_worktree("HEAD 1\nworktree /a\n"), std::nullopt);
  EXPECT_EQ(parse_main_worktree(""), std::nullopt);
}

TEST(ProbeParsers, LeftRightCounts) {
  using Pair = std::pair<std::uint64_t, std::uint64_t>;
  // Two whitespace-separated fields are read. A field that doesn't parse, is negative or overflows
  // becomes 0, a leading "+" is accepted, and a missing second field is 0.
  const std::vector<std::pair<std::string, Pair>> cases = {
      {"3\t5\n", {3, 5}},
      {"", {0, 0}},
      {"7", {7, 0}},
      {"x5 5", {0, 5}},
      {"+2 4", {2, 4}},
      {"-2 4", {0, 4}},
      {"+ 4", {0, 4}},
      {"18446744073709551615 1", {18446744073709551615ull, 1}},
      {"18446744073709551616 1", {0, 1}},
      {"\xe2\x80\x83" "2\xe2\x80\x83" "9 7", {2, 9}},  // em spaces are white space too
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_left_right_counts(text), expected) << text;
}

TEST(ProbeParsers, DockerPorts) {
  // One host port is taken per comma-separated item from the part before "->". Bracketed and ":::"
  // IPv6 forms and udp count, while ranges, unpublished ports and ports above 65535 are dropped.
  EXPECT_EQ(parse_docker_ports("0.0.0.0:8080->80/tcp, [::]:8080->80/tcp"), (Ports{8080, 8080}));
  EXPECT_EQ(parse_docker_ports(":::5432->5432/tcp"), (Ports{5432}));
  EXPECT_THAT(parse_docker_ports("0.0.0.0:8000-8001->8000-8001/tcp"), IsEmpty());
  EXPECT_THAT(parse_docker_ports("80/tcp"), IsEmpty());
  EXPECT_THAT(parse_docker_ports("0.0.0.0:70000->80/tcp"), IsEmpty());
  EXPECT_THAT(parse_docker_ports(""), IsEmpty());
  EXPECT_EQ(parse_docker_ports("9000/tcp, 127.0.0.1:+3000->3000/tcp,0.0.0.0:1->1/udp"), (Ports{3000, 1}));
}

TEST(ProbeParsers, ComposeProjects) {
  const std::vector<std::string> wanted = {"C:/src/app"};
  const std::string lines =
      "web\tC:/src/app/\t0.0.0.0:8080->80/tcp\texited\n"
      "web\tC:/src/app\t0.0.0.0:8080->80/tcp, 0.0.0.0:3000->3000/tcp\trunning\n"
      "api\tC:/src/app\t\tcreated\n"
      "other\tC:/src/APP\t0.0.0.0:1->1/tcp\trunning\n"
      "back\tC:/src/app\\\t\trunning\n"
      "\tC:/src/app\t\trunning\n"
      "no tab at all\n";
  // Lines are tab-separated project, dir, ports and state, and only dirs in `wanted` after
  // dropping a trailing "/" are kept. Case matters and a "\\" ending doesn't match, so only "api"
  // and "web" stay, sorted by name. The two web lines merge into sorted, deduplicated ports with
  // "running" kept, while an empty name or a line without tabs is skipped.
  auto projects = parse_compose_projects(crlf(lines), wanted);
  ASSERT_EQ(projects.size(), 2u);
  EXPECT_EQ(base::dump_json_compact(projects[0]), R"({"project":"api","dir":"C:/src/app","ports":[],"state":"created"})");
  EXPECT_EQ(base::dump_json_compact(projects[1]),
            R"({"project":"web","dir":"C:/src/app","ports":[3000,8080],"state":"running"})");

  // The running line first: still running.
  auto reversed = parse_compose_projects("w\t/a\t\trunning\nw\t/a\t\texited\n", {"/a/"});
  ASSERT_EQ(reversed.size(), 1u);
  EXPECT_EQ(reversed[0]["state"], "running");
  EXPECT_EQ(reversed[0]["dir"], "/a");
  EXPECT_THAT(parse_compose_projects(lines, {}), IsEmpty());
}

TEST(ProbeParsers, PortsAnswersAndParts) {
  const std::vector<base::Json> servers = {{{"port", 5173}}, {{"port", 3000}}, {{"port", -1}}, {{"port", "80"}}};
  const std::vector<base::Json> projects = {{{"ports", {3000, 8080}}}, {{"project", "x"}}};
  // Only non-negative integer ports count, so -1 and the text "80" go, and a project without
  // "ports" adds none; the result is sorted and deduplicated.
  EXPECT_EQ(collect_probe_ports(servers, projects), (Ports{3000, 5173, 8080}));
  EXPECT_THAT(collect_probe_ports({}, {}), IsEmpty());

  // A port with no answer is dropped and a later answer replaces an earlier one, so 80 ends with
  // 302.
  const auto answers = collect_port_answers({{80, 404}, {81, std::nullopt}, {82, 200}, {80, 302}});
  EXPECT_THAT(answers, ElementsAre(std::pair<const std::uint16_t, std::uint16_t>{80, 302},
                                   std::pair<const std::uint16_t, std::uint16_t>{82, 200}));

  // Empty parts are skipped and the rest keep their order.
  EXPECT_THAT(collect_nonempty_parts("/a", ""), ElementsAre("/a"));
  EXPECT_THAT(collect_nonempty_parts("", "/b"), ElementsAre("/b"));
  EXPECT_THAT(collect_nonempty_parts("", ""), IsEmpty());
}

}  // namespace
}  // namespace veltrane::host
