// No agent adapter outlives the built helper: `run` works for a workspace whose agent's adapter
// ignores SIGTERM, SIGINT, SIGHUP and the end of its input, and once a chat turn has started that
// adapter the helper is ended by Ctrl-C, by a termination request or by kill -9. Each time, no
// adapter process may remain.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "tests/support/acp_agents.hpp"
#include "tests/support/agents_at_work.hpp"
#include "tests/support/eventually.hpp"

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

  ASSERT_EQ(::kill(helper.pid(), stop.signal), 0);
  const test::Ran ran = helper.wait();
  EXPECT_EQ(ran.code, stop.code) << ran.out << ran.err;
  for (pid_t pid : adapters) EXPECT_TRUE(eventually([&] { return !running(pid); }, 15s)) << "adapter " << pid;

  // Whatever this test left running goes with it.
  for (pid_t pid : adapters) {
    if (running(pid)) ::kill(pid, SIGKILL);
  }
}

INSTANTIATE_TEST_SUITE_P(Stops, AdapterLifetime,
                         ::testing::Values(StopCase{"CtrlC", SIGINT, 130}, StopCase{"TerminationRequest", SIGTERM, 143},
                                           StopCase{"KillNine", SIGKILL, 128 + SIGKILL}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrane::helper
