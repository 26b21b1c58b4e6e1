/*
 * Finds and updates the tool items of a turn's assistant messages through a per-message index kept
 * in TurnState::tool_lists, keyed by message cid. Lookups create an empty index entry for a
 * message the first time it is seen, so prune_turn_tool_lists has to drop entries for messages the
 * thread no longer holds. stamp_tool_item also records subagent tool calls in the turn data,
 * taking the turn lock while the caller holds the thread's lock.
 */
#include "agent-host/src/turn/turn_tools.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "agent-host/src/chat/history.hpp"
#include "agent-host/src/cid.hpp"
#include "agent-host/src/turn/subagents.hpp"
#include "agent-host/src/turn/turn_state.hpp"

namespace veltrane::host {

using base::Json;

namespace {

bool is_finished_status(const Json& item) {
  auto status = base::text_at(item, "status");
  return status == "completed" || status == "failed";
}

Json* tool_items(Json& message) {
  Json* tools = message.is_object() ? base::find_key(message, "acp_tools") : nullptr;
  return tools && tools->is_array() ? tools : nullptr;
}

}  // namespace

ToolListState& turn_tool_list(TurnState& turn, const Json& message) {
  const std::string_view cid = base::text_at(message, "cid");
  auto found = turn.tool_lists.find(cid);
  // A message seen for the first time gets an empty state here, so every lookup leaves an entry
  // behind.
  if (found == turn.tool_lists.end()) found = turn.tool_lists.emplace(std::string(cid), ToolListState{}).first;
  return found->second;
}

Json* find_tool_item(TurnState& turn, Json& message, std::string_view id) {
  Json* tools = tool_items(message);
  if (!tools) return nullptr;
  Json* item = turn_tool_list(turn, message).index.find(*tools, id);
  return item && item->is_object() ? item : nullptr;
}

bool message_has_tool(TurnState& turn, std::string_view id, Json& message) {
  return find_tool_item(turn, message, id) != nullptr;
}

std::optional<std::pair<Json*, Json*>> find_newest_tool_item(TurnState& turn, std::vector<Json>& messages,
                                                             std::string_view id) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    // Newest message first, so a tool id present in two messages resolves to the later one; each
    // message with a tool list visited gains an index entry.
    if (Json* item = find_tool_item(turn, *it, id)) return std::pair{&*it, item};
  }
  return std::nullopt;
}

std::optional<std::string> find_tool_owner_cid(TurnState& turn, std::vector<Json>& messages,
                                               std::string_view current_cid, std::string_view id) {
  // The current message is tried first, so an update for the streaming message answers none
  // without scanning older messages.
  if (Json* current = find_newest_by_cid(messages, current_cid); current && message_has_tool(turn, id, *current)) {
    return std::nullopt;
  }
  if (auto holder = find_newest_tool_item(turn, messages, id)) return std::string(base::text_at(*holder->first, "cid"));
  return std::nullopt;
}

bool apply_turn_message_update(TurnState& turn, Json& message, const Json& update) {
  return apply_session_update(message, update, turn_tool_list(turn, message), kStandardTotalBudget);
}

void prune_turn_tool_lists(TurnState& turn, const std::vector<Json>& messages) {
  // Looked at once the kept states outnumber the messages: forgetting costs a new index later.
  if (turn.tool_lists.size() <= messages.size() / 2 + 8) return;
  std::unordered_set<std::string_view> held;
  for (const Json& message : messages) held.insert(base::text_at(message, "cid"));
  std::erase_if(turn.tool_lists, [&](const auto& entry) { return !held.contains(entry.first); });
}

std::optional<std::pair<std::string, std::int64_t>> stamp_tool_item(TurnState& turn, Json& message,
                                                                    const Json& update, std::int64_t now_ms) {
  auto id = std::string(base::text_at(update, "toolCallId"));
  if (id.empty()) return std::nullopt;
  auto details = subagent_tool_details(update);
  Json* item = find_tool_item(turn, message, id);
  if (!item) return std::nullopt;
  // `at` is set only once, so later updates keep the time of the first one.
  if (!item->contains("at")) (*item)["at"] = now_ms;
  std::optional<std::pair<std::string, std::int64_t>> result;
  if (is_finished_status(*item) && !item->contains("end")) {
    (*item)["end"] = now_ms;
    // Falls back to now_ms, a zero duration, when `at` is not an integer or is an unsigned value
    // beyond the int64 range.
    std::int64_t started = now_ms;
    const Json& at = (*item)["at"];
    if (at.is_number_integer()) {
      if (at.is_number_unsigned()) {
        auto value = at.get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          started = static_cast<std::int64_t>(value);
        }
      } else {
        started = at.get<std::int64_t>();
      }
    }
    // Example: `at` 1000 and now 1500 give (id, 500). Since `end` is now written, a later finished
    // update returns none.
    result.emplace(id, now_ms - started);
  }
  if (details) {
    Json& sub = (*item)["sub"];
    // A missing `sub` becomes an object; an existing `sub` that is not an object is left as is and
    // gets no details.
    if (sub.is_null()) sub = Json::object();
    if (sub.is_object()) {
      for (auto& [key, value] : details->second.items()) sub[key] = std::move(value);
    }
    turn.data.update([&](TurnData& data) {
      // The id is registered once, and only while fewer than kKeptSubagents are kept; once the
      // list is full, the seen set is not consulted or grown.
      if (data.subagent_tool_ids.size() < kKeptSubagents && data.subagent_tool_seen.insert(id).second) {
        data.subagent_tool_ids.push_back(id);
      }
    });
  }
  // A subagent session's own item ("sub:") takes its duration from the registry instead.
  if (result && !id.starts_with("sub:")) {
    Json* sub = base::find_key(*item, "sub");
    if (sub && sub->is_object() && !sub->contains("ms")) (*sub)["ms"] = result->second;
  }
  return result;
}

}  // namespace veltrane::host
