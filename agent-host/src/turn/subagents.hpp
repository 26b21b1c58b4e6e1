// The subagents of a turn as tool items of the turn's messages. An adapter that speaks the ACP
// subagent extension reports each subagent as a session of its own ("subagent_update",
// "session_message", and updates of the child session folded into the parent's with a
// `childSessionId`); each becomes one "think" item with the id "sub:" + its session id, its
// messages as content and its own tool calls nested under it. Claude Code's Task and Agent tool
// calls carry the same figures in `_meta`.`claudeCode`. Pure bookkeeping on JSON values: callers
// hold the turn lock; nothing waits, nothing is written anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent-host/src/turn/subagent_registry.hpp"
#include "base/json.hpp"

namespace veltrane::host {

// What one subagent update turns into: the ACP session updates to apply to the parent turn's
// messages, in order, and the item ids ("sub:" + session id) whose details changed.
struct SubagentUpdates {
  std::vector<base::Json> updates;
  std::vector<std::string> changed;
};

SubagentRegistry new_subagent_registry();

// True when the params carry a non-empty text `childSessionId`, or their update is a
// "subagent_update" or a "session_message".
bool is_subagent_update(const base::Json& params);

// The updates for the parent's messages of one `session/update` params object for which
// is_subagent_update holds. Updates of a child session no entry knows, messages between sessions
// no entry knows, repeated messages and announcements without a session id give nothing.
SubagentUpdates track_subagent_update(SubagentRegistry& registry, const base::Json& params);

// The step of track_subagent_update for a "subagent_update" sent from `child` (empty: from the
// turn's own session).
SubagentUpdates apply_subagent_state(SubagentRegistry& registry, std::string_view child, const base::Json& update);

// A copy of the details of the entry that the item id ("sub:" + session id) names; none else.
std::optional<base::Json> subagent_view(const SubagentRegistry& registry, std::string_view item_id);

// Sets the entry's `ms` once, for a "sub:" item id of an entry and a duration not below zero.
void record_subagent_ms(SubagentRegistry& registry, std::string_view item_id, std::int64_t ms);

// The tool call id and the subagent details of a Task or Agent tool call's update ("tool_call":
// type and model, possibly none of them; "tool_call_update": the response's totals and model,
// only when one is there); none for anything else.
std::optional<std::pair<std::string, base::Json>> subagent_tool_details(const base::Json& update);

// [{"type": "content", "content": {"type": "text", "text": text}}]
base::Json text_tool_content(std::string_view text);

// The blocks of a message's content: none for absent or null, an array's elements, else the value.
std::vector<base::Json> collect_subagent_items(const base::Json* content);
// The texts of the blocks (a text, or a block's text `text`) that are not blank, joined by "\n".
std::string collect_text_blocks(const std::vector<base::Json>& blocks);

}  // namespace veltrane::host
