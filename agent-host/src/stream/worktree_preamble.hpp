// What a task's agent is told about its own git worktree, and how a user message that arrives
// while the agent is busy is handled. Pure functions over JSON records.
#pragma once

#include <string>
#include <string_view>

#include "base/json.hpp"

namespace veltrane::host {

// The standing instructions for a task that runs in its own worktree (the record's `path`,
// `branch`, `base` and `main`), a warning when the worktree could not be made (a non-empty
// `error`), or the empty text.
std::string build_worktree_preamble(const base::Json& worktree, std::string_view error);

// "steer", "write", "follow_up" or "refuse" for a user message record (`kickoff`, `automation`,
// `when_busy`, `context_refs`, `steer`).
std::string_view choose_busy_handling(const base::Json& message);

}  // namespace veltrane::host
