/*
 * Tests for turning stored chat messages into a replay. build_replay keeps user and assistant
 * entries with non-blank content. It leaves out trailing user messages and keeps the newest
 * entries within a size budget, counting the ones cut as dropped. replay_entry_from_message adds a
 * bracketed note to a plan the person did not approve. ask_replay_note sums up an ask's questions
 * and answers according to its decided outcome.
 */
#include <gtest/gtest.h>

#include "agent-host/src/chat/replay.hpp"

using namespace veltrane::host;
using veltrane::base::Json;

namespace {

Json msg(std::string role, std::string content) { return Json{{"role", std::move(role)}, {"content", std::move(content)}}; }

// Builds an ask with one option question and one boolean question; decided picks which note
// ask_replay_note writes.
Json colour_ask(std::string decided) {
  Json questions = Json::array({
      Json{{"id", "c"}, {"prompt", "Colour?"}, {"options", Json::array({Json{{"label", "Blue"}, {"value", "blue"}}})}},
      Json{{"id", "u"}, {"prompt", "Urgent?"}, {"kind", "boolean"}},
  });
  return Json{{"role", "assistant"}, {"content", ""}, {"kind", "ask"}, {"ask", {{"questions", questions}}}, {"decided", std::move(decided)}};
}

TEST(ChatReplay, LeavesOutTrailingUserMessagesAndEmptyOnes) {
  // The notice role and the blank " \n" and "" messages are skipped, and the trailing "three" and
  // "four" are left out; none of these count as dropped.
  auto replay = build_replay({msg("user", "one"), msg("assistant", "two"), msg("user", " \n"), msg("assistant", ""),
                              msg("notice", "n"), msg("user", "three"), msg("user", "four")});
  ASSERT_EQ(replay.entries.size(), 2u);
  EXPECT_EQ(replay.entries[0], (Json{{"role", "user"}, {"content", "one"}}));
  EXPECT_EQ(replay.entries[1], (Json{{"role", "assistant"}, {"content", "two"}}));
  EXPECT_EQ(replay.dropped, 0u);
  EXPECT_TRUE(build_replay({msg("user", "a"), msg("user", "b")}).entries.empty());
}

TEST(ChatReplay, NotesForPlans) {
  Json plan = msg("assistant", "Done.");
  plan["kind"] = "plan";
  plan["decided"] = "stop";
  plan["pending"] = {{"summary", "Delete the branch"}};
  EXPECT_EQ(replay_entry_from_message(plan)->at("content"),
            "Done.\n\n(I proposed: Delete the branch. The person did not approve it, so nothing was changed.)");
  // With acp set, the plan gets no note.
  plan["acp"] = true;
  EXPECT_EQ(replay_entry_from_message(plan)->at("content"), "Done.");
  plan.erase("acp");
  plan.erase("pending");
  // Without a pending summary, the note names the proposal only as "an action".
  EXPECT_EQ(replay_note(plan), "(I proposed: an action. The person did not approve it, so nothing was changed.)");
}

TEST(ChatReplay, NotesForAsks) {
  Json ask = colour_ask("answered");
  ask["answers"] = {{"c", "blue"}, {"u", false}};
  EXPECT_EQ(ask_replay_note(ask), "(I asked: Colour? The person answered: Blue. Urgent? The person answered: no.)");
  EXPECT_EQ(ask_replay_note(colour_ask("steer")), "(I asked: Colour? / Urgent?. The person wrote a message instead of answering.)");
  // Answered but with no answers recorded reads as skipped.
  EXPECT_EQ(ask_replay_note(colour_ask("answered")), "(I asked: Colour? / Urgent?. The person skipped it.)");
  EXPECT_EQ(ask_replay_note(colour_ask("expired")), "");
  EXPECT_EQ(ask_replay_note(colour_ask("")), "");

  Json questions = Json::array({
      Json{{"id", "a"}, {"prompt", "A?"}},
      Json{{"id", "b"}, {"prompt", "B?"}, {"options", Json::array({Json{{"label", "One"}, {"value", 1}}, Json{{"label", "Two"}, {"value", 2}}})}},
      Json{{"id", "d"}, {"prompt", "D?"}, {"kind", "date_range"}},
      Json{{"id", "e"}, {"prompt", "E?"}},
  });
  // A blank string or an empty array reads as skipped, several values become their option labels
  // joined by ", ", and a date range becomes start - end.
  Json many{{"role", "assistant"}, {"kind", "ask"}, {"ask", {{"questions", questions}}}, {"decided", "answered"},
            {"answers", {{"a", "  "}, {"b", Json::array({1, 2})}, {"d", {{"start", "2026-01-01"}, {"end", "2026-01-02"}}}, {"e", Json::array()}}}};
  EXPECT_EQ(ask_replay_note(many),
            "(I asked: A? The person answered: (skipped). B? The person answered: One, Two. D? The person answered: "
            "2026-01-01 - 2026-01-02. E? The person answered: (skipped).)");
}

TEST(ChatReplay, KeepsTheNewestEntriesWithinTheBudget) {
  // Each entry costs 16 + 49,984 = 50,000: four fit exactly.
  std::vector<Json> messages;
  for (int i = 0; i < 6; ++i) messages.push_back(msg(i % 2 ? "assistant" : "user", std::string(49984, 'a' + i)));
  auto replay = build_replay(messages);
  EXPECT_EQ(replay.dropped, 2u);
  ASSERT_EQ(replay.entries.size(), 4u);
  // The entries made from 'a' and 'b' are the ones cut, so the kept replay starts at 'c'.
  EXPECT_EQ(replay.entries[0]["content"].get<std::string>()[0], 'c');

  // The assistant entry alone costs 16 + 199,985 = 200,001, one over the budget, so nothing is
  // kept and both messages count as dropped.
  auto alone = build_replay({msg("user", "x"), msg("assistant", std::string(199985, 'z'))});
  EXPECT_TRUE(alone.entries.empty());
  EXPECT_EQ(alone.dropped, 2u);
  // A character above U+FFFF counts two.
  std::string wide;
  // 99,992 such characters count 199,984, plus 16 is exactly 200,000; one more 'a' goes one over.
  for (int i = 0; i < 99992; ++i) wide += "\U0001F600";
  EXPECT_EQ(build_replay({msg("assistant", wide)}).entries.size(), 1u);
  EXPECT_EQ(build_replay({msg("assistant", wide + "a")}).entries.size(), 0u);
}

TEST(ChatReplay, UserMessagesWithFileMarks) {
  Json plain = msg("user", "look !file[abc] here");
  EXPECT_EQ(replay_entry_from_message(plain)->at("content"), "look !file[abc] here");
  Json with_refs = plain;
  with_refs["context_refs"] = Json::array({Json{{"kind", "file"}, {"id", "abc"}, {"label", "a.png"}}});
  // Once a matching file reference is attached, the mark no longer passes through unchanged.
  EXPECT_NE(replay_entry_from_message(with_refs)->at("content"), "look !file[abc] here");
}

}  // namespace
