// No process of an agent adapter's tree outlives the built helper: `run` works for a workspace
// whose agent's adapter ignores SIGTERM, SIGINT, SIGHUP and the end of its input and has started a
// child of its own (as npx does) in a session of its own that ignores them too, and once a chat
// turn has started that adapter the helper is ended by Ctrl-C, by a termination request or by
// kill -9. Each time, no process of the tree may remain 10 s later.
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

class AdapterLifetime : public ::testing::TestWithParam<StopCase> {};

TEST_P(AdapterLifetime, NoAdapterRemainsOnceTheHelperHasEnded) {
  const StopCase& stop = GetParam();
  const Json chunk = {{"sessionId", "sess-1"},
                      {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "Hello."}}}}}};
  AgentsAtWork at_work({{"env_journal", Json::array()},
                        {"stubborn", true},
                        {"session/new", {{"result", {{"sessionId", "sess-1"}}}}},
                        {"session/prompt", {{"updates", {chunk}}, {"result", {{"stopReason", "end_turn"}}}}}});
  // The adapter's launcher first starts the hidden child, which notes its pid.
  const std::filesystem::path hidden_pids = at_work.computer.root / "hidden-pids";
  const std::filesystem::path launcher =
      test::write_fake_agent_launcher(at_work.fake, at_work.computer.root / "adapters", "fake-claude-acp");
  at_work.claude_acp = (at_work.computer.root / "adapters" / "claude-acp").string();
  test::write_text(at_work.claude_acp,
                   fmt::format("#!/bin/sh\n"
                               "setsid sh -c 'trap \"\" TERM HUP INT; echo $$ >> \"{}\"; exec sleep 120' "
                               "</dev/null >/dev/null 2>&1 &\n"
                               "exec \"{}\" \"$@\"\n",
                               hidden_pids.string(), launcher.string()));
  std::filesystem::permissions(at_work.claude_acp, std::filesystem::perms::owner_all);
  ASSERT_EQ(at_work.start(), "");
  test::RunningHelper& helper = *at_work.helper;

  // A turn starts the adapter.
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
  std::vector<pid_t> adapters;
  for (const Json& entry : test::read_fake_agent_journal(at_work.fake)) {
    if (entry.contains("start") && running(entry["start"].value("pid", 0))) adapters.push_back(entry["start"].value("pid", 0));
  }
  ASSERT_FALSE(adapters.empty()) << ::testing::PrintToString(test::fake_agent_received_lines(at_work.fake));
  // Every start so far (`agents link`'s one included) has its hidden child.
  std::size_t starts = 0;
  for (const Json& entry : test::read_fake_agent_journal(at_work.fake)) starts += entry.contains("start") ? 1 : 0;
  std::vector<pid_t> hidden;
  ASSERT_TRUE(eventually([&] {
    hidden.clear();
    std::ifstream in(hidden_pids);
    for (pid_t pid = 0; in >> pid;) hidden.push_back(pid);
    return hidden.size() >= starts;
  })) << hidden.size() << " of " << starts;
  ASSERT_TRUE(running(hidden.back()));

  ASSERT_EQ(::kill(helper.pid(), stop.signal), 0);
  const test::Ran ran = helper.wait();
  EXPECT_EQ(ran.code, stop.code) << ran.out << ran.err;
  for (pid_t pid : adapters) EXPECT_TRUE(eventually([&] { return !running(pid); }, 10s)) << "adapter " << pid;
  for (pid_t pid : hidden) EXPECT_TRUE(eventually([&] { return !running(pid); }, 10s)) << "the adapter's child " << pid;

  // Whatever this test left running goes with it.
  for (const std::vector<pid_t>* pids : {&adapters, &hidden}) {
    for (pid_t pid : *pids) {
      if (running(pid)) ::kill(pid, SIGKILL);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stops, AdapterLifetime,
                         ::testing::Values(StopCase{"CtrlC", SIGINT, 130}, StopCase{"TerminationRequest", SIGTERM, 143},
                                           StopCase{"KillNine", SIGKILL, 128 + SIGKILL}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrane::helper
