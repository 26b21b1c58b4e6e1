// Two adapters side by side through the built helper against the test backend: one chat runs on
// Claude Code with the model "opus", another with "sonnet", so the helper starts two adapter
// processes. One adapter behaves; the other misbehaves (names its session like the first, never
// answers `initialize` or a `session/load`, floods the helper with permission requests), and the
// behaving adapter's chat must be answered all the same, with its own answers only.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "tests/support/acp_agents.hpp"
#include "tests/support/agents_at_work.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/two_adapters.hpp"

namespace veltrane::helper {
namespace {

using namespace std::chrono_literals;
using base::Json;
using test::eventually;
using test::TwoAdapters;

Json chunk(const std::string& session, const std::string& text) {
  return {{"sessionId", session},
          {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}};
}

// A turn that answers `text` in the session `session`.
Json reply_turn(const std::string& session, const std::string& text) {
  return {{"updates", {chunk(session, text)}}, {"result", {{"stopReason", "end_turn"}}}};
}

// Both adapters call their session "sess-1": each chat still gets its own adapter's answers.
TEST(TwoAdaptersEndToEnd, AnAdapterNamingItsSessionLikeAnothersStaysInItsOwnChat) {
  TwoAdapters two({{"session/new", {{"result", {{"sessionId", "sess-1"}}}}},
                   {"session/prompt", reply_turn("sess-1", "From the steady adapter.")}},
                  {{"session/new", {{"result", {{"sessionId", "sess-1"}}}}},
                   {"session/prompt", reply_turn("sess-1", "From the odd adapter.")}});
  ASSERT_EQ(two.at_work.start(), "");
  const std::string steady_chat = two.open_chat("Steady", "opus");
  ASSERT_TRUE(two.write(steady_chat, "Hello"));
  ASSERT_TRUE(eventually([&] { return two.replies(steady_chat, "From the steady adapter.") == 1; }, 60s))
      << two.dump(steady_chat);

  const std::string odd_chat = two.open_chat("Odd", "sonnet");
  ASSERT_TRUE(two.write(odd_chat, "Hello"));
  EXPECT_TRUE(eventually([&] { return two.replies(odd_chat, "From the odd adapter.") == 1; }, 60s))
      << two.dump(odd_chat);

  // The first chat's next turn still goes to its own adapter and lands in its own chat.
  ASSERT_TRUE(two.write(steady_chat, "Again"));
  EXPECT_TRUE(eventually([&] { return two.replies(steady_chat, "From the steady adapter.") == 2; }, 60s))
      << two.dump(steady_chat);
  EXPECT_EQ(two.replies(steady_chat, "From the odd adapter."), 0) << two.dump(steady_chat);
  EXPECT_EQ(two.replies(odd_chat, "From the steady adapter."), 0) << two.dump(odd_chat);
  EXPECT_EQ(TwoAdapters::count(TwoAdapters::methods(two.at_work.fake), "session/prompt"), 2);
  EXPECT_EQ(TwoAdapters::count(TwoAdapters::methods(two.odd), "session/prompt"), 1);
}

// The odd adapter is alive but never answers `initialize`: while its start hangs, the steady
// adapter's chat is answered.
TEST(TwoAdaptersEndToEnd, AnAdapterSilentAtInitializeHoldsUpNoOtherChat) {
  TwoAdapters two({{"session/prompt", reply_turn("sess-steady", "Answered.")},
                   {"session/new", {{"result", {{"sessionId", "sess-steady"}}}}}},
                  {{"initialize", {{"never", true}}}, {"stderr_every_ms", 1000}});
  ASSERT_EQ(two.at_work.start(), "");
  const std::string steady_chat = two.open_chat("Steady", "opus");
  ASSERT_TRUE(two.write(steady_chat, "Hello"));
  ASSERT_TRUE(eventually([&] { return two.replies(steady_chat, "Answered.") == 1; }, 60s)) << two.dump(steady_chat);

  const std::string odd_chat = two.open_chat("Odd", "sonnet");
  ASSERT_TRUE(two.write(odd_chat, "Hello"));
  ASSERT_TRUE(eventually([&] { return TwoAdapters::count(TwoAdapters::methods(two.odd), "initialize") == 1; }, 60s))
      << two.dump(odd_chat);

  ASSERT_TRUE(two.write(steady_chat, "Again"));
  EXPECT_TRUE(eventually([&] { return two.replies(steady_chat, "Answered.") == 2; }, 60s)) << two.dump(steady_chat);
  // Answered while the other start still waits: its chat has heard nothing yet.
  EXPECT_EQ(two.helper_rows(odd_chat), 0) << two.dump(odd_chat);
  EXPECT_EQ(TwoAdapters::methods(two.odd), (std::vector<std::string>{"initialize"}));
}

// Five chats on the odd adapter: after the fifth turn the first chat's session is parked (four
// idle sessions stay live). That chat's next message reopens it with `session/load`, which the
// odd adapter never answers. Meanwhile the steady adapter's chat is answered: the reopen still
// waits (its fallback `session/new` comes only after the load's time-out), and the helper holds up
// no other adapter for it.
TEST(TwoAdaptersEndToEnd, AnAdapterSilentAtASessionLoadHoldsUpNoOtherChat) {
  const Json odd_turn = {
      {"paced", {{"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "Odd answer."}}}}},
                 {"count", 1}}},
      {"result", {{"stopReason", "end_turn"}}}};
  TwoAdapters two({{"session/prompt", reply_turn("sess-steady", "Answered.")},
                   {"session/new", {{"result", {{"sessionId", "sess-steady"}}}}}},
                  {{"session/prompt", odd_turn}, {"session/load", {{"never", true}}}});
  ASSERT_EQ(two.at_work.start(), "");
  std::vector<std::string> odd_chats;
  for (int i = 1; i <= 5; ++i) {
    odd_chats.push_back(two.open_chat(fmt::format("Odd {}", i), "sonnet"));
    ASSERT_TRUE(two.write(odd_chats.back(), "Hello"));
    ASSERT_TRUE(eventually([&] { return two.replies(odd_chats.back(), "Odd answer.") == 1; }, 60s))
        << two.dump(odd_chats.back());
  }
  const std::string steady_chat = two.open_chat("Steady", "opus");
  ASSERT_TRUE(two.write(steady_chat, "Hello"));
  ASSERT_TRUE(eventually([&] { return two.replies(steady_chat, "Answered.") == 1; }, 60s)) << two.dump(steady_chat);

  ASSERT_TRUE(two.write(odd_chats.front(), "Again"));
  ASSERT_TRUE(eventually([&] { return TwoAdapters::count(TwoAdapters::methods(two.odd), "session/load") == 1; }, 60s))
      << two.dump(odd_chats.front());
  const int opened = TwoAdapters::count(TwoAdapters::methods(two.odd), "session/new");

  ASSERT_TRUE(two.write(steady_chat, "Again"));
  EXPECT_TRUE(eventually([&] { return two.replies(steady_chat, "Answered.") == 2; }, 60s)) << two.dump(steady_chat);
  // Answered while the load still waits: no `session/new` has followed it yet.
  EXPECT_EQ(TwoAdapters::count(TwoAdapters::methods(two.odd), "session/new"), opened) << two.dump(odd_chats.front());
}

// The odd adapter answers a prompt with thousands of permission requests at once, while the
// steady adapter's turn is under way: the steady adapter's answer reaches its chat before the
// helper has got through them. (The cards count against the host's window of record creations,
// which is shared fairly: the steady answer's one record waits a window period at most.)
TEST(TwoAdaptersEndToEnd, AFloodingAdapterHoldsUpNoOtherChat) {
  constexpr int kRequests = 3000;
  Json requests = Json::array();
  for (int i = 0; i < kRequests; ++i) {
    requests.push_back(
        {{"method", "session/request_permission"},
         {"await", false},
         {"params",
          {{"sessionId", "sess-odd"},
           {"toolCall", {{"toolCallId", fmt::format("t{}", i)}, {"title", fmt::format("Edit {}.txt", i)}, {"kind", "edit"}}},
           {"options", Json::array({Json{{"optionId", "yes"}, {"name", "Allow"}, {"kind", "allow_once"}},
                                    Json{{"optionId", "no"}, {"name", "Reject"}, {"kind", "reject_once"}}})}}}});
  }
  test::TempFolder gates;
  const std::filesystem::path go = gates / "go";
  Json steady_turn = reply_turn("sess-steady", "Answered.");
  steady_turn["until_file"] = go.string();
  TwoAdapters two({{"session/prompt", steady_turn}, {"session/new", {{"result", {{"sessionId", "sess-steady"}}}}}},
                  {{"session/new", {{"result", {{"sessionId", "sess-odd"}}}}},
                   {"session/prompt", {{"requests", requests}, {"never", true}}}});
  ASSERT_EQ(two.at_work.start(), "");
  const std::string steady_chat = two.open_chat("Steady", "opus");
  ASSERT_TRUE(two.write(steady_chat, "Hello"));
  // The steady turn has begun: its adapter has the prompt and waits for the gate. (Not its
  // message: the start of a turn does not store the chat by itself, so when that row appears
  // depends on what else woke the chat's store.)
  ASSERT_TRUE(eventually([&] { return TwoAdapters::count(TwoAdapters::methods(two.at_work.fake), "session/prompt") == 1; },
                         60s))
      << two.dump(steady_chat);

  const std::string odd_chat = two.open_chat("Odd", "sonnet");
  ASSERT_TRUE(two.write(odd_chat, "Hello"));
  ASSERT_TRUE(eventually([&] { return two.approvals(odd_chat) > 0; }, 60s)) << two.dump(odd_chat);

  test::write_text(go, "go");
  int odd_cards = -1;  // the odd chat's approval cards once the steady chat's answer is there
  EXPECT_TRUE(eventually(
      [&] {
        if (two.replies(steady_chat, "Answered.") < 1) return false;
        odd_cards = two.approvals(odd_chat);
        return true;
      },
      60s))
      << two.approvals(odd_chat) << " cards\n" << two.dump(steady_chat);
  // Answered before the helper got through the flood, not after it.
  EXPECT_GE(odd_cards, 1);
  EXPECT_LT(odd_cards, kRequests);
}

}  // namespace
}  // namespace veltrane::helper
