// The tool items of a turn's assistant messages (their `acp_tools` list): finding an item, the
// message that holds a tool call begun in an earlier message of the turn, and stamping an item
// with its start and end times. All work on messages the caller holds under the thread's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace veltrane::host {

struct TurnState;

// The first item of the message's `acp_tools` whose `id` is the text `id`; none when there is
// none or that item is not an object.
base::Json* find_tool_item(base::Json& message, std::string_view id);
bool message_has_tool(std::string_view id, const base::Json& message);

// The cid of the message holding the tool call when the current message does not: the newest
// holder (its cid, empty when it has no text cid); none when the current one holds it or nobody.
std::optional<std::string> find_tool_owner_cid(const std::vector<base::Json>& messages,
                                               std::string_view current_cid, std::string_view id);

// Stamps the item the update names: `at` on its first update, `end` when first seen finished
// (the result is then the id and the duration in milliseconds).
std::optional<std::pair<std::string, std::int64_t>> stamp_tool_item(TurnState& turn, base::Json& message,
                                                                    const base::Json& update,
                                                                    std::int64_t now_ms);

}  // namespace veltrane::host
