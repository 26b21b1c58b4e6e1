#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "agent-host/src/chat/history.hpp"
#include "base/text.hpp"

using namespace veltrane::host;
using veltrane::base::Json;

namespace {

Json standard(const Json& row) { return compact_message(row, kStandardTotalBudget, kStandardItemBudget, false); }

TEST(CompactMessage, GivesSixMembersInOrderWithFallbacks) {
  EXPECT_EQ(json_to_text(standard(Json{{"content", "hi"}})),
            R"({"role":"","kind":"","content":"hi","tool_log":null,"actions":null,"extra":null})");
  EXPECT_EQ(standard(Json{{"role", nullptr}})["role"], nullptr);
  EXPECT_EQ(standard(Json{{"role", "user"}, {"kind", false}})["kind"], "");
  EXPECT_EQ(standard(Json{{"role", "user"}, {"kind", ""}})["kind"], "");
  EXPECT_EQ(standard(Json{{"content", 12}})["content"], "");
  // cid and state are never stored; the rest goes to extra in the order removals leave.
  Json row{{"cid", "c1"}, {"a", 1}, {"role", "assistant"}, {"b", 2}, {"content", "x"}, {"c", 3}, {"state", "s"}};
  EXPECT_EQ(json_to_text(standard(row)["extra"]), R"({"c":3,"a":1,"b":2})");
}

TEST(CompactMessage, CutsContentToItsEnd) {
  const std::string exact(95000, 'a');
  EXPECT_EQ(standard(Json{{"content", exact}})["content"], exact);
  const std::string longer = "b" + exact;
  EXPECT_EQ(standard(Json{{"content", longer}})["content"], "\u2026" + std::string(94999, 'a'));
  // The cut falls inside a surrogate pair: the pair goes whole.
  const std::string pair = "\U0001F600";
  const std::string split = std::string(2, 'c') + pair + std::string(94998, 'a');
  std::string stored = standard(Json{{"content", split}})["content"];
  EXPECT_EQ(stored, "\u2026" + std::string(94998, 'a'));
}

TEST(CompactMessage, FitsToolLogAndActions) {
  EXPECT_EQ(standard(Json{{"tool_log", std::string(95001, 'x')}})["tool_log"], nullptr);
  Json entries = Json::array();
  for (int i = 0; i < 16; ++i) entries.push_back(std::string(6000, 'a' + i));
  Json fitted = standard(Json{{"tool_log", entries}})["tool_log"];
  ASSERT_TRUE(fitted.is_array());
  EXPECT_EQ(fitted.size(), 14u);  // two dropped, then it fits
  EXPECT_EQ(fitted[0], std::string(6000, 'c'));
  EXPECT_EQ(standard(Json{{"actions", Json::array()}})["actions"], Json::array());
  EXPECT_EQ(standard(Json{{"actions", 0}})["actions"], nullptr);
}

TEST(CompactMessage, StripsDiffsThenDropsOldToolCalls) {
  Json tools = Json::array();
  for (int i = 0; i < 10; ++i) tools.push_back(Json{{"id", i}, {"diff", std::string(1000, 'd')}, {"output", "o"}});
  Json row{{"role", "assistant"}, {"acp_tools", tools}};
  // A budget that needs only the first four diffs gone.
  const std::size_t total = json_to_text(Json{{"acp_tools", tools}}).size() - 3 * 1000 - 100;
  Json extra = compact_message(row, total, 100, false)["extra"];
  ASSERT_EQ(extra["acp_tools"].size(), 10u);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(extra["acp_tools"][i].contains("diff")) << i;
  for (int i = 4; i < 10; ++i) EXPECT_TRUE(extra["acp_tools"][i].contains("diff")) << i;

  // Too small for all diffs: entries are dropped from the oldest and added to the count that
  // earlier compactions left.
  Json counted{{"role", "assistant"}, {"acp_tools", tools}, {"acp_tools_trimmed", 3}};
  Json small = compact_message(counted, 80, 100, false)["extra"];
  ASSERT_EQ(small["acp_tools"].size(), 4u);
  EXPECT_EQ(small["acp_tools"][0], (Json{{"id", 6}}));
  EXPECT_EQ(small["acp_tools_trimmed"], 9);
}

TEST(CompactMessage, ShortensThinkingAndDropsTheLargestMember) {
  Json row{{"role", "assistant"}, {"thinking", std::string(300, 't')}, {"note", "n"}};
  Json extra = compact_message(row, 200, 50, false)["extra"];
  EXPECT_EQ(extra["thinking"], "\u2026" + std::string(50, 't'));
  Json big{{"role", "assistant"}, {"small", "s"}, {"large", std::string(500, 'l')}, {"mid", std::string(100, 'm')}};
  Json fitted = compact_message(big, 150, 50, false)["extra"];
  EXPECT_EQ(json_to_text(fitted), R"({"mid":")" + std::string(100, 'm') + R"(","small":"s"})");
  // Within budget nothing changes (but the removal of "role" moved the last member up).
  EXPECT_EQ(json_to_text(standard(big)["extra"]),
            R"({"mid":")" + std::string(100, 'm') + R"(","small":"s","large":")" + std::string(500, 'l') + R"("})");
}

TEST(CompactMessage, SettlesQuestions) {
  Json pending{{"role", "assistant"}, {"kind", "ask"}, {"state", "pending"}};
  EXPECT_EQ(standard(pending)["extra"], (Json{{"decided", "expired"}}));
  Json in_turn = pending;
  in_turn["turn"] = true;
  EXPECT_EQ(standard(in_turn)["extra"], (Json{{"turn", true}}));
  Json relayed{{"role", "assistant"}, {"kind", "approval"}, {"acp", true}, {"relay", true}, {"sending", 1}, {"state", "p"}};
  EXPECT_EQ(json_to_text(standard(relayed)["extra"]), R"({"relay":true,"acp":true})");
  Json decided{{"role", "assistant"}, {"kind", "plan"}, {"decided", "stop"}};
  EXPECT_EQ(standard(decided)["extra"], (Json{{"decided", "stop"}}));
  Json other{{"role", "assistant"}, {"kind", "text"}, {"state", "x"}};
  EXPECT_EQ(standard(other)["extra"], nullptr);
}

// The resident memory of this process at its peak (VmHWM) and now (VmRSS), in KiB.
std::pair<long, long> record_form_resident_kib() {
  std::ifstream status("/proc/self/status");
  long peak = 0;
  long now = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) peak = std::stol(line.substr(6));
    if (line.starts_with("VmRSS:")) now = std::stol(line.substr(6));
  }
  return {peak, now};
}

TEST(CompactMessage, CopiesOnlyWhatTheRecordKeeps) {
  // A row with a long answer and a long reasoning: its record form copies the answer's kept end
  // and the other members, never the whole row or the whole answer (every store makes the record
  // forms of all the thread's rows while it holds the thread's lock).
  constexpr std::size_t kAnswerBytes = 48 * 1024 * 1024;
  Json row{{"role", "assistant"}, {"streaming", true}, {"content", std::string(kAnswerBytes, 'a') + "end"},
           {"thinking", std::string(300000, 't')}, {"cid", "c1"}};
  const std::string expected_content = "\u2026" + std::string(94996, 'a') + "end";
  // Back to the resident size now, so that the peak below is this record form's alone.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = record_form_resident_kib().second;
  const Json record = compact_message(row, kStreamingTotalBudget, kStreamingItemBudget, true);
  const long grown_kib = record_form_resident_kib().first - before;
  EXPECT_EQ(record["content"], expected_content);
  EXPECT_EQ(record["extra"]["thinking"], "\u2026" + std::string(kStreamingItemBudget, 't'));
  EXPECT_LT(grown_kib, 16 * 1024) << "the record form took " << grown_kib << " KiB";
}

TEST(MessageFromRecord, BuildsRows) {
  EXPECT_EQ(message_from_record(Json(3)), (Json{{"role", "assistant"}}));
  Json record{{"id", "r1"}, {"seq", 2}, {"role", ""}, {"content", ""}, {"extra", {{"content", "kept"}, {"x", 1}}}};
  EXPECT_EQ(message_from_record(record), (Json{{"content", "kept"}, {"x", 1}, {"role", "assistant"}}));
  Json plan{{"role", "assistant"}, {"kind", "plan"}, {"content", "p"}};
  EXPECT_EQ(message_from_record(plan), (Json{{"role", "assistant"}, {"kind", "plan"}, {"content", "p"}, {"state", nullptr}, {"decided", "expired"}}));
  Json relayed{{"role", "assistant"}, {"kind", "ask"}, {"extra", {{"acp", true}, {"relay", 1}}}};
  EXPECT_FALSE(message_from_record(relayed).contains("decided"));
  // A row read back gives the text it was stored with.
  Json row{{"role", "assistant"}, {"kind", "text"}, {"content", "c"}, {"tool_log", "log"}, {"extra_key", 1}};
  Json stored = standard(row);
  EXPECT_EQ(message_json_text(message_from_record(stored)), json_to_text(stored));
}

TEST(HistoryHelpers, GetOrNullAndClip) {
  Json object{{"f", false}};
  EXPECT_EQ(get_or_null(object, "missing"), nullptr);
  EXPECT_EQ(get_or_null(object, "f"), false);
  EXPECT_EQ(veltrane::base::clip_history_text("short", 10), "short");
  EXPECT_EQ(veltrane::base::clip_history_text("short", 0), "");
  EXPECT_TRUE(fits_budget(Json("\u00e9"), 4));   // "é" in quotes: 4 bytes
  EXPECT_FALSE(fits_budget(Json("\u00e9"), 3));
}

}  // namespace
