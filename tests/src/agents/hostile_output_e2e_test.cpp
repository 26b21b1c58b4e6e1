// An adapter whose output is hostile, through the built helper against the test backend: beside a
// behaving adapter's chat, the other adapter answers the handshake and opens its session, then in
// its chat's turn writes one endless line, one JSON message longer than an adapter's line may be,
// a long line that is not JSON, a message nested 100,000 levels deep or valid lines of 60 MiB
// holding millions of tiny values. The helper keeps its memory and its log bounded and does not
// crash: a line past a limit ends that adapter (its turn ends with the failure card, one log line
// says which limit), a long line of noise is logged cut; and the behaving adapter's chat is
// answered all the while.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent-host/src/agent/acp.hpp"
#include "base/json.hpp"
#include "tests/support/acp_agents.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/process_memory.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/two_adapters.hpp"

namespace veltrane::helper::hostile_output {
namespace {

using namespace std::chrono_literals;
using base::Json;
using test::eventually;
using test::TwoAdapters;

constexpr const char* kFailure = "Veltrane AI could not answer that.";
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

Json chunk(const std::string& session, const std::string& text) {
  return {{"sessionId", session},
          {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}};
}

Json reply_turn(const std::string& session, const std::string& text) {
  return {{"updates", {chunk(session, text)}}, {"result", {{"stopReason", "end_turn"}}}};
}

// The log from `from` on, read a piece at a time: true when it holds `mark`.
bool log_holds(const std::filesystem::path& log, std::uintmax_t from, const std::string& mark) {
  std::ifstream in(log, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  std::string window;
  std::string piece(1 << 20, '\0');
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    window.append(piece.data(), static_cast<std::size_t>(in.gcount()));
    if (window.find(mark) != std::string::npos) return true;
    window.erase(0, window.size() - std::min(window.size(), mark.size()));
  }
  return false;
}

// The log's last few KiB, for a failure's message (the whole log may be huge).
std::string log_tail(const std::filesystem::path& log) {
  std::ifstream in(log, std::ios::binary | std::ios::ate);
  const std::streamoff size = in.tellg();
  const std::streamoff from = std::max<std::streamoff>(0, size - 4096);
  in.seekg(from);
  std::string tail(static_cast<std::size_t>(size - from), '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  return tail;
}

struct HostileCase {
  const char* name;
  // What the adapter writes once the chat's prompt has come (its session is "sess-odd").
  Json output;
  // Empty: the turn ends with the failure card; else the text it is answered with.
  std::string answer;
  // What the log holds about the output.
  std::string log_mark;
  // The helper's peak resident memory grows by less than this over the hostile turn.
  std::uint64_t growth_limit;
};

void PrintTo(const HostileCase& hostile, std::ostream* out) { *out << hostile.name; }

std::string too_long_line_mark() { return fmt::format("a line longer than {} bytes", host::kMaxAgentLineBytes); }
std::string too_deep_mark() { return fmt::format("a line nested deeper than {} levels", base::kMaxJsonDepth); }
std::string too_many_values_mark() {
  return fmt::format("a line holding more than {} values", host::kMaxAgentLineValues);
}

std::vector<HostileCase> hostile_cases() {
  const Json end_turn = {{"stopReason", "end_turn"}};
  const std::string update_head =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-odd","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")";
  const Json noise_answer = {{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", chunk("sess-odd", "Answered after the noise.")}};
  const std::uint64_t line_and_margin = host::kMaxAgentLineBytes + 128 * kMiB;
  // 100,000 lists inside one another, about 200 KB.
  const std::size_t levels = 100'000;
  const std::string permission_head =
      R"({"jsonrpc":"2.0","id":41,"method":"session/request_permission","params":{"sessionId":"sess-odd","toolCall":{"toolCallId":"deep","title":"Deep","kind":"edit","rawInput":)";
  const std::string permission_tail = std::string(levels, ']') +
                                      R"(},"options":[{"optionId":"allow","name":"Allow","kind":"allow_once"}]}})"
                                      "\n";
  const std::string tool_head =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-odd","update":{"sessionUpdate":"tool_call","toolCallId":"deep","title":"Deep","kind":"edit","status":"pending","rawInput":)";
  const std::string list_head =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-odd","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"},"list":[)";
  // The two cases of lines no adapter may write but that are short: what they may cost.
  const std::uint64_t short_line_margin = 64 * kMiB;
  return {
      // One line that never ends.
      {"AnEndlessLine", Json::array({Json{{"write_endless", "x"}}}), "", too_long_line_mark(), line_and_margin},
      // One well-formed message twice as long as a line may be.
      {"AJsonMessageLongerThanALineMayBe",
       Json::array({Json{{"write", update_head}}, Json{{"write_many", "a"}, {"times", 2 * host::kMaxAgentLineBytes}},
                    Json{{"write", "\"}}}}\n"}}, Json{{"answer_held", end_turn}}}),
       "", too_long_line_mark(), line_and_margin},
      // A long line of noise within the limit: logged cut, and the turn goes on.
      {"ALongLineThatIsNotJson",
       Json::array({Json{{"write_many", "z"}, {"times", 50 * kMiB}}, Json{{"write", "\n"}},
                    Json{{"write_line", noise_answer}}, Json{{"answer_held", end_turn}}}),
       "Answered after the noise.", "more bytes)", line_and_margin},
      // A permission request whose tool call nests 100,000 levels deep.
      {"ADeepPermissionRequest",
       Json::array({Json{{"write", permission_head}}, Json{{"repeat", "["}, {"times", levels}},
                    Json{{"write", permission_tail}}, Json{{"answer_held", end_turn}}}),
       "", too_deep_mark(), short_line_margin},
      // A tool call's update whose input nests 100,000 levels deep.
      {"ADeepUpdate",
       Json::array({Json{{"write", tool_head}}, Json{{"repeat", "["}, {"times", levels}},
                    Json{{"write", std::string(levels, ']') + "}}}\n"}}, Json{{"answer_held", end_turn}}}),
       "", too_deep_mark(), short_line_margin},
      // Valid lines of 60 MiB whose update holds a flat list of 30 million tiny values, one after
      // another: each would cost ten times its bytes once read.
      {"FlatListLinesOf60MiB",
       Json::array({Json{{"write", list_head}}, Json{{"write_many", "0,"}, {"times", 30 * kMiB}},
                    Json{{"write", "0]}}}\n"}}, Json{{"write", list_head}},
                    Json{{"write_many", "0,"}, {"times", 30 * kMiB}}, Json{{"write", "0]}}}\n"}},
                    Json{{"answer_held", end_turn}}}),
       "", too_many_values_mark(), line_and_margin},
  };
}

// The helpers these tests start run without the sanitizer's quarantine, so that the peak shows
// what the helper itself keeps.
class HostileOutput : public testing::TestWithParam<HostileCase> {
 private:
  test::WithoutSanitizerQuarantine quarantine_;
};

TEST_P(HostileOutput, StaysBoundedAndHoldsUpNoOtherChat) {
  const HostileCase& hostile = GetParam();
  const Json initialized = {{"protocolVersion", 1},
                            {"agentCapabilities", {{"loadSession", true}, {"mcpCapabilities", {{"http", true}, {"sse", false}}}}},
                            {"authMethods", Json::array()}};
  Json script = Json::array({Json{{"serve", {{"initialize", initialized}, {"session/new", {{"sessionId", "sess-odd"}}}}},
                                  {"until", "session/prompt"}}});
  for (const Json& step : hostile.output) script.push_back(step);
  TwoAdapters two({{"session/new", {{"result", {{"sessionId", "sess-steady"}}}}},
                   {"session/prompt", reply_turn("sess-steady", "Answered.")}},
                  test::make_raw_agent(script), true);
  ASSERT_EQ(two.at_work.start(), "");
  const pid_t helper_pid = two.at_work.helper->pid();
  const std::filesystem::path log = two.log_file();

  const std::string steady_chat = two.open_chat("Steady", "opus");
  ASSERT_TRUE(two.write(steady_chat, "Hello"));
  ASSERT_TRUE(eventually([&] { return two.replies(steady_chat, "Answered.") == 1; }, 60s)) << log_tail(log);
  const std::uint64_t peak_before = test::peak_resident_bytes(helper_pid);
  const std::uintmax_t log_before = two.log_bytes();

  const std::string odd_chat = two.open_chat("Odd", "sonnet");
  ASSERT_TRUE(two.write(odd_chat, "Hello"));
  ASSERT_TRUE(eventually(
      [&] {
        for (const std::string& line : test::raw_agent_received_lines(two.odd)) {
          if (line.find("\"session/prompt\"") != std::string::npos) return true;
        }
        return false;
      },
      60s))
      << log_tail(log);

  // The odd adapter is writing its output: the steady chat is answered meanwhile.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(two.write(steady_chat, "Again"));
  EXPECT_TRUE(eventually([&] { return two.replies(steady_chat, "Answered.") == 2; }, 60s)) << log_tail(log);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);

  // The odd chat's turn ends: with the failure card, or answered when the adapter goes on.
  const std::string ending = hostile.answer.empty() ? kFailure : hostile.answer;
  EXPECT_TRUE(eventually([&] { return two.replies(odd_chat, ending) == 1; }, 60s))
      << two.at_work.messages(odd_chat).dump() << "\n" << log_tail(log);
  if (!hostile.answer.empty()) {
    EXPECT_EQ(two.replies(odd_chat, kFailure), 0) << two.at_work.messages(odd_chat).dump();
  }

  // The log says what happened in a line of its own, not with the output in it.
  EXPECT_TRUE(eventually([&] { return log_holds(log, log_before, hostile.log_mark); }, 30s)) << log_tail(log);
  const std::uintmax_t log_added = two.log_bytes() - log_before;
  EXPECT_LT(log_added, 32 * 1024u) << log_tail(log);
  const std::uint64_t peak = test::peak_resident_bytes(helper_pid);
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak - std::min(peak, peak_before), hostile.growth_limit)
      << "peak " << peak / kMiB << " MiB, before the hostile turn " << peak_before / kMiB << " MiB";

  std::cout << fmt::format("[ figures  ] {}: helper peak RSS {:.1f} MiB (before the hostile turn {:.1f} MiB), log +{} bytes, "
                           "the other chat waited {} ms\n",
                           hostile.name, static_cast<double>(peak) / kMiB, static_cast<double>(peak_before) / kMiB,
                           log_added, waited.count());
}

INSTANTIATE_TEST_SUITE_P(HostileOutputEndToEnd, HostileOutput, testing::ValuesIn(hostile_cases()),
                         [](const testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrane::helper::hostile_output
