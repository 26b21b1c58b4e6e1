// The tool items of a turn's assistant messages (their `acp_tools` list): finding an item, the
// message that holds a tool call begun in an earlier message of the turn, applying an update to
// a message, and stamping an item with its start and end times. All work on messages the caller
// holds under the thread's lock, and on the index of their items that the turn keeps beside them
// (`TurnState::tool_lists`, under the same lock): finding an item costs the same however many
// tool calls the turn has made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent-host/src/stream/message.hpp"
#include "base/json.hpp"

namespace veltrane::host {

struct TurnState;

// What the turn keeps beside the tool list of `message` (found by its cid).
ToolListState& turn_tool_list(TurnState& turn, const base::Json& message);

// The first item of the message's `acp_tools` whose `id` is the text `id`; none when there is
// none or that item is not an object.
base::Json* find_tool_item(TurnState& turn, base::Json& message, std::string_view id);
bool message_has_tool(TurnState& turn, std::string_view id, base::Json& message);

// The newest message holding the tool call `id`, and its item; none when no message does.
std::optional<std::pair<base::Json*, base::Json*>> find_newest_tool_item(TurnState& turn,
                                                                         std::vector<base::Json>& messages,
                                                                         std::string_view id);

// The cid of the message holding the tool call when the current message does not: the newest
// holder (its cid, empty when it has no text cid); none when the current one holds it or nobody.
std::optional<std::string> find_tool_owner_cid(TurnState& turn, std::vector<base::Json>& messages,
                                               std::string_view current_cid, std::string_view id);

// apply_session_update on a message of the thread, keeping no more of its tool calls and plan
// than a stored record can hold.
bool apply_turn_message_update(TurnState& turn, base::Json& message, const base::Json& update);

// Forgets what is kept beside messages the thread no longer holds.
void prune_turn_tool_lists(TurnState& turn, const std::vector<base::Json>& messages);

// Stamps the item the update names: `at` on its first update, `end` when first seen finished
// (the result is then the id and the duration in milliseconds).
std::optional<std::pair<std::string, std::int64_t>> stamp_tool_item(TurnState& turn, base::Json& message,
                                                                    const base::Json& update,
                                                                    std::int64_t now_ms);

}  // namespace veltrane::host
