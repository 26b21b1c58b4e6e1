// A long answer through the built helper against the test backend: the agent (the raw scripted
// agent, writing as fast as the pipe takes it) streams 40 MiB of answer text into a fresh chat.
// The chat stores the end of the whole answer, and the helper holds no more of it than its chat
// can store: its peak memory over the turn grows by less than what was streamed.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "tests/support/acp_agents.hpp"
#include "tests/support/agents_at_work.hpp"
#include "tests/support/process_memory.hpp"

namespace veltrane::helper::long_answer_memory {
namespace {

using namespace std::chrono_literals;
using base::Json;
using test::AgentsAtWork;

constexpr std::uint64_t kAnswerMiB = std::uint64_t{1} << 20;

Json answer_chunk_line(const std::string& text) {
  return {{"jsonrpc", "2.0"},
          {"method", "session/update"},
          {"params",
           {{"sessionId", "sess-long"},
            {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}}}};
}

// The helper runs without the sanitizer's quarantine, so that its peak shows what it keeps.
class LongAnswerMemory : public testing::Test {
 private:
  test::WithoutSanitizerQuarantine quarantine_;
};

TEST_F(LongAnswerMemory, StoresTheEndOfTheAnswerAndHoldsLittleOfIt) {
  // 2,560 chunks of 16 KiB: 40 MiB of answer, then a last sentence.
  constexpr int kChunks = 2560;
  std::string piece;
  for (int i = 0; piece.size() < 16 * 1024; ++i) piece += fmt::format("line {} of the answer. ", i);
  const Json initialized = {{"protocolVersion", 1},
                            {"agentCapabilities", {{"loadSession", true}, {"mcpCapabilities", {{"http", true}, {"sse", false}}}}},
                            {"authMethods", Json::array()}};
  const Json script = Json::array(
      {Json{{"serve", {{"initialize", initialized}, {"session/new", {{"sessionId", "sess-long"}}}}}, {"until", "session/prompt"}},
       Json{{"repeat", answer_chunk_line(piece).dump() + "\n"}, {"times", kChunks}},
       Json{{"write_line", answer_chunk_line(" THE END.")}},
       Json{{"answer_held", {{"stopReason", "end_turn"}}}}});
  AgentsAtWork at_work(test::make_raw_agent(script), true);
  ASSERT_EQ(at_work.start(), "");
  test::RunningHelper& helper = *at_work.helper;
  const std::string chat = at_work.open_chat("Long answer");
  ASSERT_FALSE(chat.empty());
  const std::uint64_t peak_before = test::peak_resident_bytes(helper.pid());
  ASSERT_EQ(at_work.write_message(chat, "Write a lot", 1).status, 200);

  const std::vector<Json> answers = at_work.settled_answers(chat, 120s);
  ASSERT_FALSE(answers.empty()) << at_work.messages(chat).dump() << "\n" << helper.output();
  const std::uint64_t peak = test::peak_resident_bytes(helper.pid());

  // The stored answer: the last characters of the whole text behind an ellipsis.
  std::string whole;
  whole.reserve(kChunks * piece.size() + 16);
  for (int i = 0; i < kChunks; ++i) whole += piece;
  whole += " THE END.";
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(base::text_at(answers[0], "content"), "\u2026" + base::clip_history_text(whole, 94999));

  // The helper never held the answer: its peak grew by less than the answer's size (what it may
  // keep of the answer is a few MiB; the rest is lines on their way through the reader).
  EXPECT_GT(peak, 0u);
  const std::uint64_t grown = peak - std::min(peak, peak_before);
  EXPECT_LT(grown, 40 * kAnswerMiB) << "peak " << peak / kAnswerMiB << " MiB, before the turn " << peak_before / kAnswerMiB << " MiB";
  std::cout << fmt::format("[ figures  ] a 40 MiB answer: helper peak RSS {:.1f} MiB (before the turn {:.1f} MiB)\n",
                           static_cast<double>(peak) / kAnswerMiB, static_cast<double>(peak_before) / kAnswerMiB);
}

}  // namespace
}  // namespace veltrane::helper::long_answer_memory
