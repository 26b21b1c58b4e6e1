// Tool items of a turn's messages and session updates applied to a thread's turn, on a turn
// fixture without an agent.
#include "agent-host/src/turn/turn_tools.hpp"

#include <gtest/gtest.h>

#include "agent-host/src/chat/history.hpp"
#include "agent-host/src/session/thread_session.hpp"
#include "agent-host/src/stream/message.hpp"
#include "agent-host/src/turn/agent_messages.hpp"
#include "agent-host/src/turn/subagents.hpp"
#include "tests/agent-host/turn/turn_testing.hpp"

namespace veltrane::test {
namespace {

Json with_tools(std::string cid, Json tools) {
  return {{"role", "assistant"}, {"cid", std::move(cid)}, {"content", "x"}, {"acp_tools", std::move(tools)}};
}

Json tool(std::string id, std::string status) { return {{"id", std::move(id)}, {"status", std::move(status)}}; }

TEST(TurnTools, FindsTheMessageHoldingAToolCall) {
  TurnFixture fixture;
  std::vector<Json> messages = {with_tools("a", Json::array({tool("t1", "pending")})),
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
    EXPECT_EQ(host::find_tool_owner_cid(fixture.turn(), messages, c.current, c.id), c.owner) << c.current << " " << c.id;
  }
  Json odd = {{"acp_tools", Json::array({Json{{"id", 7}}, "t1"})}};
  EXPECT_FALSE(host::message_has_tool(fixture.turn(), "t1", odd));
  EXPECT_EQ(host::find_tool_item(fixture.turn(), odd, "t1"), nullptr);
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

boost::asio::awaitable<void> apply_in_order(std::shared_ptr<host::TurnState> turn, const std::vector<Json>* updates) {
  for (const Json& update : *updates) {
    Json params = Json::object();
    params["sessionId"] = "s1";
    params["update"] = update;
    co_await host::apply_turn_update(turn, params);
  }
}

boost::asio::awaitable<void> items_examined(std::shared_ptr<host::TurnState> turn, std::uint64_t* examined) {
  auto guard = co_await host::lock_chat_thread(*turn->chat_thread);
  *examined = host::turn_tool_list(*turn, guard->messages.back()).index.examined();
}

// A turn of the session "s1" on a fresh fixture, its streaming message "m".
struct FloodTurn {
  TurnFixture fixture;
  FloodTurn() {
    fixture.session().state.update([](host::SessionState& s) { s.agent_session_key = "s1"; });
    Json message = host::new_assistant_message();
    message["cid"] = "m";
    fixture.add_messages({message});
    fixture.begin("m");
  }
  // Hands the updates to the turn as the pump does, each in a params object of its own.
  void apply(const std::vector<Json>& updates) {
    fixture.runtime().call([&] { return apply_in_order(fixture.turn_handle(), &updates); });
  }
  Json message() { return fixture.messages().back(); }
};

// The n-th edit of a flood: announced, then completed with a diff of `side` bytes a side.
std::vector<Json> flood_edit(int n, std::size_t side) {
  const std::string id = fmt::format("edit-{}", n);
  Json call = {{"sessionUpdate", "tool_call"}, {"toolCallId", id}, {"kind", "edit"}, {"status", "pending"},
               {"title", fmt::format("Edit src/file{}.cpp", n)}, {"locations", Json::array({Json{{"path", fmt::format("src/file{}.cpp", n)}}})}};
  Json diff = {{"type", "diff"}, {"path", fmt::format("src/file{}.cpp", n)},
               {"oldText", std::string(side, 'o')}, {"newText", std::string(side, 'n')}};
  Json done = {{"sessionUpdate", "tool_call_update"}, {"toolCallId", id}, {"status", "completed"},
               {"content", Json::array({diff})}};
  return {call, done};
}

// The record forms of a message, full and between full stores, as JSON values whatever the order
// of their keys.
std::pair<nlohmann::json, nlohmann::json> record_forms(const Json& message) {
  auto form = [&](std::size_t total, std::size_t item, bool streaming) {
    return nlohmann::json::parse(host::json_to_text(host::compact_message(message, total, item, streaming)));
  };
  return {form(host::kStandardTotalBudget, host::kStandardItemBudget, false),
          form(host::kStreamingTotalBudget, host::kStreamingItemBudget, true)};
}

// The full record form of a message kept to its bound is that of the whole message: the same
// members, the same newest tool calls and the same count of calls left out. (The record counts
// what it leaves out after fitting, so the whole's may hold one call less at the edge.)
void expect_same_record(const Json& kept, const Json& whole) {
  auto record = [](const Json& message) {
    return host::compact_message(message, host::kStandardTotalBudget, host::kStandardItemBudget, false);
  };
  Json from_kept = record(kept);
  Json from_whole = record(whole);
  auto take_tools = [](Json& form) {
    Json& extra = form["extra"];
    Json tools = extra.contains("acp_tools") ? extra["acp_tools"] : Json::array();
    const std::uint64_t trimmed = extra.contains("acp_tools_trimmed") ? extra["acp_tools_trimmed"].get<std::uint64_t>() : 0;
    base::erase_key(extra, "acp_tools");
    base::erase_key(extra, "acp_tools_trimmed");
    return std::pair{std::move(tools), trimmed};
  };
  const auto [kept_tools, kept_trimmed] = take_tools(from_kept);
  const auto [whole_tools, whole_trimmed] = take_tools(from_whole);
  EXPECT_EQ(nlohmann::json::parse(from_kept.dump()), nlohmann::json::parse(from_whole.dump()));
  EXPECT_EQ(kept_tools.size() + kept_trimmed, whole_tools.size() + whole_trimmed);
  EXPECT_LE(std::max(kept_tools.size(), whole_tools.size()) - std::min(kept_tools.size(), whole_tools.size()), 1u);
  const std::size_t shared = std::min(kept_tools.size(), whole_tools.size());
  for (std::size_t i = 1; i <= shared; ++i) {
    ASSERT_EQ(kept_tools[kept_tools.size() - i], whole_tools[whole_tools.size() - i]) << i;
  }
}

// The same updates applied with no bound at all: what the message would hold whole.
Json whole_message(const std::vector<Json>& updates) {
  Json whole = host::new_assistant_message();
  whole["cid"] = "m";
  for (const Json& update : updates) host::apply_session_update(whole, update);
  return whole;
}

// Beyond what any record of it can hold the message keeps none of a flood of tool calls, and no
// plan too large to store; what it stores is the same as from the whole. A sound turn keeps all.
TEST(TurnTools, AMessageKeepsWhatItsRecordCanHoldAndStoresTheSame) {
  struct Case {
    const char* name;
    int edits;
    std::size_t side;
    int plan_entries;
    std::size_t plan_text;
    bool kept_whole;
  };
  const Case cases[] = {
      {"sound turn", 40, 3000, 12, 60, true},
      {"flood of small edits", 7300, 20, 0, 0, false},
      {"flood of large edits", 200, 8000, 0, 0, false},
      {"huge plan", 3, 100, 30000, 40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Json> updates;
    for (int n = 0; n < c.edits; ++n) {
      for (Json& update : flood_edit(n, c.side)) updates.push_back(std::move(update));
    }
    if (c.plan_entries > 0) {
      Json entries = Json::array();
      for (int i = 0; i < c.plan_entries; ++i) {
        entries.push_back(Json{{"content", std::string(c.plan_text, 'p')}, {"status", i % 2 ? "completed" : "pending"}});
      }
      updates.push_back(Json{{"sessionUpdate", "plan"}, {"entries", std::move(entries)}});
    }
    FloodTurn turn;
    turn.apply(updates);
    const Json kept = turn.message();
    const Json whole = whole_message(updates);
    for (Json* message : {const_cast<Json*>(&kept), const_cast<Json*>(&whole)}) {
      for (Json& item : (*message)["acp_tools"]) {
        base::erase_key(item, "at");  // stamped only on the turn's road
        base::erase_key(item, "end");
      }
    }
    if (c.kept_whole) {
      EXPECT_EQ(kept, whole);
    } else {
      EXPECT_LT(host::json_to_text(kept).size(), host::json_to_text(whole).size())
          << "kept " << kept["acp_tools"].size() << " tool calls";
    }
    Json settled_kept = kept;
    Json settled_whole = whole;
    host::settle_turn_message(settled_kept, "end_turn", "fallback");
    host::settle_turn_message(settled_whole, "end_turn", "fallback");
    if (c.kept_whole) {
      EXPECT_EQ(record_forms(kept), record_forms(whole));
      EXPECT_EQ(record_forms(settled_kept), record_forms(settled_whole));
    } else {
      expect_same_record(kept, whole);
      expect_same_record(settled_kept, settled_whole);
    }
  }
}

// Finding a tool call costs the same whether the turn has made one or thousands: each lookup
// looks at one item of the index, and the list is indexed once.
TEST(TurnTools, TheLastToolUpdateLooksAtNoMoreItemsThanTheFirst) {
  FloodTurn turn;
  auto examined = [&] {
    std::uint64_t examined = 0;
    turn.fixture.runtime().call([&] { return items_examined(turn.fixture.turn_handle(), &examined); });
    return examined;
  };
  turn.apply(flood_edit(0, 10));
  const std::uint64_t after_first = examined();
  std::vector<Json> more;
  for (int n = 1; n < 3000; ++n) {
    for (Json& update : flood_edit(n, 10)) more.push_back(std::move(update));
  }
  turn.apply(more);
  const std::uint64_t before_last = examined();
  turn.apply(flood_edit(3000, 10));
  const std::uint64_t after_last = examined();
  EXPECT_EQ(after_last - before_last, after_first);
  // Three thousand calls cost about one look each, not a walk of the list each.
  EXPECT_LE(before_last, 4u * 3000u);
  EXPECT_EQ(turn.message()["acp_tools"].size(), 3001u);
  EXPECT_EQ(turn.message()["acp_tools"].back()["status"], "completed");
}

// A turn that announces subagents without end keeps the newest of them; a subagent's own tool
// calls and its repeated messages are remembered to a bound too.
TEST(TurnTools, SubagentsAreKeptToABound) {
  host::SubagentRegistry registry;
  for (int i = 0; i < 3000; ++i) {
    host::track_subagent_update(registry, Json{{"sessionId", "s1"},
                                               {"update", {{"sessionUpdate", "subagent_update"},
                                                           {"sessionId", fmt::format("child-{}", i)},
                                                           {"state", "running"}}}});
  }
  EXPECT_EQ(registry.ids.size(), 1024u);
  EXPECT_EQ(registry.entries.size(), 1024u);
  EXPECT_EQ(registry.ids.front(), "child-1976");
  EXPECT_FALSE(registry.entries.contains("child-0"));
  for (int i = 0; i < 10000; ++i) {
    host::track_subagent_update(registry, Json{{"sessionId", "s1"},
                                               {"childSessionId", "child-2999"},
                                               {"update", {{"sessionUpdate", "tool_call"}, {"toolCallId", fmt::format("t{}", i)}}}});
  }
  EXPECT_EQ(registry.entries.at("child-2999").tool_ids.size(), 8192u);
  EXPECT_EQ(registry.entries.at("child-2999").details["tools"], 8192u);

  // Task calls counted as subagents of the turn.
  FloodTurn turn;
  std::vector<Json> tasks;
  for (int i = 0; i < 1500; ++i) {
    const std::string id = fmt::format("task-{}", i);
    tasks.push_back(Json{{"sessionUpdate", "tool_call"}, {"toolCallId", id}, {"kind", "think"},
                         {"_meta", {{"claudeCode", {{"toolName", "Task"}}}}}, {"rawInput", {{"subagent_type", "x"}}}});
  }
  turn.apply(tasks);
  turn.apply({tasks.front()});
  EXPECT_EQ(turn.fixture.with_data([](host::TurnData& d) { return d.subagent_tool_ids.size(); }), 1024u);
}

}  // namespace
}  // namespace veltrane::test
