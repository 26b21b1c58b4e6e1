// One chat's agent floods its turn with permission questions while the user writes in a second
// chat, through the built helper and the test backend: the second chat is still answered, the
// flooding chat shows no more question cards than it can hold open, and the agent hears a refusal
// or a cancellation for every question it asked.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include <fmt/format.h>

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

constexpr int kFlood = 3000;

TEST(AgentsEndToEnd, OneChatsFloodOfQuestionsLeavesAnotherChatAnswered) {
  // No sessionId: the flood asks in the session of the prompt that sent it.
  const Json permission = {
      {"method", "session/request_permission"},
      {"params",
       {{"toolCall", {{"toolCallId", "t1"}, {"title", "Edit a.txt"}, {"kind", "edit"}}},
        {"options", Json::array({Json{{"optionId", "yes"}, {"name", "Allow"}, {"kind", "allow_once"}},
                                 Json{{"optionId", "no"}, {"name", "Reject"}, {"kind", "reject_once"}}})}}}};
  const Json flood = {{"flood", {{"request", permission}, {"count", kFlood}}},
                      {"steps", Json::array({Json{{"delay_ms", 3000}}})},
                      {"result", {{"stopReason", "end_turn"}}}};
  // One chunk of the prompt's own session, then the end of the turn.
  const Json greeting = {
      {"paced", {{"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "Hi there."}}}}},
                 {"count", 1},
                 {"per_second", 1000}}},
      {"result", {{"stopReason", "end_turn"}}}};
  const Json by_text = {{"by_text", Json::array({Json{{"contains", "Flood"}, {"reply", flood}}})}, {"otherwise", greeting}};
  AgentsAtWork at_work(Json{{"session/prompt", by_text}});
  ASSERT_EQ(at_work.start(), "");

  const auto approvals = [&](const std::string& chat) {
    Json found = Json::array();
    for (const Json& row : at_work.messages(chat)) {
      if (base::text_at(row, "kind") == "approval") found.push_back(row);
    }
    return found;
  };
  const auto flood_answers = [&] {
    std::size_t count = 0;
    for (const Json& answer : test::answers_received(at_work.fake)) count += answer["answered"] == "session/request_permission";
    return count;
  };

  const std::string flood_chat = at_work.open_chat("Questions");
  ASSERT_EQ(at_work.write_message(flood_chat, "Flood the chat", 1).status, 200);
  // The flood has reached the chat.
  ASSERT_TRUE(eventually([&] { return !approvals(flood_chat).empty(); }, 60s))
      << at_work.messages(flood_chat).dump() << at_work.helper->output();

  const std::string other_chat = at_work.open_chat("Greeting");
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(at_work.write_message(other_chat, "Say hi", 1).status, 200);
  const bool greeted = eventually(
      [&] {
        for (const Json& row : at_work.messages(other_chat)) {
          if (base::text_at(row, "role") == "assistant" && base::text_at(row, "content") == "Hi there.") return true;
        }
        return false;
      },
      60s);
  const auto waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  ASSERT_TRUE(greeted) << "the other chat had no answer after " << waited << " s; cards of the flooding chat: "
                       << approvals(flood_chat).size() << "\n" << at_work.helper->output();
  RecordProperty("other_chat_answered_after_s", fmt::format("{:.1f}", waited));

  // Every question was refused at once or, once the turn ended, cancelled.
  ASSERT_TRUE(eventually([&] { return flood_answers() == static_cast<std::size_t>(kFlood); }, 60s))
      << flood_answers() << " of " << kFlood << " questions answered";
  std::map<std::string, int> outcomes;
  for (const Json& answer : test::answers_received(at_work.fake)) {
    if (answer["answered"] != "session/request_permission") continue;
    if (answer.contains("error")) {
      ++outcomes["refused " + answer["error"]["code"].dump()];
    } else {
      ++outcomes[std::string(base::text_at(base::json_member(base::json_member(answer, "result"), "outcome"), "outcome"))];
    }
  }
  EXPECT_EQ(outcomes, (std::map<std::string, int>{{"cancelled", 16}, {"refused -32000", kFlood - 16}}));

  // The chat holds the sixteen it showed, expired with their turn.
  ASSERT_TRUE(eventually(
      [&] {
        const Json cards = approvals(flood_chat);
        if (cards.size() != 16) return false;
        for (const Json& card : cards) {
          if (base::text_at(base::json_member(card, "extra"), "decided") != "expired") return false;
        }
        return true;
      },
      60s))
      << approvals(flood_chat).dump();
  RecordProperty("flooding_chat_cards_written", static_cast<int>(approvals(flood_chat).size()));

  at_work.helper->interrupt();
  EXPECT_EQ(at_work.helper->wait().code, 130);
}

}  // namespace
}  // namespace veltrane::helper
