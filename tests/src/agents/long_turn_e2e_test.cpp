// A long, fast streamed answer through the built helper: the agent (the raw scripted agent, which
// writes as fast as the pipe takes it) floods a fresh chat with message chunks, far more than the
// host's update pump has handed on by the time the prompt is answered, and ends with a closing
// sentence. The turn keeps its text: the chat's answer is the end of the whole text (bounded as
// every stored message is), never the failure sentence.
//
// The pump is never more than the adapter's lane behind when the answer comes: the adapter's
// reader stops reading while its lane is full. A flood half again as large as the lane leaves the
// pump as far behind as any flood can; a larger one adds time to the test and nothing to what it
// shows. Whether that is more than the turn's drain bound depends on the machine's speed; the turn
// driver's table of slow pumps shows the drain's wait for a pump still handing on updates anywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent-host/src/agent/runtime.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "tests/support/acp_agents.hpp"
#include "tests/support/agents_at_work.hpp"

namespace veltrane::helper {
namespace {

using namespace std::chrono_literals;
using base::Json;
using test::AgentsAtWork;

constexpr const char* kFailure = "Veltrane AI could not answer that.";

Json chunk(const std::string& text) {
  return {{"jsonrpc", "2.0"},
          {"method", "session/update"},
          {"params",
           {{"sessionId", "sess-1"},
            {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}}}};
}

TEST(LongStreamedTurn, AFloodOfChunksKeepsTheTurnsTextUpToItsLastWord) {
  // Chunks of 14 characters in one burst, half again as many as the lane holds (about 36,000:
  // 500,000 characters, far beyond what one stored message keeps).
  const std::string line = chunk("streamed text ").dump() + "\n";
  const std::size_t chunks = host::LaneRooms{}.lane_bytes / line.size() * 3 / 2;
  const Json initialized = {{"protocolVersion", 1}, {"agentCapabilities", {{"loadSession", true}, {"mcpCapabilities", {{"http", true}, {"sse", false}}}}}, {"authMethods", Json::array()}};
  const Json script = Json::array(
      {Json{{"serve", {{"initialize", initialized}, {"session/new", {{"sessionId", "sess-1"}}}}}, {"until", "session/prompt"}},
       Json{{"repeat", line}, {"times", chunks}},
       Json{{"write_line", chunk("THE END.")}},
       Json{{"answer_held", {{"stopReason", "end_turn"}}}}});
  AgentsAtWork at_work(test::make_raw_agent(script), true);
  // Generous limits: four such floods at once on two cores under the sanitizers take minutes.
  ASSERT_EQ(at_work.start(std::chrono::seconds(280)), "");
  test::RunningHelper& helper = *at_work.helper;

  const std::string session_id = at_work.open_chat("Long answer");
  ASSERT_FALSE(session_id.empty());
  ASSERT_EQ(at_work.write_message(session_id, "Write a lot", 1).status, 200);

  // The turn has ended once its answer is stored settled (no longer streaming).
  const std::vector<Json> answers = at_work.settled_answers(session_id, 240s);
  ASSERT_FALSE(answers.empty()) << at_work.messages(session_id).dump() << "\n" << helper.output();

  ASSERT_EQ(answers.size(), 1u) << Json(answers).dump();
  const std::string content(base::text_at(answers[0], "content"));
  EXPECT_NE(content, kFailure);
  // The stored answer is the end of the whole text behind an ellipsis.
  EXPECT_EQ(base::utf16_length(content), 95'000u) << content.substr(0, 200);
  EXPECT_TRUE(content.starts_with("\u2026")) << content.substr(0, 200);
  EXPECT_TRUE(content.ends_with("streamed text streamed text THE END."))
      << content.substr(content.size() - std::min<std::size_t>(content.size(), 200));
}

}  // namespace
}  // namespace veltrane::helper
