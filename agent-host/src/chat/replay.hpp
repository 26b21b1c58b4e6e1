// Chat replay: the history a reopened agent session is given, one entry per user or assistant
// message (role and plain text), the agent's questions, plans and approvals told as what the
// person did with them. The newest entries are kept within a budget; user messages after the
// last assistant message are left out. Pure: the caller holds the thread's lock.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace veltrane::host {

struct ReplayResult {
  std::vector<base::Json> entries;  // {"role", "content"}, oldest first
  std::size_t dropped = 0;          // entries left out at the front for the budget
};

// An entry costs 16 plus its UTF-16 length; the entries kept cost at most this together.
inline constexpr std::size_t kReplayBudget = 200000;

ReplayResult build_replay(const std::vector<base::Json>& messages);
std::optional<base::Json> replay_entry_from_message(const base::Json& message);
std::string replay_note(const base::Json& message);
std::string ask_replay_note(const base::Json& message);
std::vector<std::string> collect_question_prompts(const base::Json& ask);
std::vector<std::string> collect_replay_options(const base::Json& question, const base::Json& values);

}  // namespace veltrane::host
