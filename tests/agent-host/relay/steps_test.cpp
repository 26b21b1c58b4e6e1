// The relay's small steps over a held chat with a recording host backend: when the fresh-context
// notice is posted, plain notices, and handing a kickoff back (which cids count as settled, what
// a refused hand-back logs).
#include "agent-host/src/relay/steps.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/src/relay/notices.hpp"
#include "tests/agent-host/relay/chat_fixture.hpp"
#include "tests/support/acp_agents.hpp"
#include "tests/support/json_parse.hpp"

namespace veltrane::host {
namespace {

using base::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Turns a JSON array text into the thread's starting rows through `test::rows_of`, so that cases
// can write their rows inline.
std::vector<Json> relay_step_rows(std::string_view text) { return test::rows_of(text); }

// The notice is posted only when all of these hold: the session is fresh, history was replayed (a
// replay count above 0), the message carries no truthy kickoff or automation mark, and no notice
// is still standing. A notice stops standing once an assistant answer follows it. With rows
// answer, notice, user it stands, so nothing is posted; with rows notice, answer, user it is
// posted again.
TEST(FreshContextNotice, PostedOnlyForAFreshSessionWithHistoryAndNoStandingNotice) {
  const std::string fresh_row = fresh_context_notice_row().dump();
  struct Case {
    const char* name;
    bool fresh;
    std::string message;
    std::uint64_t replayed;
    std::string rows;
    bool posted;
  };
  const std::string user = R"({"role":"user","content":"hi","cid":"u1"})";
  const std::string answer = R"({"role":"assistant","content":"yes"})";
  // In "falsy_marks_are_plain", `kickoff: 0` and `automation: ""` are falsy, so that message
  // counts as plain and the notice is posted.
  for (const Case& c : {
           Case{"kept_session", false, user, 3, "[" + user + "]", false},
           Case{"fresh_plain_row", true, user, 3, "[" + user + "]", true},
           Case{"empty_thread", true, user, 3, "[]", true},
           Case{"kickoff_row", true, R"({"role":"user","kickoff":true,"kickoff_push":"k1"})", 3, "[]", false},
           Case{"automation_row", true, R"({"role":"user","automation":"nightly"})", 3, "[]", false},
           Case{"falsy_marks_are_plain", true, R"({"role":"user","kickoff":0,"automation":""})", 3, "[]", true},
           Case{"no_history_replayed", true, user, 0, "[" + user + "]", false},
           Case{"notice_then_user_rows", true, user, 3, "[" + answer + "," + fresh_row + "," + user + "]", false},
           Case{"answer_after_notice", true, user, 3, "[" + fresh_row + "," + answer + "," + user + "]", true},
       }) {
    SCOPED_TRACE(c.name);
    test::RelayChatFixture chat;
    // The replay count is what the step reads as the amount of history replayed. Setting it to 0
    // here suppresses the notice.
    chat.session->replay_count.set(c.replayed);
    std::vector<Json> before = relay_step_rows(c.rows);
    chat.set_thread(before);
    chat.run(post_fresh_context_notice(chat.held, test::parse(c.message), c.fresh));
    // A posted notice is appended after the unchanged rows; it is never inserted between them.
    std::vector<Json> expected = before;
    if (c.posted) expected.push_back(fresh_context_notice_row());
    EXPECT_EQ(chat.rows(), expected);
  }
}

// The second call finds the first notice still standing, because no answer came after it. So the
// thread ends with two rows: the user row and one notice.
TEST(FreshContextNotice, TwoReopeningsInARowPostOneNotice) {
  test::RelayChatFixture chat;
  chat.session->replay_count.set(1);
  chat.set_thread(relay_step_rows(R"([{"role":"user","content":"a"}])"));
  const Json message = test::parse(R"({"role":"user","content":"a"})");
  chat.run(post_fresh_context_notice(chat.held, message, true));
  chat.run(post_fresh_context_notice(chat.held, message, true));
  const std::vector<Json> rows = chat.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].dump(), fresh_context_notice_row().dump()) << "keys in their order";
}

// Each call appends one row of role "notice" with the given text after the rows already there, in
// call order.
TEST(RelayNotice, AppendsAPlainNoticeAfterTheRows) {
  test::RelayChatFixture chat;
  chat.set_thread(relay_step_rows(R"([{"role":"user","content":"a"}])"));
  chat.run(post_relay_notice("Claude Code is signed out.", chat.held));
  chat.run(post_relay_notice("Second.", chat.held));
  const std::vector<Json> rows = chat.rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].dump(), R"({"role":"notice","content":"Claude Code is signed out."})");
  EXPECT_EQ(rows[2].dump(), R"({"role":"notice","content":"Second."})");
}

// A successful defer sends exactly one backend call carrying the push id and the reason, records
// the cid as handed back, and logs nothing.
TEST(HandBackKickoff, DefersWithTheReasonAndSettlesTheCid) {
  test::RelayChatFixture chat;
  chat.backend->answer("defer_kickoff", Json(nullptr));
  test::clear_captured_agent_log_lines();
  chat.run(hand_back_kickoff(chat.held, "c1", "kp1", "signin"));
  EXPECT_THAT(chat.backend->calls(), ElementsAre("defer_kickoff kp1 signin"));
  EXPECT_THAT(chat.book().handed_back_cids, ElementsAre("c1"));
  EXPECT_THAT(test::captured_agent_log_lines(), IsEmpty());
}

// A failed defer (503 here) is not retried. It is logged once with the error text and the code,
// and the cid is still counted as settled.
TEST(HandBackKickoff, AFailedDeferIsLoggedOnceAndTheCidStaysSettled) {
  test::RelayChatFixture chat;
  chat.backend->answer("defer_kickoff", std::unexpected(PbError{503, "backend unavailable", nullptr}));
  test::clear_captured_agent_log_lines();
  chat.run(hand_back_kickoff(chat.held, "c1", "kp1", "tool_failed"));
  EXPECT_THAT(chat.backend->calls(), ElementsAre("defer_kickoff kp1 tool_failed")) << "no retry";
  EXPECT_THAT(test::captured_agent_log_lines(),
              ElementsAre("agent host: could not hand the kickoff back: backend unavailable (503)"));
  EXPECT_THAT(chat.book().handed_back_cids, ElementsAre("c1"));
}

// For reason "computer_cap" the defer is still sent, but the cid is not recorded as handed back,
// so this host may still start the kickoff.
TEST(HandBackKickoff, AKickoffRefusedForLackOfRoomMayStillStartHere) {
  test::RelayChatFixture chat;
  chat.backend->answer("defer_kickoff", Json(nullptr));
  chat.run(hand_back_kickoff(chat.held, "c1", "kp1", "computer_cap"));
  EXPECT_THAT(chat.backend->calls(), ElementsAre("defer_kickoff kp1 computer_cap"));
  EXPECT_THAT(chat.book().handed_back_cids, IsEmpty());
}

TEST(MakeDeviceKey, IsTheDeviceMember) { EXPECT_EQ(make_device_key(), "device"); }

}  // namespace
}  // namespace veltrane::host
