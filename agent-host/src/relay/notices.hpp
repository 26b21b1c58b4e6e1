// Notices the relay posts into a chat when no agent answer explains what happened to a relayed
// message: that a new agent session started without the earlier conversation, or why the agent
// session would not open. A notice is a thread row of role "notice", stored like any other row.
//
// Pure; the caller appends the rows under the chat thread's lock. Nothing fails.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace veltrane::host {

inline constexpr std::string_view kFreshContextNotice =
    "Started fresh. The agent keeps a summary of this conversation.";

// A new {"role": "notice", "notice_kind": "fresh_context", "content": kFreshContextNotice}.
base::Json fresh_context_notice_row();

// A new {"role": "notice", "content": text}: a notice without a kind.
base::Json plain_notice_row(std::string_view text);

// Whether a fresh-context notice already stands after the agent's last answer (rows of role
// "assistant"): so one such notice at most stands between two answers.
bool fresh_notice_is_latest(std::span<const base::Json> rows);

// The notice, in `locale`, for an agent session that would not open with the error `code` and
// `message`: a signed-out tool (its id is the message up to the first ":", trimmed) with the
// command that signs it in; tools that could not be reached; else the general setup failure.
std::string setup_failure_notice(std::string_view locale, std::string_view code, std::string_view message);

}  // namespace veltrane::host
