// A long answer streamed into a turn's message: the message keeps the end of its answer and of its
// reasoning, not the whole, and everything made of it (the stored record's forms, the settled
// answer with its actions, a replayed history) is what the whole text gives.
#include "agent-host/src/stream/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent-host/src/chat/history.hpp"
#include "agent-host/src/chat/replay.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

using namespace veltrane::host;
using veltrane::base::Json;

namespace {

constexpr std::size_t kLongAnswerMiB = 1024 * 1024;

// One update of the stream: a message chunk (`thought` false) or a thought chunk.
struct LongChunk {
  bool thought = false;
  std::string text;
};

struct LongAnswerCase {
  const char* name;
  std::vector<LongChunk> chunks;
};

// A chunk of `bytes` or so made of `piece` over and over, with the chunk's number in front so
// that no two chunks are alike.
std::string long_answer_piece(std::size_t number, std::string_view piece, std::size_t bytes) {
  std::string text = "[" + std::to_string(number) + "]";
  while (text.size() < bytes) text += piece;
  return text;
}

std::vector<LongAnswerCase> long_answer_cases() {
  std::vector<LongAnswerCase> cases;
  // 3 MiB of plain text in 64 KiB chunks.
  LongAnswerCase plain{"plain_text", {}};
  for (std::size_t i = 0; i < 48; ++i) plain.chunks.push_back({false, long_answer_piece(i, "streamed text ", 64 * 1024)});
  cases.push_back(std::move(plain));
  // Characters of one to four bytes (an emoji is two UTF-16 units) in chunks of odd sizes, so
  // that the cuts fall among them; the answer ends with an actions block.
  LongAnswerCase wide{"wide_characters_and_actions", {}};
  for (std::size_t i = 0; i < 72; ++i) {
    wide.chunks.push_back({false, long_answer_piece(i, "a\u00e9\u4e2d\U0001F600 ", 40 * 1024 + 7 * i)});
  }
  wide.chunks.push_back({false, "\n\nDone.\n```actions\n[{\"kind\":\"build_automation\"},{\"kind\":\"walkthrough\",\"mission\":\"m\"}]\n```\n"});
  cases.push_back(std::move(wide));
  // A short start, then one chunk longer than anything kept, then a short end.
  LongAnswerCase huge{"one_huge_chunk", {}};
  huge.chunks.push_back({false, "A start that goes."});
  huge.chunks.push_back({false, long_answer_piece(1, "\u4e2d\u6587 text ", 5 * kLongAnswerMiB)});
  huge.chunks.push_back({false, " The end."});
  cases.push_back(std::move(huge));
  // Reasoning and answer in turns: both long, each answer part a paragraph of its own.
  LongAnswerCase both{"reasoning_and_answer", {}};
  for (std::size_t i = 0; i < 56; ++i) {
    both.chunks.push_back({true, long_answer_piece(i, "thinking \u00fc ", 48 * 1024)});
    both.chunks.push_back({false, long_answer_piece(i, "answer ", 48 * 1024)});
  }
  cases.push_back(std::move(both));
  return cases;
}

Json long_answer_update(const LongChunk& chunk) {
  return Json{{"sessionUpdate", chunk.thought ? "agent_thought_chunk" : "agent_message_chunk"},
              {"content", {{"type", "text"}, {"text", chunk.text}}}};
}

// The message as the whole texts make it: the answer's chunks joined (two line feeds where
// reasoning came between two of them), the reasoning's joined.
Json whole_answer_message(const std::vector<LongChunk>& chunks) {
  std::string content;
  std::string thinking;
  bool broken = false;
  for (const LongChunk& chunk : chunks) {
    if (chunk.thought) {
      thinking += chunk.text;
      broken = broken || !content.empty();
      continue;
    }
    if (broken && !content.empty() && content.back() != '\n') content += "\n\n";
    broken = false;
    content += chunk.text;
  }
  Json message = new_assistant_message();
  message["content"] = std::move(content);
  message["thinking"] = std::move(thinking);
  if (broken) message["par_break"] = true;
  return message;
}

// The forms of a message that leave it: its record forms between full stores and at them, its
// fingerprint, and a history replayed from it behind a user's question.
std::vector<std::string> long_answer_forms(const Json& message) {
  std::vector<std::string> forms;
  forms.push_back(json_to_text(compact_message(message, kStreamingTotalBudget, kStreamingItemBudget, true)));
  forms.push_back(json_to_text(compact_message(message, kStandardTotalBudget, kStandardItemBudget, false)));
  forms.push_back(message_json_text(message));
  const ReplayResult replay = build_replay({Json{{"role", "user"}, {"content", "Go on."}}, message});
  forms.push_back(std::to_string(replay.dropped) + " " + Json(replay.entries).dump());
  return forms;
}

// The text under `key` keeps the whole text's end and no more than a streaming body may keep.
void expect_kept_end(const Json& message, const Json& whole, std::string_view key, const char* name) {
  const std::string& kept = message[std::string(key)].get_ref<const std::string&>();
  const std::string& full = whole[std::string(key)].get_ref<const std::string&>();
  ASSERT_GT(full.size(), kKeptTextBytes) << name << " " << key;
  EXPECT_TRUE(full.ends_with(kept)) << name << " " << key;
  EXPECT_GE(veltrane::base::utf16_length(kept), kKeptTextUnits) << name << " " << key;
  EXPECT_LE(kept.size(), kKeptTextBytes) << name << " " << key;
  // The room of a buffer that was once far larger is given back, not kept.
  EXPECT_LE(kept.capacity(), 2 * kKeptTextBytes + 64 * 1024) << name << " " << key;
}

TEST(LongAnswer, KeepsOnlyTheEndOfItsTextsAndStoresWhatTheWholeWould) {
  for (const LongAnswerCase& c : long_answer_cases()) {
    Json message = new_assistant_message();
    for (const LongChunk& chunk : c.chunks) EXPECT_TRUE(apply_session_update(message, long_answer_update(chunk)));
    Json whole = whole_answer_message(c.chunks);

    expect_kept_end(message, whole, "content", c.name);
    if (!whole["thinking"].get_ref<const std::string&>().empty()) expect_kept_end(message, whole, "thinking", c.name);
    EXPECT_EQ(long_answer_forms(message), long_answer_forms(whole)) << c.name;

    // Settled, the answer (its actions block taken off) and its record are what the whole gives.
    settle_turn_message(message, "end_turn", "fallback");
    settle_turn_message(whole, "end_turn", "fallback");
    EXPECT_EQ(message["actions"], whole["actions"]) << c.name;
    EXPECT_EQ(long_answer_forms(message), long_answer_forms(whole)) << c.name;
  }
}

TEST(LongAnswer, KeptEndStartsOnACharacterAndKeepsTheLastUnits) {
  // Below the cut a text is kept as it is; above it, its last kKeptTextUnits units from the
  // first whole character.
  const std::string short_text(kKeptTextBytes, 'x');
  EXPECT_EQ(kept_text_end(short_text), short_text);
  std::string emoji_text = "ab";
  while (emoji_text.size() <= kKeptTextBytes) emoji_text += "\U0001F600";
  const std::string kept = kept_text_end(emoji_text);
  EXPECT_EQ(veltrane::base::utf16_length(kept), kKeptTextUnits);
  EXPECT_TRUE(kept.starts_with("\U0001F600"));
  EXPECT_TRUE(emoji_text.ends_with(kept));
  // An emoji is two units: where the last units would split one, a unit fewer is kept.
  std::string odd_text = "a";
  while (odd_text.size() <= kKeptTextBytes) odd_text += "\U0001F600";
  odd_text += "z";
  const std::string odd_kept = kept_text_end(odd_text);
  EXPECT_EQ(veltrane::base::utf16_length(odd_kept), kKeptTextUnits - 1);
  EXPECT_EQ(odd_kept, veltrane::base::clip_history_text(odd_text, kKeptTextUnits));
}

}  // namespace
