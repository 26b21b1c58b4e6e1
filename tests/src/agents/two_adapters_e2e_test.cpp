// Two adapters side by side through the built helper against the test backend: one chat runs on
// Claude Code with the model "opus", another with "sonnet", so the helper starts two adapter
// processes. One adapter behaves; the other misbehaves (names its session like the first, never
// answers `initialize`, floods the helper with permission requests), and the behaving adapter's
// chat must be answered all the same, with its own answers only.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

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
using test::eventually;

Json chunk(const std::string& session, const std::string& text) {
  return {{"sessionId", session},
          {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}};
}

// A turn that answers `text` in the session `session`.
Json reply_turn(const std::string& session, const std::string& text) {
  return {{"updates", {chunk(session, text)}}, {"result", {{"stopReason", "end_turn"}}}};
}

// The helper with one adapter program for Claude Code that runs `odd` for the model "sonnet" and
// `steady` for any other (the sign-in check of the link included): each chat's model picks its
// adapter process.
class TwoAdapters {
 public:
  TwoAdapters(Json steady_scenario, Json odd_scenario)
      : at_work(std::move(steady_scenario)), odd(test::make_fake_agent(std::move(odd_scenario))) {
    const std::filesystem::path folder = at_work.computer.root / "adapters";
    const auto steady_launcher = test::write_fake_agent_launcher(at_work.fake, folder, "steady-acp");
    const auto odd_launcher = test::write_fake_agent_launcher(odd, folder, "odd-acp");
    const std::filesystem::path program = folder / "claude-acp";
    test::write_text(program, fmt::format("#!/bin/sh\ncase \"$ANTHROPIC_MODEL\" in\n  *sonnet*) exec '{}' \"$@\" ;;\n"
                                          "esac\nexec '{}' \"$@\"\n",
                                          odd_launcher.string(), steady_launcher.string()));
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    at_work.claude_acp = program.string();
  }
  ~TwoAdapters() {
    if (at_work.helper) {
      at_work.helper->interrupt();
      at_work.helper->wait();
    }
  }

  // A chat with the user's agent on `model`; its record id.
  std::string open_chat(const std::string& title, const std::string& model) {
    const Json fields = {{"user", at_work.user},
                         {"title", title},
                         {"backend", {{"kind", "acp"}, {"agent", at_work.agent}, {"model", model}}},
                         {"last_active", base::format_now()}};
    return at_work.backend.as(at_work.user_token, "POST", "/api/collections/ai_chat_sessions/records", &fields)
        .body.value("id", "");
  }
  // A user message written after everything the chat holds (its seq the next one).
  bool write(const std::string& chat, const std::string& text) {
    std::int64_t seq = 0;
    for (const Json& row : at_work.messages(chat)) seq = std::max(seq, row.value("seq", std::int64_t{0}));
    return at_work.write_message(chat, text, static_cast<int>(seq + 1)).status == 200;
  }
  // How many assistant messages of the chat hold `text`.
  int replies(const std::string& chat, const std::string& text) {
    int found = 0;
    for (const Json& row : at_work.messages(chat)) {
      if (base::text_at(row, "role") == "assistant" && base::text_at(row, "content").find(text) != std::string::npos) {
        ++found;
      }
    }
    return found;
  }
  // How many approval cards the chat holds.
  int approvals(const std::string& chat) {
    const test::PbReply listed = at_work.backend.admin(
        "GET", fmt::format("/api/collections/ai_chat_messages/records?perPage=1&filter=session%3D%27{}%27%26%26kind%3D%27approval%27",
                           chat));
    return base::json_member(listed.body, "totalItems").is_number() ? listed.body["totalItems"].get<int>() : -1;
  }
  // The rows of the chat written by the helper (anything but the user's own messages).
  int helper_rows(const std::string& chat) {
    int found = 0;
    for (const Json& row : at_work.messages(chat)) found += base::text_at(row, "role") != "user" ? 1 : 0;
    return found;
  }
  // The methods the agent received, in order.
  static std::vector<std::string> methods(const test::ScriptedAgent& agent) {
    std::vector<std::string> found;
    for (const std::string& line : test::fake_agent_received_lines(agent)) {
      const auto parsed = base::parse_json(line);
      if (parsed) found.emplace_back(base::text_at(*parsed, "method"));
    }
    return found;
  }
  static int count(const std::vector<std::string>& list, std::string_view method) {
    return static_cast<int>(std::ranges::count(list, method));
  }
  std::string dump(const std::string& chat) { return at_work.messages(chat).dump() + "\n" + at_work.helper->output(); }

  test::AgentsAtWork at_work;
  test::ScriptedAgent odd;
};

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

// The odd adapter answers a prompt with thousands of permission requests at once, while the
// steady adapter's turn is under way: the steady adapter's answer reaches its chat before the
// helper has got through them. (Its message was created when its turn began: the cards count
// against the host's window of record creations, a message's text does not.)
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
  // The steady turn has begun: its message is there, the adapter waits for the gate.
  ASSERT_TRUE(eventually([&] { return two.helper_rows(steady_chat) > 0; }, 60s)) << two.dump(steady_chat);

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
