/*
 * Turns a thread's messages into replay entries. Each message goes through
 * replay_entry_from_message, which keeps only user and assistant text. It labels the file marks of
 * user text and appends to assistant text a note from replay_note on what became of an ask, plan
 * or approval. build_replay then drops trailing user entries and keeps the newest entries whose
 * summed cost stays within kReplayBudget, counting what was cut from the front.
 */
#include "agent-host/src/chat/replay.hpp"

#include <fmt/format.h>

#include "agent-host/src/ask.hpp"
#include "agent-host/src/stream/form.hpp"
#include "agent-host/src/stream/user_text.hpp"
#include "base/text.hpp"

namespace veltrane::host {
namespace {

using base::Json;

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += separator;
    out += pieces[i];
  }
  return out;
}

std::string answer_text(const Json& question, const Json* answer) {
  if (is_answer_empty(answer)) return "(skipped)";
  const std::string_view kind = base::text_at(question, "kind");
  // The order of these tests matters. A boolean question reads any answer as yes or no, even a
  // list. Any other list becomes its option labels joined by commas, and a date range shows start
  // and end. Any other single value goes through option_label_for_value wrapped in a one-element
  // list, and its first label is used.
  if (kind == "boolean") return base::truthy(*answer) ? "yes" : "no";
  if (answer->is_array()) return join(collect_replay_options(question, *answer), ", ");
  if (kind == "date_range") {
    return fmt::format("{} - {}", json_scalar_text(base::json_member(*answer, "start")),
                       json_scalar_text(base::json_member(*answer, "end")));
  }
  return option_label_for_value(Json::array({*answer}), question).front();
}

std::string proposal_summary(const Json& message) {
  // The pending proposal's summary wins over the plan's; with neither, the note names "an action".
  for (const char* key : {"pending", "plan"}) {
    std::string_view summary = base::text_at(base::json_member(message, key), "summary");
    if (!summary.empty()) return std::string(summary);
  }
  return "an action";
}

}  // namespace

std::vector<std::string> collect_question_prompts(const base::Json& ask) {
  std::vector<std::string> prompts;
  const Json& questions = base::json_member(ask, "questions");
  if (!questions.is_array()) return prompts;
  for (const auto& question : questions) prompts.emplace_back(base::text_at(question, "prompt"));
  return prompts;
}

std::vector<std::string> collect_replay_options(const base::Json& question, const base::Json& values) {
  return option_label_for_value(values, question);
}

std::string ask_replay_note(const base::Json& message) {
  if (!base::truthy(base::find_key(message, "ask"))) return {};
  const std::string_view decided = base::text_at(message, "decided");
  // A question never decided, or one that expired, gives no note at all.
  if (decided.empty() || decided == "expired") return {};
  const Json& ask = base::json_member(message, "ask");
  const Json& answers = base::json_member(message, "answers");
  if (decided == "answered" && base::truthy(answers)) {
    std::vector<std::string> parts;
    const Json& questions = base::json_member(ask, "questions");
    if (questions.is_array()) {
      for (const auto& question : questions) {
        const Json* answer = nullptr;
        // A question without an id, or with nothing under its id in the answers, keeps a null
        // answer and so reads as skipped.
        if (auto id = base::json_text_member(question, "id")) answer = base::find_key(answers, *id);
        parts.push_back(fmt::format("{} The person answered: {}.", base::text_at(question, "prompt"),
                                    answer_text(question, answer)));
      }
    }
    return fmt::format("(I asked: {})", join(parts, " "));
  }
  std::string prompts = join(collect_question_prompts(ask), " / ");
  if (decided == "steer") return fmt::format("(I asked: {}. The person wrote a message instead of answering.)", prompts);
  // Any other decision, "answered" without truthy answers included, is told as skipped.
  return fmt::format("(I asked: {}. The person skipped it.)", prompts);
}

std::string replay_note(const base::Json& message) {
  const std::string_view kind = base::text_at(message, "kind");
  if (kind == "ask") return ask_replay_note(message);
  if (kind != "plan" && kind != "approval") return {};
  // Plans and approvals marked `acp` get no note. Of the others, only steer, stop and skip
  // decisions are told.
  if (base::truthy(base::find_key(message, "acp"))) return {};
  const std::string_view decided = base::text_at(message, "decided");
  if (decided != "steer" && decided != "stop" && decided != "skip") return {};
  return fmt::format("(I proposed: {}. The person did not approve it, so nothing was changed.)",
                     proposal_summary(message));
}

std::optional<base::Json> replay_entry_from_message(const base::Json& message) {
  const std::string_view role = base::text_at(message, "role");
  const std::string content(base::text_at(message, "content"));
  std::string text;
  if (role == "assistant") {
    std::string note = replay_note(message);
    text = content;
    // The note follows the text after a blank line, or stands alone when there is no text.
    if (!note.empty()) text = text.empty() ? note : text + "\n\n" + note;
  } else if (role == "user") {
    const Json& refs = base::json_member(message, "context_refs");
    text = refs.is_array() && !refs.empty() ? label_file_marks(content, refs) : content;
  } else {
    return std::nullopt;
  }
  // An entry whose text is only white space is dropped, so no empty turn is replayed.
  if (base::trim_white_space(text).empty()) return std::nullopt;
  Json entry = Json::object();
  entry["role"] = role;
  entry["content"] = std::move(text);
  return entry;
}

ReplayResult build_replay(const std::vector<base::Json>& messages) {
  std::vector<Json> entries;
  for (const auto& message : messages) {
    if (auto entry = replay_entry_from_message(message)) entries.push_back(std::move(*entry));
  }
  while (!entries.empty() && entries.back()["role"] == "user") entries.pop_back();
  std::size_t total = 0;
  std::size_t keep_from = entries.size();
  // The walk runs back from the newest entry, adding costs; the first entry that pushes the total
  // past the budget is dropped along with all older ones. Example: with costs 150000, 40000 and
  // 20000 from oldest to newest, the sums run 20000, 60000, then 210000, so dropped is 1.
  while (keep_from > 0) {
    total += 16 + base::utf16_length(entries[keep_from - 1]["content"].get_ref<const std::string&>());
    if (total > kReplayBudget) break;
    --keep_from;
  }
  ReplayResult result;
  result.dropped = keep_from;
  result.entries.assign(std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(keep_from)),
                        std::make_move_iterator(entries.end()));
  return result;
}

}  // namespace veltrane::host
