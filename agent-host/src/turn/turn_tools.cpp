#include "agent-host/src/turn/turn_tools.hpp"

#include <algorithm>
#include <limits>

#include "agent-host/src/cid.hpp"
#include "agent-host/src/turn/subagents.hpp"
#include "agent-host/src/turn/turn_state.hpp"

namespace veltrane::host {

using base::Json;

namespace {

bool item_has_id(const Json& item, std::string_view id) {
  if (!item.is_object()) return false;
  auto found = item.find("id");
  return found != item.end() && found->is_string() && found->get_ref<const std::string&>() == id;
}

bool is_finished_status(const Json& item) {
  auto status = base::text_at(item, "status");
  return status == "completed" || status == "failed";
}

}  // namespace

Json* find_tool_item(Json& message, std::string_view id) {
  if (!message.is_object()) return nullptr;
  auto tools = message.find("acp_tools");
  if (tools == message.end() || !tools->is_array()) return nullptr;
  for (auto& item : *tools) {
    auto found = item.is_object() ? item.find("id") : item.end();
    if (found != item.end() && found->is_string() && found->get_ref<const std::string&>() == id) return &item;
  }
  return nullptr;
}

bool message_has_tool(std::string_view id, const Json& message) {
  if (!message.is_object()) return false;
  auto tools = message.find("acp_tools");
  if (tools == message.end() || !tools->is_array()) return false;
  for (const auto& item : *tools) {
    if (item_has_id(item, id)) return true;
  }
  return false;
}

std::optional<std::string> find_tool_owner_cid(const std::vector<Json>& messages, std::string_view current_cid,
                                               std::string_view id) {
  if (const Json* current = find_newest_by_cid(messages, current_cid); current && message_has_tool(id, *current)) {
    return std::nullopt;
  }
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (message_has_tool(id, *it)) return std::string(base::text_at(*it, "cid"));
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::int64_t>> stamp_tool_item(TurnState& turn, Json& message,
                                                                    const Json& update, std::int64_t now_ms) {
  auto id = std::string(base::text_at(update, "toolCallId"));
  if (id.empty()) return std::nullopt;
  auto details = subagent_tool_details(update);
  Json* item = find_tool_item(message, id);
  if (!item) return std::nullopt;
  if (!item->contains("at")) (*item)["at"] = now_ms;
  std::optional<std::pair<std::string, std::int64_t>> result;
  if (is_finished_status(*item) && !item->contains("end")) {
    (*item)["end"] = now_ms;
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
    result.emplace(id, now_ms - started);
  }
  if (details) {
    Json& sub = (*item)["sub"];
    if (sub.is_null()) sub = Json::object();
    if (sub.is_object()) {
      for (auto& [key, value] : details->second.items()) sub[key] = std::move(value);
    }
    turn.data.update([&](TurnData& data) {
      auto& ids = data.subagent_tool_ids;
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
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
