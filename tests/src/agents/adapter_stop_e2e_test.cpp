// No process of an agent adapter's tree outlives the built helper: `run` works for a workspace
// whose agent's adapter ignores SIGTERM, SIGINT, SIGHUP and the end of its input and has started a
// child of its own (as npx does) in a session of its own that ignores them too, and once a chat
// turn has started that adapter the helper is ended by Ctrl-C, by a termination request or by
// kill -9. Each time, no process of the tree may remain 10 s later. An agent that a wrapper script
// starts without `exec`, and a program that an adapter starts below itself with standard streams of
// its own, keep the stop's grace to save their state in.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "tests/support/acp_agents.hpp"
#include "tests/support/agents_at_work.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

using namespace std::chrono_literals;
using base::Json;
using test::AgentsAtWork;
using test::eventually;

// Still running: the process exists and has not ended (a zombie, which nobody may be left to reap
// once the helper is gone, has ended).
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

struct StopCase {
  const char* name;
  int signal;
  int code;  // the helper's exit code
};

const auto kStops = ::testing::Values(StopCase{"CtrlC", SIGINT, 130}, StopCase{"TerminationRequest", SIGTERM, 143},
                                      StopCase{"KillNine", SIGKILL, 128 + SIGKILL});
std::string stop_name(const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; }

// The agent of `at_work` behind an adapter script that first starts a hidden child (noting its pid)
// in a session of its own that ignores SIGTERM, SIGHUP and SIGINT, then the agent: with `exec`
// (the adapter is the agent), or as its child, as a wrapper a user writes does.
// With `program`, the script also starts that program first, below itself with standard streams of
// its own, as an adapter starts the coding tool's own program.
void write_adapter_script(AgentsAtWork& at_work, bool exec_agent, const std::filesystem::path& program = {}) {
  const std::filesystem::path launcher =
      test::write_fake_agent_launcher(at_work.fake, at_work.computer.root / "adapters", "fake-claude-acp");
  at_work.claude_acp = (at_work.computer.root / "adapters" / "claude-acp").string();
  const std::string below =
      program.empty() ? std::string()
                      : fmt::format("\"{}\" </dev/null >>\"{}\" 2>&1 &\n", program.string(),
                                    (at_work.computer.root / "program.log").string());
  test::write_text(at_work.claude_acp,
                   fmt::format("#!/bin/sh\n"
                               "setsid sh -c 'trap \"\" TERM HUP INT; echo $$ >> \"{}\"; exec sleep 120' "
                               "</dev/null >/dev/null 2>&1 &\n"
                               "{}"
                               "{}\"{}\" \"$@\"\n",
                               (at_work.computer.root / "hidden-pids").string(), below, exec_agent ? "exec " : "",
                               launcher.string()));
  std::filesystem::permissions(at_work.claude_acp, std::filesystem::perms::owner_all);
}

// The processes of the adapters' trees once a turn has started one: the agents, their parents
// (the adapter scripts, for a wrapped agent) and the hidden children.
struct AdapterTrees {
  std::vector<pid_t> agents;
  std::vector<pid_t> wrappers;
  std::vector<pid_t> hidden;

  void kill_what_is_left() const {
    for (const std::vector<pid_t>* pids : {&agents, &wrappers, &hidden}) {
      for (pid_t pid : *pids) {
        if (running(pid)) ::kill(pid, SIGKILL);
      }
    }
  }
};

// Starts the helper, has a turn answered (which starts the adapter) and lists the trees.
void answer_a_turn(AgentsAtWork& at_work, bool wrapped, AdapterTrees& trees) {
  ASSERT_EQ(at_work.start(), "");
  test::RunningHelper& helper = *at_work.helper;
  const std::string session_id = at_work.open_chat("Hello");
  ASSERT_FALSE(session_id.empty());
  ASSERT_EQ(at_work.write_message(session_id, "Say hello", 1).status, 200);
  const bool answered = eventually([&] {
    for (const Json& row : at_work.messages(session_id)) {
      if (base::text_at(row, "role") == "assistant" && base::text_at(row, "content") == "Hello.") return true;
    }
    return false;
  });
  ASSERT_TRUE(answered) << at_work.messages(session_id).dump() << "\n" << helper.output();
  // The adapters running now (`agents link` started and ended one of its own before).
  std::size_t starts = 0;
  for (const Json& entry : test::read_fake_agent_journal(at_work.fake)) {
    if (!entry.contains("start")) continue;
    ++starts;
    const pid_t pid = entry["start"].value("pid", 0);
    if (!running(pid)) continue;
    trees.agents.push_back(pid);
    if (wrapped) trees.wrappers.push_back(entry["start"].value("ppid", 0));
  }
  ASSERT_FALSE(trees.agents.empty()) << ::testing::PrintToString(test::fake_agent_received_lines(at_work.fake));
  // Every start so far (`agents link`'s one included) has its hidden child.
  ASSERT_TRUE(eventually([&] {
    trees.hidden.clear();
    std::ifstream in(at_work.computer.root / "hidden-pids");
    for (pid_t pid = 0; in >> pid;) trees.hidden.push_back(pid);
    return trees.hidden.size() >= starts;
  })) << trees.hidden.size() << " of " << starts;
  ASSERT_TRUE(running(trees.hidden.back()));
  for (pid_t pid : trees.wrappers) ASSERT_TRUE(running(pid)) << "the wrapper " << pid;
}

const Json kHelloChunk = {
    {"sessionId", "sess-1"},
    {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "Hello."}}}}}};

class AdapterLifetime : public ::testing::TestWithParam<StopCase> {};

TEST_P(AdapterLifetime, NoAdapterRemainsOnceTheHelperHasEnded) {
  const StopCase& stop = GetParam();
  AgentsAtWork at_work({{"env_journal", Json::array()},
                        {"stubborn", true},
                        {"session/new", {{"result", {{"sessionId", "sess-1"}}}}},
                        {"session/prompt", {{"updates", {kHelloChunk}}, {"result", {{"stopReason", "end_turn"}}}}}});
  write_adapter_script(at_work, true);
  AdapterTrees trees;
  ASSERT_NO_FATAL_FAILURE(answer_a_turn(at_work, false, trees));

  ASSERT_EQ(::kill(at_work.helper->pid(), stop.signal), 0);
  const test::Ran ran = at_work.helper->wait();
  EXPECT_EQ(ran.code, stop.code) << ran.out << ran.err;
  for (pid_t pid : trees.agents) EXPECT_TRUE(eventually([&] { return !running(pid); }, 10s)) << "adapter " << pid;
  for (pid_t pid : trees.hidden) EXPECT_TRUE(eventually([&] { return !running(pid); }, 10s)) << "the adapter's child " << pid;
  // Whatever this test left running goes with it.
  trees.kill_what_is_left();
}

INSTANTIATE_TEST_SUITE_P(Stops, AdapterLifetime, kStops, stop_name);

// An agent started by a wrapper script that does not `exec` it, and that saves its state for
// 0.5 s on SIGTERM: the stop's signal ends the wrapper at once, and the agent still has the stop's
// grace to save in. Killed outright, the helper leaves nothing behind all the same, and after the
// grace no process of the tree remains either way.
class WrappedAgentStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(WrappedAgentStop, TheAgentSavesWithinTheGraceAndNothingOfTheTreeRemains) {
  const StopCase& stop = GetParam();
  test::TempFolder folder;
  const std::filesystem::path saved = folder / "saved";
  AgentsAtWork at_work({{"env_journal", Json::array()},
                        {"wrapper_pid", true},
                        {"save_on_term", {{"delay_ms", 500}, {"file", saved.string()}}},
                        {"session/new", {{"result", {{"sessionId", "sess-1"}}}}},
                        {"session/prompt", {{"updates", {kHelloChunk}}, {"result", {{"stopReason", "end_turn"}}}}}});
  write_adapter_script(at_work, false);
  AdapterTrees trees;
  ASSERT_NO_FATAL_FAILURE(answer_a_turn(at_work, true, trees));

  ASSERT_EQ(::kill(at_work.helper->pid(), stop.signal), 0);
  const test::Ran ran = at_work.helper->wait();
  EXPECT_EQ(ran.code, stop.code) << ran.out << ran.err;
  // The helper ends once its adapters have, or once their grace is over.
  if (stop.signal != SIGKILL) {
    EXPECT_TRUE(std::filesystem::exists(saved)) << "the agent's save was cut short\n" << ran.out << ran.err;
  }
  for (const std::vector<pid_t>* pids : {&trees.agents, &trees.wrappers, &trees.hidden}) {
    for (pid_t pid : *pids) EXPECT_TRUE(eventually([&] { return !running(pid); }, 10s)) << pid;
  }
  if (stop.signal == SIGKILL) {
    EXPECT_FALSE(std::filesystem::exists(saved)) << "no stop reached the agent";
  }
  trees.kill_what_is_left();
}

INSTANTIATE_TEST_SUITE_P(Stops, WrappedAgentStop, kStops, stop_name);

// A program that the adapter starts below itself with standard streams of its own (not the
// adapter's output: the helper sees the adapter's end as soon as the adapter has ended), and that
// saves its state for 0.5 s on SIGTERM; the adapter itself ends at once on the stop's signal. The
// helper collects the ended adapter during its stop, and the program still has the stop's grace to
// save in. Killed outright, the helper leaves nothing behind and no stop reaches the program.
class ProgramBelowAdapterStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(ProgramBelowAdapterStop, TheProgramSavesWithinTheGraceAndNothingOfTheTreeRemains) {
  const StopCase& stop = GetParam();
  test::TempFolder folder;
  const std::filesystem::path saved = folder / "saved";
  const std::filesystem::path program_pids = folder / "program-pids";
  const std::filesystem::path program = folder / "coding-tool";
  test::write_text(program, fmt::format("#!/bin/sh\n"
                                        "trap 'trap \"\" TERM; sleep 0.5; echo saved > \"{}\"; exit 0' TERM\n"
                                        "echo $$ >> \"{}\"\n"
                                        "while :; do sleep 0.05; done\n",
                                        saved.string(), program_pids.string()));
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  AgentsAtWork at_work({{"env_journal", Json::array()},
                        {"session/new", {{"result", {{"sessionId", "sess-1"}}}}},
                        {"session/prompt", {{"updates", {kHelloChunk}}, {"result", {{"stopReason", "end_turn"}}}}}});
  write_adapter_script(at_work, true, program);
  AdapterTrees trees;
  ASSERT_NO_FATAL_FAILURE(answer_a_turn(at_work, false, trees));
  std::vector<pid_t> programs;
  ASSERT_TRUE(eventually([&] {
    programs.clear();
    std::ifstream in(program_pids);
    for (pid_t pid = 0; in >> pid;) programs.push_back(pid);
    return programs.size() >= trees.hidden.size();
  })) << programs.size() << " of " << trees.hidden.size();
  ASSERT_TRUE(running(programs.back()));
  // The program of `agents link`'s adapter was ended with it, without a save.
  ASSERT_FALSE(std::filesystem::exists(saved));

  ASSERT_EQ(::kill(at_work.helper->pid(), stop.signal), 0);
  const test::Ran ran = at_work.helper->wait();
  EXPECT_EQ(ran.code, stop.code) << ran.out << ran.err;
  if (stop.signal != SIGKILL) {
    EXPECT_TRUE(std::filesystem::exists(saved)) << "the program's save was cut short\n" << ran.out << ran.err;
  }
  for (const std::vector<pid_t>* pids : {&trees.agents, &trees.hidden, &programs}) {
    for (pid_t pid : *pids) EXPECT_TRUE(eventually([&] { return !running(pid); }, 10s)) << pid;
  }
  if (stop.signal == SIGKILL) {
    EXPECT_FALSE(std::filesystem::exists(saved)) << "no stop reached the program";
  }
  trees.kill_what_is_left();
  for (pid_t pid : programs) {
    if (running(pid)) ::kill(pid, SIGKILL);
  }
}

INSTANTIATE_TEST_SUITE_P(Stops, ProgramBelowAdapterStop, kStops, stop_name);

}  // namespace
}  // namespace veltrane::helper
