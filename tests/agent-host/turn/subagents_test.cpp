// The subagent registry of a turn: announcements and states, nested tool calls and figures of a
// subagent's own session, messages between sessions, and the details of Task and Agent calls.
#include "agent-host/src/turn/subagents.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace veltrane::host {
namespace {

using base::Json;

// Dereferences the parse result without checking it, so every literal passed here must be valid
// JSON.
Json parse_json_text(std::string_view text) { return *base::parse_json(text); }

// The params of a `session/update` carrying `update`, sent from `child` when it is not empty.
Json subagent_params(Json update, std::string child = "") {
  // The outer sessionId is always "root", the turn's own session; an update without childSessionId
  // is treated as coming from that session.
  Json params = {{"sessionId", "root"}};
  if (!child.empty()) params["childSessionId"] = child;
  params["update"] = std::move(update);
  return params;
}

// Each key of `extra` is copied onto the update itself, beside "state", so title, description and
// stopReason arrive at the top level unless a case puts them inside a state object.
Json state_update(std::string session, Json state, Json extra = Json::object()) {
  Json update = {{"sessionUpdate", "subagent_update"}, {"sessionId", std::move(session)}, {"state", std::move(state)}};
  for (auto& [key, value] : extra.items()) update[key] = value;
  return update;
}

// Serialises the produced updates compactly, so the expectations compare exact strings and also
// pin the key order of each emitted object.
std::string dump_updates(const SubagentUpdates& made) { return base::dump_json_compact(Json(made.updates)); }

TEST(Subagents, RecognisesSubagentUpdates) {
  // A non-empty string childSessionId makes any update count, and subagent_update and
  // session_message count even without one; an empty or numeric child id, or a null update, does
  // not.
  EXPECT_TRUE(is_subagent_update(parse_json_text(R"({"childSessionId":"c","update":{"sessionUpdate":"plan"}})")));
  EXPECT_TRUE(is_subagent_update(parse_json_text(R"({"update":{"sessionUpdate":"subagent_update"}})")));
  EXPECT_TRUE(is_subagent_update(parse_json_text(R"({"update":{"sessionUpdate":"session_message"}})")));
  EXPECT_FALSE(is_subagent_update(parse_json_text(R"({"childSessionId":"","update":{"sessionUpdate":"plan"}})")));
  EXPECT_FALSE(is_subagent_update(parse_json_text(R"({"childSessionId":7,"update":{"sessionUpdate":"tool_call"}})")));
  EXPECT_FALSE(is_subagent_update(parse_json_text(R"({"update":null})")));
}

TEST(Subagents, AnnouncementAndLaterStates) {
  SubagentRegistry registry = new_subagent_registry();
  // The first sight of c1 announces it as a think tool_call with id "sub:c1", the title trimmed of
  // spaces and running mapped to in_progress.
  auto made = track_subagent_update(registry, subagent_params(state_update("c1", "running", {{"title", " Look around "}})));
  EXPECT_EQ(dump_updates(made),
            R"([{"sessionUpdate":"tool_call","toolCallId":"sub:c1","kind":"think","title":"Look around","status":"in_progress"}])");
  EXPECT_EQ(made.changed, std::vector<std::string>{"sub:c1"});
  EXPECT_EQ(registry.ids, std::vector<std::string>{"c1"});
  // The new entry's view starts as an empty object, yet changed still reports "sub:c1".
  EXPECT_EQ(*subagent_view(registry, "sub:c1"), Json::object());

  struct Case {
    std::string name;
    Json update;
    std::string expected;
  };
  // idle maps to completed with end_turn or no reason and to failed with cancelled, error or
  // refusal; a stopReason inside a state object beats the top-level one, and a numeric state with
  // a blank title yields nothing.
  const Case cases[] = {
      {"idle and cancelled", state_update("c1", "idle", {{"stopReason", "cancelled"}}),
       R"([{"sessionUpdate":"tool_call_update","toolCallId":"sub:c1","status":"failed"}])"},
      {"idle and end_turn", state_update("c1", "idle", {{"stopReason", "end_turn"}}),
       R"([{"sessionUpdate":"tool_call_update","toolCallId":"sub:c1","status":"completed"}])"},
      {"idle without a reason", state_update("c1", "idle"),
       R"([{"sessionUpdate":"tool_call_update","toolCallId":"sub:c1","status":"completed"}])"},
      {"the state object's reason wins", state_update("c1", {{"state", "idle"}, {"stopReason", "error"}}, {{"stopReason", "end_turn"}}),
       R"([{"sessionUpdate":"tool_call_update","toolCallId":"sub:c1","status":"failed"}])"},
      {"a state object without a reason takes the update's", state_update("c1", {{"state", "idle"}}, {{"stopReason", "refusal"}}),
       R"([{"sessionUpdate":"tool_call_update","toolCallId":"sub:c1","status":"failed"}])"},
      {"requires_action", state_update("c1", "requires_action"),
       R"([{"sessionUpdate":"tool_call_update","toolCallId":"sub:c1","status":"in_progress"}])"},
      {"a new title alone", state_update("c1", "unknown", {{"title", "Read files"}}),
       R"([{"sessionUpdate":"tool_call_update","toolCallId":"sub:c1","title":"Read files"}])"},
      {"nothing understood", state_update("c1", 5, {{"title", "  "}}), "[]"},
  };
  // The cases run in order against the same entry, so state builds up: requires_action sets
  // in_progress, the unknown state keeps it, and the blank title leaves "Read files". No later
  // state marks the view changed.
  for (const auto& c : cases) {
    made = track_subagent_update(registry, subagent_params(c.update));
    EXPECT_EQ(dump_updates(made), c.expected) << c.name;
    EXPECT_TRUE(made.changed.empty()) << c.name;
  }
  EXPECT_EQ(registry.entries.at("c1").title, "Read files");
  EXPECT_EQ(registry.entries.at("c1").status, "in_progress");

  // A description arriving later sets the type once.
  made = track_subagent_update(registry, subagent_params(state_update("c1", nullptr, {{"description", "Explore"}})));
  // A description with a null state emits nothing but sets the view's type and marks it changed;
  // the second description is ignored because the type is already set.
  EXPECT_TRUE(made.updates.empty());
  EXPECT_EQ(made.changed, std::vector<std::string>{"sub:c1"});
  made = track_subagent_update(registry, subagent_params(state_update("c1", nullptr, {{"description", "Other"}})));
  EXPECT_TRUE(made.changed.empty());
  EXPECT_EQ(*subagent_view(registry, "sub:c1"), (Json{{"type", "Explore"}}));
  // ids holds each child once in first-seen order; repeated updates of c1 do not append.
  EXPECT_EQ(registry.ids.size(), 1u);
}

TEST(Subagents, TitlesOfNewSubagentsAndNestedAnnouncements) {
  SubagentRegistry registry;
  auto made = track_subagent_update(registry, subagent_params(state_update("a", nullptr)));
  // With no state, title or description the announcement falls back to the title "Subagent" and
  // carries no status.
  EXPECT_EQ(dump_updates(made), R"([{"sessionUpdate":"tool_call","toolCallId":"sub:a","kind":"think","title":"Subagent"}])");
  made = track_subagent_update(registry, subagent_params(state_update("b", "running", {{"description", " Plan "}})));
  // Without a title the trimmed description serves as the title and also sets the view's type.
  EXPECT_EQ(made.updates[0]["title"], "Plan");
  EXPECT_EQ(*subagent_view(registry, "sub:b"), (Json{{"type", "Plan"}}));

  // Sent from a session no entry has: dropped. From a known subagent: nested under its item.
  made = track_subagent_update(registry, subagent_params(state_update("x", "running"), "stranger"));
  // An update relayed from a child session that has no entry creates no entry and emits nothing.
  EXPECT_TRUE(made.updates.empty() && made.changed.empty());
  EXPECT_FALSE(registry.entries.contains("x"));
  made = track_subagent_update(registry, subagent_params(state_update("a1", "running"), "a"));
  // A subagent announced inside a registered child's session gets
  // `_meta.claudeCode.parentToolUseId` pointing at the parent's item, and its entry keeps the
  // parent's raw id.
  EXPECT_EQ(made.updates[0]["_meta"], (Json{{"claudeCode", {{"parentToolUseId", "sub:a"}}}}));
  EXPECT_EQ(registry.entries.at("a1").parent, "a");
  // Without a session id there is nothing to announce.
  made = track_subagent_update(registry, subagent_params({{"sessionUpdate", "subagent_update"}, {"sessionId", 3}}));
  // A numeric sessionId counts as missing, so nothing is registered and ids stays a, b, a1.
  EXPECT_TRUE(made.updates.empty() && made.changed.empty());
  EXPECT_EQ(registry.ids, (std::vector<std::string>{"a", "b", "a1"}));
}

TEST(Subagents, UpdatesOfASubagentsOwnSession) {
  SubagentRegistry registry;
  (void)track_subagent_update(registry, subagent_params(state_update("c1", "running")));
  const Json call = {{"sessionUpdate", "tool_call"}, {"toolCallId", "t1"}, {"title", "Read"}};

  // A tool_call from c1's session is forwarded with parentToolUseId set to c1's item, and counts
  // one tool in c1's view.
  auto made = track_subagent_update(registry, subagent_params(call, "c1"));
  ASSERT_EQ(made.updates.size(), 1u);
  EXPECT_EQ(made.updates[0]["_meta"]["claudeCode"]["parentToolUseId"], "sub:c1");
  EXPECT_EQ(made.changed, std::vector<std::string>{"sub:c1"});
  made = track_subagent_update(registry, subagent_params(call, "c1"));
  EXPECT_EQ(made.updates[0]["_meta"]["claudeCode"]["parentToolUseId"], "sub:c1") << "passed on again";
  // A repeated toolCallId is forwarded again, but the tools figure only grows on a new id.
  EXPECT_TRUE(made.changed.empty()) << "the same call counts once";
  EXPECT_EQ((*subagent_view(registry, "sub:c1"))["tools"], 1);

  // A `_meta` holding other keys keeps them; one that cannot take the parent passes unchanged.
  Json with_meta = call;
  with_meta["toolCallId"] = "t2";
  with_meta["_meta"] = {{"claudeCode", {{"toolName", "Read"}}}, {"other", 1}};
  made = track_subagent_update(registry, subagent_params(with_meta, "c1"));
  // Existing `_meta` keys survive; parentToolUseId is appended after toolName inside claudeCode.
  EXPECT_EQ(base::dump_json_compact(made.updates[0]["_meta"]),
            R"({"claudeCode":{"toolName":"Read","parentToolUseId":"sub:c1"},"other":1})");
  // A `_meta` that is not an object, or whose claudeCode is not an object, is forwarded untouched.
  // The calls still count, so t1, t2 and t3 give 3 tools.
  for (const Json& odd : {Json("text"), Json{{"claudeCode", 5}}}) {
    Json unusual = call;
    unusual["toolCallId"] = "t3";
    unusual["_meta"] = odd;
    made = track_subagent_update(registry, subagent_params(unusual, "c1"));
    ASSERT_EQ(made.updates.size(), 1u);
    EXPECT_EQ(made.updates[0], unusual);
  }
  EXPECT_EQ((*subagent_view(registry, "sub:c1"))["tools"], 3);

  const Json progress = {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t1"}, {"status", "completed"}};
  // A tool_call_update from a child passes through unchanged and leaves the figures alone.
  made = track_subagent_update(registry, subagent_params(progress, "c1"));
  EXPECT_EQ(made.updates, std::vector<Json>{progress});
  EXPECT_TRUE(made.changed.empty());

  struct Figure {
    std::string name;
    Json update;
    bool changed;
  };
  // Usage, config-option and message-chunk updates from a child are consumed rather than
  // forwarded, and only a usable figure marks the view changed. 1234.5 rounds to 1235; negative or
  // textual tokens, an empty currentValue and a non-array configOptions set nothing; the model
  // comes from the option whose category is "model".
  const Figure figures[] = {
      {"tokens rounded half up", {{"sessionUpdate", "usage_update"}, {"used", 1234.5}, {"size", 9000}}, true},
      {"negative tokens", {{"sessionUpdate", "usage_update"}, {"used", -3}}, false},
      {"tokens as text", {{"sessionUpdate", "usage_update"}, {"used", "12"}}, false},
      {"the model option",
       {{"sessionUpdate", "config_option_update"},
        {"configOptions", Json::array({Json{{"id", "mode"}, {"currentValue", "x"}},
                                       Json{{"id", "m"}, {"category", "model"}, {"currentValue", "opus"}}})}},
       true},
      {"an empty model", {{"sessionUpdate", "config_option_update"}, {"configOptions", Json::array({Json{{"id", "model"}, {"currentValue", ""}}})}}, false},
      {"no options", {{"sessionUpdate", "config_option_update"}, {"configOptions", "model"}}, false},
      {"a chunk of the subagent", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "hi"}}}}, false},
  };
  for (const auto& f : figures) {
    made = track_subagent_update(registry, subagent_params(f.update, "c1"));
    EXPECT_TRUE(made.updates.empty()) << f.name;
    EXPECT_EQ(made.changed.size(), f.changed ? 1u : 0u) << f.name;
  }
  // The view keeps fields in the order they were first set; size is not kept.
  EXPECT_EQ(base::dump_json_compact(*subagent_view(registry, "sub:c1")), R"({"tools":3,"tokens":1235,"model":"opus"})");

  // A session no entry has: everything is dropped. The turn's own session passes unchanged.
  made = track_subagent_update(registry, subagent_params(call, "c9"));
  // Everything from an unregistered child is dropped, while an update with no child id is
  // forwarded exactly as given, without a parent added.
  EXPECT_TRUE(made.updates.empty() && made.changed.empty());
  made = track_subagent_update(registry, subagent_params(call));
  EXPECT_EQ(made.updates, std::vector<Json>{call});
}

TEST(Subagents, MessagesBetweenSessions) {
  SubagentRegistry registry;
  (void)track_subagent_update(registry, subagent_params(state_update("c1", "running", {{"title", "Helper"}})));
  // Builds a session_message inside root's params; messageId is added only when an id is given.
  auto message = [](Json content, std::string to, std::string from, Json id = nullptr) {
    Json update = {{"sessionUpdate", "session_message"}, {"recipientSessionId", std::move(to)},
                   {"senderSessionId", std::move(from)}, {"content", std::move(content)}};
    if (!id.is_null()) update["messageId"] = std::move(id);
    return subagent_params(std::move(update));
  };
  const Json blocks = Json::array({Json{{"type", "text"}, {"text", " \n "}}, Json{{"type", "text"}, {"text", " Find the bug "}}});

  // The first message into c1 is emitted as a full tool_call carrying c1's title and status, with
  // the text as content. The blank block is dropped and the other keeps its surrounding spaces.
  auto made = track_subagent_update(registry, message(blocks, "c1", "root", "m1"));
  EXPECT_EQ(dump_updates(made),
            R"([{"sessionUpdate":"tool_call","toolCallId":"sub:c1","kind":"think","title":"Helper",)"
            R"("content":[{"type":"content","content":{"type":"text","text":" Find the bug "}}],"status":"in_progress"}])");
  // Messages never mark the view changed.
  EXPECT_TRUE(made.changed.empty());
  // The same id in the same direction is delivered only once.
  EXPECT_TRUE(track_subagent_update(registry, message(blocks, "c1", "root", "m1")).updates.empty()) << "delivered";
  // The same id the other way is another message.
  made = track_subagent_update(registry, message(Json::array({"Found it", Json{{"text", "line 4"}}}), "root", "c1", "m1"));
  EXPECT_EQ(dump_updates(made),
            R"([{"sessionUpdate":"tool_call_update","toolCallId":"sub:c1",)"
            R"("content":[{"type":"content","content":{"type":"text","text":"Found it\nline 4"}}]}])");
  // Without an id every copy is taken; a single block counts as the content.
  for (int i = 0; i < 2; ++i) {
    // Without a messageId nothing is deduplicated, and a single block object is accepted as the
    // content.
    EXPECT_EQ(track_subagent_update(registry, message({{"type", "text"}, {"text", "again"}}, "c1", "root")).updates.size(), 1u);
  }
  // Nothing is emitted when neither end is registered, when only blank or non-text blocks remain,
  // when the content is null, or when root messages itself.
  EXPECT_TRUE(track_subagent_update(registry, message(blocks, "x", "y", "m2")).updates.empty());
  EXPECT_TRUE(track_subagent_update(registry, message(Json::array({"  ", 4}), "c1", "root", "m3")).updates.empty());
  EXPECT_TRUE(track_subagent_update(registry, message(nullptr, "c1", "root")).updates.empty());
  EXPECT_TRUE(track_subagent_update(registry, message("hi", "root", "root")).updates.empty());
}

TEST(Subagents, DurationIsRecordedOnce) {
  SubagentRegistry registry;
  (void)track_subagent_update(registry, subagent_params(state_update("c1", "running")));
  // Only "sub:"-prefixed ids of registered entries are taken: the raw "c1", the negative value and
  // the unknown c9 all leave the view empty.
  record_subagent_ms(registry, "c1", 10);
  record_subagent_ms(registry, "sub:c1", -1);
  record_subagent_ms(registry, "sub:c9", 10);
  EXPECT_EQ(*subagent_view(registry, "sub:c1"), Json::object());
  record_subagent_ms(registry, "sub:c1", 5000);
  // The first accepted duration sticks, so 7000 is ignored after 5000.
  record_subagent_ms(registry, "sub:c1", 7000);
  EXPECT_EQ(*subagent_view(registry, "sub:c1"), (Json{{"ms", 5000}}));
  // subagent_view gives no view for an unprefixed id or a bare prefix.
  EXPECT_FALSE(subagent_view(registry, "c1"));
  EXPECT_FALSE(subagent_view(registry, "sub:"));
}

TEST(Subagents, DetailsOfTaskAndAgentToolCalls) {
  struct Case {
    std::string name;
    std::string update;
    std::optional<std::string> details;
  };
  // A tool_call named Task or Agent with a toolCallId yields its id and the trimmed subagent_type
  // and model from rawInput, or {} without input. Other tools, a missing id and plans yield
  // nothing. A tool_call_update reads the totals from toolResponse: 10.4 tokens round to 10 and
  // 2500.5 ms to 2501. Negative or textual figures and an empty model give no details at all, and
  // 1e30 clamps to the largest 64-bit unsigned value.
  const Case cases[] = {
      {"a Task call", R"({"sessionUpdate":"tool_call","toolCallId":"t","_meta":{"claudeCode":{"toolName":"Task"}},)"
                      R"("rawInput":{"model":" sonnet ","subagent_type":" Explore "}})",
       R"({"type":"Explore","model":"sonnet"})"},
      {"an Agent call without input", R"({"sessionUpdate":"tool_call","toolCallId":"t","_meta":{"claudeCode":{"toolName":"Agent"}}})", "{}"},
      {"another tool", R"({"sessionUpdate":"tool_call","toolCallId":"t","_meta":{"claudeCode":{"toolName":"Read"}}})", std::nullopt},
      {"no id", R"({"sessionUpdate":"tool_call","_meta":{"claudeCode":{"toolName":"Task"}}})", std::nullopt},
      {"the totals", R"({"sessionUpdate":"tool_call_update","toolCallId":"t","_meta":{"claudeCode":{"toolResponse":)"
                     R"({"model":"opus","totalDurationMs":2500.5,"totalToolUseCount":3,"totalTokens":10.4}}}})",
       R"({"tokens":10,"tools":3,"ms":2501,"model":"opus"})"},
      {"figures that do not count", R"({"sessionUpdate":"tool_call_update","toolCallId":"t","_meta":{"claudeCode":{"toolResponse":)"
                                    R"({"totalTokens":-1,"totalToolUseCount":"3","model":""}}}})",
       std::nullopt},
      {"a huge figure is clamped", R"({"sessionUpdate":"tool_call_update","toolCallId":"t","_meta":{"claudeCode":{"toolResponse":)"
                                   R"({"totalTokens":1e30}}}})",
       R"({"tokens":18446744073709551615})"},
      {"a plan", R"({"sessionUpdate":"plan","toolCallId":"t"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = subagent_tool_details(parse_json_text(c.update));
    ASSERT_EQ(got.has_value(), c.details.has_value()) << c.name;
    // When no details are expected, the has_value check above already covers the case.
    if (!got) continue;
    EXPECT_EQ(got->first, "t") << c.name;
    EXPECT_EQ(base::dump_json_compact(got->second), *c.details) << c.name;
  }
}

}  // namespace
}  // namespace veltrane::host
