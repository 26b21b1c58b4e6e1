// Chats with much stored before the user's new message, through the built helper and the test
// backend: a long history (more than 32 MB of messages, in pages of some 6 MB), one whose first
// page of messages is wider than the largest answer the agent host reads at once (records of some
// 300 kB, as the host itself writes them), and one of more than a hundred thousand messages. Each
// new message is answered as in a short chat.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "base/json.hpp"
#include "tests/support/agents_at_work.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/tamper_proxy.hpp"

namespace veltrane::helper {
namespace {

using namespace std::chrono_literals;
using base::Json;
using test::AgentsAtWork;
using test::eventually;

// A turn of the fake agent: one chunk, then the end.
Json answering_agent() {
  const Json chunk = {{"sessionId", "sess-1"},
                      {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "Hello."}}}}}};
  return {{"session/new", {{"result", {{"sessionId", "sess-1"}}}}},
          {"session/prompt", {{"updates", {chunk}}, {"result", {{"stopReason", "end_turn"}}}}}};
}

// Writes `count` messages of `bytes` characters each into the chat, questions and answers in
// turn (answered by another computer, so none waits for this one), up to 200 and about 1 MB to a
// batch; the seq after the last.
int write_history(AgentsAtWork& at_work, const std::string& session_id, int count, std::size_t bytes) {
  const std::size_t per_batch = std::clamp<std::size_t>((1u << 20) / std::max<std::size_t>(bytes, 1), 1, 200);
  int seq = 1;
  while (seq <= count) {
    Json requests = Json::array();
    for (; seq <= count && requests.size() < per_batch; ++seq) {
      const bool question = seq % 2 == 1;
      requests.push_back({{"method", "POST"},
                          {"url", "/api/collections/ai_chat_messages/records"},
                          {"body",
                           {{"session", session_id},
                            {"role", question ? "user" : "assistant"},
                            {"device", question ? "web" : "old-pc"},
                            {"content", std::string(bytes, question ? 'q' : 'a')},
                            {"cid", fmt::format("old-{}", seq)},
                            {"seq", seq}}}});
    }
    const Json body = {{"requests", std::move(requests)}};
    const test::PbReply written = at_work.backend.as(at_work.user_token, "POST", "/api/batch", &body);
    if (written.status != 200) {
      ADD_FAILURE() << "the history was not written: " << written.status << " " << written.text.substr(0, 300);
      return seq;
    }
  }
  return seq;
}

// Whether the chat holds the fake agent's answer.
bool answered(AgentsAtWork& at_work, const std::string& session_id) {
  const test::PbReply listed = at_work.backend.admin(
      "GET", fmt::format("/api/collections/ai_chat_messages/records?perPage=5&sort=-seq&fields=role,content"
                         "&filter=session%3D%27{}%27",
                         session_id));
  for (const Json& row : base::json_member(listed.body, "items")) {
    if (base::text_at(row, "role") == "assistant" && base::text_at(row, "content") == "Hello.") return true;
  }
  return false;
}

void expect_answered_after_history(int count, std::size_t bytes) {
  AgentsAtWork at_work(answering_agent());
  const std::string session_id = at_work.open_chat("Much said before");
  ASSERT_FALSE(session_id.empty());
  // Written before the helper starts: written while it runs, each question would be new to it, and
  // it would claim and answer it before the other computer's answer arrives.
  const int next = write_history(at_work, session_id, count, bytes);
  ASSERT_EQ(at_work.start(), "");
  ASSERT_EQ(at_work.write_message(session_id, "Say hello", next).status, 200);
  EXPECT_TRUE(eventually([&] { return answered(at_work, session_id); }, 60s)) << at_work.helper->output();
  at_work.helper->interrupt();
  EXPECT_EQ(at_work.helper->wait().code, 130);
}

TEST(LongHistoryEndToEnd, AChatWithMoreThan32MBOfHistoryIsAnswered) {
  // 2,900 messages of 12 kB: six pages of about 6 MB, 35 MB in all.
  expect_answered_after_history(2'900, 12'000);
}

TEST(LongHistoryEndToEnd, AChatWhoseFirstPageIsWiderThanAnAnswerIsAnswered) {
  // 32 messages of 300 kB: about 10 MB on the first page.
  expect_answered_after_history(32, 300'000);
}

// More messages than a walk through a whole list reads (100,000 records), made long ago: the chat is
// taken over by reading its newest messages, not all of them, so the user's new message is answered
// after a few reads of the chat's messages (the catch-up's passes among them), as in a short chat.
TEST(LongHistoryEndToEnd, AChatOfMoreThanAHundredThousandMessagesIsAnsweredAfterAFewReads) {
  test::TamperProxy proxy;
  AgentsAtWork at_work(answering_agent(), proxy.base_url());
  proxy.set_upstream(at_work.backend.base_url());
  const std::string session_id = at_work.open_chat("Much said long ago");
  ASSERT_FALSE(session_id.empty());
  const Json history = {{"session", session_id}, {"count", 101'000}, {"created", "2025-01-01 00:00:00.000Z"}};
  const test::PbReply written = at_work.backend.admin("POST", "/api/test/setup/history", &history);
  ASSERT_EQ(written.status, 200) << written.text.substr(0, 300);
  ASSERT_EQ(at_work.start(), "");
  const std::string messages = "/api/collections/ai_chat_messages/records";
  const std::size_t read_before = proxy.count("GET", messages);
  ASSERT_EQ(at_work.write_message(session_id, "Say hello", 101'001).status, 200);
  EXPECT_TRUE(eventually([&] { return answered(at_work, session_id); }, 60s)) << at_work.helper->output();
  EXPECT_LE(proxy.count("GET", messages) - read_before, 20u);
  EXPECT_EQ(at_work.helper->output().find("did not end within"), std::string::npos) << at_work.helper->output();
  at_work.helper->interrupt();
  EXPECT_EQ(at_work.helper->wait().code, 130);
}

}  // namespace
}  // namespace veltrane::helper
