/*
 * Checks host::build_turn_record, which turns TurnRecordInputs (session model and effort, billing,
 * start and activity times, usage figures, tool items, plan, waiting kind) into one compact JSON
 * record whose keys come in a fixed order. It also checks host::build_relay_turn_state, which
 * builds the same record from a live turn in a TurnFixture. The cases pin the trimming and length
 * caps on texts and when a cost is shown. They also pin how the current step and the subagent
 * summaries are picked from tool items, and how the record is kept under kTurnRecordLimit by
 * dropping subagent summaries from the end.
 */
#include "agent-host/src/turn/turn_record.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent-host/src/session/thread_session.hpp"
#include "tests/agent-host/turn/turn_testing.hpp"

namespace veltrane::test {
namespace {

using base::Json;

// Model and effort are padded so that trimming shows in the output: started_ms 1700000000123
// renders as "2023-11-14T22:13:20.123Z", and last_activity_ms 0 renders as the epoch.
host::TurnRecordInputs bare_inputs() {
  host::TurnRecordInputs in;
  in.session_model = " sonnet ";
  in.session_effort = "high ";
  in.billing = "subscription";
  in.started_ms = 1700000000123;
  in.last_activity_ms = 0;
  return in;
}

// Builds a tool item with an id, a status, a title of "T " plus the id, and an `at` start time;
// keys from extra are merged last and overwrite any of these.
Json item(std::string id, std::string status, std::int64_t at, Json extra = Json::object()) {
  Json out = Json{{"id", id}, {"status", status}, {"title", "T " + id}, {"at", at}};
  for (auto& [key, value] : extra.items()) out[key] = value;
  return out;
}

// With no figures, plan or tool items, the record still holds every fixed key with zero token
// counts and an empty subagents array, while context, cost_usd, plan and waiting are left out.
TEST(TurnRecord, BareTurnHasTheFixedKeysInOrder) {
  const Json record = host::build_turn_record(bare_inputs());
  EXPECT_EQ(base::dump_json_compact(record),
            R"({"since":"2023-11-14T22:13:20.123Z","last_at":"1970-01-01T00:00:00.000Z","doing":"",)"
            R"("model":"sonnet","effort":"high","tokens":{"input":0,"output":0,"cache_read":0,)"
            R"("cache_write":0,"total":0},"billing":"subscription","subagents":[]})");
}

TEST(TurnRecord, OptionalKeysTheirOrderAndTheirValues) {
  auto in = bare_inputs();
  in.billing = "api";
  // figures.model "opus" takes precedence over the session model " sonnet ".
  in.figures.model = "opus";
  in.figures.cost_known = true;
  in.figures.cost_usd = 0.123456;
  in.figures.context = std::pair<std::int64_t, std::int64_t>{5, 10};
  in.figures.total_tokens = 3;
  in.figures.banked_context_tokens = 4;
  in.figures.context_peak = 5;
  in.waiting = "permission";
  in.plan = std::vector<Json>{Json{{"status", "completed"}}, Json{{"status", "completed"}},
                              Json{{"status", "Completed"}}};
  const Json record = host::build_turn_record(in);
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"since", "last_at", "doing", "model", "effort", "tokens",
                                                       "billing", "context", "cost_usd", "plan", "waiting",
                                                       "subagents"}));
  EXPECT_EQ(record["model"], "opus");
  // tokens.total is not figures.total_tokens (3) alone: the other token figures set above also
  // count toward the expected 12.
  EXPECT_EQ(record["tokens"]["total"], 12);
  EXPECT_EQ(base::dump_json_compact(record["context"]), R"({"used":5,"size":10})");
  // The cost 0.123456 is shown rounded to four decimals, giving 0.1235.
  EXPECT_DOUBLE_EQ(record["cost_usd"].get<double>(), 0.1235);
  // Only the exact status "completed" counts as done, so "Completed" adds to total but not to
  // done: 2 of 3.
  EXPECT_EQ(base::dump_json_compact(record["plan"]), R"({"done":2,"total":3})");
}

// A cost is shown only when billing is exactly "api" and cost_known is set; billing itself is
// passed through untouched, with its case and blanks kept.
TEST(TurnRecord, CostAndModelChoices) {
  struct Case {
    const char* name;
    std::string billing;
    bool known;
    double cost;
    std::optional<double> shown;
  };
  // "tiny rounds to zero": 0.00004 rounds to 0.0 at four decimals and is still shown rather than
  // dropped.
  const Case cases[] = {
      {"api and known", "api", true, 0.123456, 0.1235},
      {"tiny rounds to zero", "api", true, 0.00004, 0.0},
      {"upper case", "API", true, 1.0, std::nullopt},
      {"trailing blank", "api ", true, 1.0, std::nullopt},
      {"not reported", "api", false, 1.0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto in = bare_inputs();
    in.billing = c.billing;
    in.figures.cost_known = c.known;
    in.figures.cost_usd = c.cost;
    const Json record = host::build_turn_record(in);
    if (c.shown) {
      ASSERT_TRUE(record.contains("cost_usd")) << c.name;
      EXPECT_DOUBLE_EQ(record["cost_usd"].get<double>(), *c.shown) << c.name;
    } else {
      EXPECT_FALSE(record.contains("cost_usd")) << c.name;
    }
    EXPECT_EQ(record["billing"], c.billing) << "billing goes out unchanged: " << c.name;
  }
  auto in = bare_inputs();
  in.billing = "api";
  in.figures.cost_known = true;
  in.figures.cost_usd = std::numeric_limits<double>::infinity();
  // A non-finite cost keeps the cost_usd key, but its value is null.
  EXPECT_TRUE(host::build_turn_record(in)["cost_usd"].is_null());

  in = bare_inputs();
  in.figures.model = "   ";  // chosen before trimming: gives ""
  EXPECT_EQ(host::build_turn_record(in)["model"], "");
  // Model texts are cut at 120 characters, so 130 x's come back as 120.
  in.figures.model = std::string(130, 'x');
  EXPECT_EQ(host::build_turn_record(in)["model"], std::string(120, 'x'));
  // An empty plan vector gives no plan key, the same as having no plan.
  in.plan = std::vector<Json>{};
  EXPECT_FALSE(host::build_turn_record(in).contains("plan"));
}

// The step in progress is picked from tool items that are in_progress or pending and have no
// parent key at all. A null parent also excludes an item. Its trimmed command wins over its title,
// and a blank command gives "" rather than falling back to the title.
TEST(TurnRecord, StepInProgress) {
  struct Case {
    const char* name;
    std::vector<Json> items;
    std::string doing;
  };
  const Case cases[] = {
      {"newest running without parent, command first",
       {item("a", "in_progress", 1, Json{{"command", " ls -la "}}), item("b", "completed", 2)}, "ls -la"},
      {"title when no command", {item("a", "pending", 1)}, "T a"},
      {"blank command gives empty", {item("a", "pending", 1, Json{{"command", "  "}})}, ""},
      {"a parent key excludes, null too",
       {item("a", "pending", 1), item("b", "pending", 2, Json{{"parent", nullptr}})}, "T a"},
      {"nothing running", {item("a", "failed", 1)}, ""},
  };
  for (const auto& c : cases) {
    auto in = bare_inputs();
    in.tool_items = c.items;
    EXPECT_EQ(host::build_turn_record(in)["doing"], c.doing) << c.name;
  }
}

// Every item with a sub key becomes a subagent summary. A running summary sorts first, then the
// rest by larger `at`. The list is capped at eight, and child items point at their subagent
// through parent.
TEST(TurnRecord, SubagentsSortedLimitedAndSummarised) {
  auto in = bare_inputs();
  // Nine finished subagents, then one running one with an older start, and a child step of it.
  for (int i = 0; i < 9; ++i) {
    in.tool_items.push_back(item(fmt::format("s{}", i), "completed", 100 + i,
                                 Json{{"sub", {{"type", " Explore "}, {"tokens", 2.5}, {"tools", -1}}}}));
  }
  in.tool_items.push_back(
      item(" run ", "in_progress", 50, Json{{"sub", {{"model", "haiku"}, {"tokens", 7}}}, {"end", 1.5}}));
  in.tool_items.push_back(item("c1", "pending", 60, Json{{"parent", " run "}, {"command", "grep x"}}));
  in.tool_items.push_back(item("c2", "completed", 70, Json{{"parent", " run "}}));
  const Json record = host::build_turn_record(in);
  const Json& subagents = record["subagents"];
  // Ten subagent items go in, but only eight summaries come out.
  ASSERT_EQ(subagents.size(), 8u);
  // The running subagent leads even though its start is older. Its id is trimmed but its title is
  // not, and a missing type gives "". The fractional end 1.5 gives an empty ended, and its doing
  // comes from the command of the pending child c1.
  EXPECT_EQ(base::dump_json_compact(subagents[0]),
            R"({"id":"run","title":"T  run","type":"","model":"haiku","status":"in_progress",)"
            R"("since":"1970-01-01T00:00:00.050Z","ended":"","tokens":7,"tools":0,"doing":"grep x"})");
  EXPECT_EQ(subagents[1]["id"], "s8") << "then the larger `at` first";
  EXPECT_EQ(subagents[1]["type"], "Explore");
  // The fractional token count 2.5 is shown as 3.
  EXPECT_EQ(subagents[1]["tokens"], 3);
  EXPECT_EQ(subagents[1]["doing"], "");
  // s1 and s0, which have the smallest `at`, fall past the cap of eight.
  EXPECT_EQ(subagents[7]["id"], "s2");
  // The subagent item has no parent key, so it is the record's step; its children are excluded by
  // their parent key.
  EXPECT_EQ(record["doing"], "T  run") << "the running subagent itself is the record's step";
}

// A fractional `at` sorts as 0, so "late" (at 1) comes before "frac" (at 1.5), and its since is
// shown as "". A null sub still counts as a subagent.
TEST(TurnRecord, FractionalStartSortsAsZeroAndShowsNoTime) {
  auto in = bare_inputs();
  in.tool_items.push_back(Json{{"id", "frac"}, {"status", "completed"}, {"at", 1.5}, {"sub", Json::object()}});
  in.tool_items.push_back(Json{{"id", "late"}, {"status", "completed"}, {"at", 1}, {"sub", nullptr}});
  const Json record = host::build_turn_record(in);
  EXPECT_EQ(record["subagents"][0]["id"], "late");
  EXPECT_EQ(record["subagents"][1]["since"], "");
}

// Each summary carries two 110-character texts, so eight of them do not fit within
// kTurnRecordLimit. Summaries are dropped from the back until the compact dump fits, which keeps
// the first-sorted ones (s0 has the largest `at`, 100).
TEST(TurnRecord, SizeBoundDropsSubagentsFromTheEnd) {
  auto in = bare_inputs();
  for (int i = 0; i < 8; ++i) {
    in.tool_items.push_back(item(fmt::format("s{}", i), "completed", 100 - i,
                                 Json{{"title", std::string(110, 'a' + i)}, {"sub", {{"type", std::string(110, 't')}}}}));
  }
  const Json record = host::build_turn_record(in);
  const std::size_t size = base::dump_json_compact(record).size();
  EXPECT_LE(size, host::kTurnRecordLimit);
  const std::size_t kept = record["subagents"].size();
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, 8u);
  EXPECT_EQ(record["subagents"][kept - 1]["id"], fmt::format("s{}", kept - 1)) << "the first ones stay";
  EXPECT_EQ(keys_of(record).back(), "subagents");
  // One more summary would not have fitted.
  auto longer = record;
  // Adding any one summary back pushes the dump over the limit, so dropping stops as soon as the
  // record fits.
  longer["subagents"].push_back(record["subagents"][0]);
  EXPECT_GT(base::dump_json_compact(longer).size(), host::kTurnRecordLimit);

  // Long texts everywhere: still too long once every subagent is gone, and returned so.
  auto huge = in;
  huge.session_effort = std::string(120, 'e');
  huge.figures.model = std::string(120, 'm');
  // Billing is not capped, so no amount of dropping makes 3000 characters fit; the builder returns
  // the oversized record with no subagents rather than failing.
  huge.billing = std::string(3000, 'b');
  const Json over = host::build_turn_record(huge);
  EXPECT_TRUE(over["subagents"].empty());
  EXPECT_GT(base::dump_json_compact(over).size(), host::kTurnRecordLimit);
}

// The relay state is nullopt until the session is marked running, even after begin. Once running,
// model and effort come from set_session_model, since comes from begin's 1000 ms, and usage and
// billing come from TurnData. Subagents come from the tool items of every listed message found in
// the thread, and the cid "gone", which has no message, does not stop the build. The plan comes
// from the message named by message_cid, and waiting comes from the open approval "q".
TEST(TurnRecord, RelayStateOverATurnSplitAcrossTwoMessages) {
  TurnFixture fixture;
  EXPECT_EQ(fixture.runtime().run(host::build_relay_turn_state(fixture.turn())), std::nullopt)
      << "no running turn, whatever the messages";
  fixture.begin("m1", 1000);
  fixture.with_data([](host::TurnData& data) {
    data.message_cids.push_back("gone");
    data.message_cids.push_back("m2");
    data.message_cid = "m2";
    data.billing = "api";
    data.usage.cost_known = true;
    data.usage.cost_usd = 0.5;
    data.usage.input_tokens = 3;
  });
  host::set_session_model(fixture.session(), std::string("sonnet"), std::string("low"));
  fixture.add_messages({
      Json{{"cid", "m1"},
           {"acp_tools", Json::array({item("a", "completed", 1), item("sa", "completed", 5, Json{{"sub", Json::object()}})})},
           {"acp_plan", Json::array({Json{{"status", "completed"}}})}},
      Json{{"cid", "q"}, {"kind", "approval"}, {"acp", Json::object()}},
      Json{{"cid", "m2"},
           {"acp_tools", Json::array({item("b", "in_progress", 9, Json{{"sub", Json::object()}})})},
           {"acp_plan", Json::array()}},
  });
  EXPECT_EQ(fixture.runtime().run(host::build_relay_turn_state(fixture.turn())), std::nullopt);
  host::mark_turn_running(fixture.session());
  auto record = fixture.runtime().run(host::build_relay_turn_state(fixture.turn()));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["since"], "1970-01-01T00:00:01.000Z");
  EXPECT_EQ((*record)["model"], "sonnet");
  EXPECT_EQ((*record)["effort"], "low");
  EXPECT_EQ((*record)["doing"], "T b");
  EXPECT_EQ((*record)["waiting"], "permission");
  EXPECT_EQ((*record)["tokens"]["input"], 3);
  EXPECT_DOUBLE_EQ((*record)["cost_usd"].get<double>(), 0.5);
  EXPECT_FALSE(record->contains("plan")) << "the current message's plan is empty";
  ASSERT_EQ((*record)["subagents"].size(), 2u);
  EXPECT_EQ((*record)["subagents"][0]["id"], "b");
  EXPECT_EQ((*record)["subagents"][1]["id"], "sa") << "items of the older message count too";

  // Pointing message_cid back at m1 makes that message's one completed plan step the record's
  // plan.
  fixture.with_data([](host::TurnData& data) { data.message_cid = "m1"; });
  record = fixture.runtime().run(host::build_relay_turn_state(fixture.turn()));
  EXPECT_EQ(base::dump_json_compact((*record)["plan"]), R"({"done":1,"total":1})");
}

}  // namespace
}  // namespace veltrane::test
