// Tool items of a turn's messages and session updates applied to a thread's turn, on a turn
// fixture without an agent.
#include "agent-host/src/turn/turn_tools.hpp"

#include <gtest/gtest.h>

#include "agent-host/src/session/thread_session.hpp"
#include "agent-host/src/turn/agent_messages.hpp"
#include "tests/agent-host/turn/turn_testing.hpp"

namespace veltrane::test {
namespace {

Json with_tools(std::string cid, Json tools) {
  return {{"role", "assistant"}, {"cid", std::move(cid)}, {"content", "x"}, {"acp_tools", std::move(tools)}};
}

Json tool(std::string id, std::string status) { return {{"id", std::move(id)}, {"status", std::move(status)}}; }

TEST(TurnTools, FindsTheMessageHoldingAToolCall) {
  const std::vector<Json> messages = {with_tools("a", Json::array({tool("t1", "pending")})),
                                      with_tools("b", Json::array({tool("t1", "pending"), tool("t2", "pending")})),
                                      with_tools("c", Json::array({tool("t3", "pending")})),
                                      Json{{"role", "notice"}}};
  struct Case {
    std::string current, id;
    std::optional<std::string> owner;
  };
  const Case cases[] = {
      {"c", "t3", std::nullopt},  // the current message holds it
      {"c", "t1", "b"},           // two older holders: the newer one
      {"c", "t2", "b"},
      {"gone", "t3", "c"},        // no current message: any holder
      {"c", "t9", std::nullopt},  // nobody holds it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::find_tool_owner_cid(messages, c.current, c.id), c.owner) << c.current << " " << c.id;
  }
  Json odd = {{"acp_tools", Json::array({Json{{"id", 7}}, "t1"})}};
  EXPECT_FALSE(host::message_has_tool("t1", odd));
  EXPECT_EQ(host::find_tool_item(odd, "t1"), nullptr);
}

TEST(TurnTools, StampsStartAndFirstEnd) {
  TurnFixture fixture;
  Json message = with_tools("m", Json::array({tool("t1", "in_progress"), Json{{"id", "t2"}, {"status", "completed"}, {"at", 1.5}}}));
  const Json progress = {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t1"}};
  EXPECT_FALSE(host::stamp_tool_item(fixture.turn(), message, progress, 1000));
  EXPECT_FALSE(host::stamp_tool_item(fixture.turn(), message, progress, 1500));
  EXPECT_EQ(message["acp_tools"][0]["at"], 1000);
  message["acp_tools"][0]["status"] = "completed";
  auto done = host::stamp_tool_item(fixture.turn(), message, progress, 2500);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (std::pair<std::string, std::int64_t>{"t1", 1500}));
  EXPECT_FALSE(host::stamp_tool_item(fixture.turn(), message, progress, 3000));
  EXPECT_EQ(message["acp_tools"][0]["end"], 2500);
  // A start time that is not a whole number counts as now.
  const Json other = {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t2"}};
  EXPECT_EQ(host::stamp_tool_item(fixture.turn(), message, other, 4000), (std::pair<std::string, std::int64_t>{"t2", 0}));
  const Json unknown = {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t9"}};
  const Json before = message;
  EXPECT_FALSE(host::stamp_tool_item(fixture.turn(), message, unknown, 5000));
  EXPECT_EQ(message, before);
}

TEST(TurnTools, UpdatesReachTheTurnsMessages) {
  TurnFixture fixture;
  fixture.session().state.update([](host::SessionState& s) { s.agent_session_key = "s1"; });
  auto update = [&](Json params) {
    fixture.runtime().call([&] { return host::apply_turn_update(fixture.turn_handle(), params); });
  };
  auto tool_update = [](std::string id, std::string status) {
    return Json{{"sessionId", "s1"},
                {"update", {{"sessionUpdate", "tool_call_update"}, {"toolCallId", id}, {"status", status}}}};
  };

  // No turn runs: nothing changes, not even the activity time.
  fixture.add_messages({with_tools("m1", Json::array({tool("t1", "in_progress")}))});
  update(tool_update("t1", "completed"));
  EXPECT_EQ(fixture.messages()[0]["acp_tools"][0]["status"], "in_progress");
  EXPECT_EQ(fixture.with_data([](host::TurnData& d) { return d.last_activity_ms; }), 0);

  // A late update of a tool call that an older message of the turn holds goes there.
  fixture.add_messages({with_tools("m2", Json::array())});
  fixture.begin("m2", 5);
  update(tool_update("t1", "completed"));
  auto rows = fixture.messages();
  EXPECT_EQ(rows[0]["acp_tools"][0]["status"], "completed");
  EXPECT_TRUE(rows[0]["acp_tools"][0].contains("end"));
  EXPECT_TRUE(rows[1]["acp_tools"].empty());
  EXPECT_GT(fixture.with_data([](host::TurnData& d) { return d.last_activity_ms; }), 5);
  EXPECT_TRUE(fixture.with_data([](host::TurnData& d) { return d.usage.call_ended; }));

  // Another session's update and a mode change leave the messages alone.
  Json foreign = tool_update("t1", "failed");
  foreign["sessionId"] = "s2";
  update(foreign);
  update({{"sessionId", "s1"}, {"update", {{"sessionUpdate", "current_mode_update"}, {"currentModeId", "plan"}}}});
  EXPECT_EQ(fixture.messages(), rows);
  EXPECT_EQ(host::snapshot_session(fixture.session()).current_mode, "plan");

  // A subagent's update stamps the activity but is not the session's own tool call end.
  fixture.with_data([](host::TurnData& d) { d.usage.call_ended = false; });
  Json child = tool_update("t1", "completed");
  child["childSessionId"] = "c1";
  update(child);
  EXPECT_FALSE(fixture.with_data([](host::TurnData& d) { return d.usage.call_ended; }));
}

TEST(TurnTools, CollectsSubagentToolIds) {
  std::vector<std::string> ids = {"x"};
  host::collect_sub_tool_ids(ids, {Json{{"toolCallId", "sub:1"}}, Json{{"toolCallId", "sub:"}},
                                   Json{{"toolCallId", "sub"}}, Json{{"toolCallId", 4}}, Json{{"toolCallId", "sub:2"}}});
  EXPECT_EQ(ids, (std::vector<std::string>{"x", "sub:1", "sub:", "sub:2"}));
}

}  // namespace
}  // namespace veltrane::test
