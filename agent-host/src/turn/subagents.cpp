/*
 * Turns an adapter's subagent traffic into ACP session updates for the parent turn's messages and
 * keeps one entry per announced subagent session in the registry. track_subagent_update dispatches
 * on the update's `sessionUpdate`. A "subagent_update" creates or updates an entry through
 * apply_subagent_state. A "session_message" becomes content on the item of the known session it
 * concerns. Other updates of a known child session are nested under that child's item or counted
 * into its details. Updates of a child session give nothing until that session has been announced,
 * and the registry keeps at most kKeptSubagents entries by dropping the oldest.
 */
#include "agent-host/src/turn/subagents.hpp"

#include <cmath>

#include "base/numbers.hpp"
#include "base/text.hpp"

namespace veltrane::host {

using base::Json;

namespace {

// Item ids are this prefix plus the session id, so session "s1" has the item "sub:s1";
// entry_of_item and subagent_view strip it to find the entry again.
constexpr std::string_view kItemPrefix = "sub:";

std::string item_id_of(std::string_view session_id) {
  std::string id(kItemPrefix);
  id.append(session_id);
  return id;
}

// The entry that an item id names, or nullptr.
SubagentEntry* entry_of_item(SubagentRegistry& registry, std::string_view item_id) {
  // An id without the prefix names no entry. "sub:" alone looks up the empty key, which
  // apply_subagent_state never stores.
  if (!item_id.starts_with(kItemPrefix)) return nullptr;
  auto found = registry.entries.find(std::string(item_id.substr(kItemPrefix.size())));
  return found == registry.entries.end() ? nullptr : &found->second;
}

SubagentEntry* entry_of_session(SubagentRegistry& registry, std::string_view session_id) {
  // An empty id never names an entry, so an absent `childSessionId`, sender or recipient cannot
  // match one.
  if (session_id.empty()) return nullptr;
  auto found = registry.entries.find(std::string(session_id));
  return found == registry.entries.end() ? nullptr : &found->second;
}

std::string_view trimmed_text(const Json& object, std::string_view key) {
  return base::trim_white_space(base::text_at(object, key));
}

// A figure that counts: a JSON number, zero or positive and finite, rounded half away from zero
// and clamped to the unsigned 64-bit range.
std::optional<std::uint64_t> counted_number(const Json* value) {
  // Unsigned integers are kept whole and negative integers are refused. A double like 3.7 gives 4,
  // while NaN, infinity or -1.5 give none.
  if (value == nullptr || !value->is_number()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto whole = value->get<std::int64_t>();
    if (whole < 0) return std::nullopt;
    return static_cast<std::uint64_t>(whole);
  }
  const double number = value->get<double>();
  if (!std::isfinite(number) || number < 0) return std::nullopt;
  return base::round_to_uint64(number);
}

// "in_progress", "failed", "completed", or empty when no state is understood.
std::string status_of(const Json& update) {
  // The state may be a text ("running") or an object {"state": ..., "stopReason": ...}.
  const Json& state = base::json_member(update, "state");
  std::string_view name;
  const Json* stop = nullptr;
  if (state.is_string()) {
    name = state.get_ref<const std::string&>();
  } else if (state.is_object()) {
    name = base::text_at(state, "state");
    // The object's own stopReason is taken first; the update's top-level one is the fallback.
    if (const Json* own = base::find_key(state, "stopReason"); own != nullptr && own->is_string()) stop = own;
  }
  if (stop == nullptr) {
    if (const Json* outer = base::find_key(update, "stopReason"); outer != nullptr && outer->is_string()) stop = outer;
  }
  // For example, "idle" with stopReason "cancelled" gives "failed", "idle" with "end_turn" or no
  // reason gives "completed", and any other name gives empty, which callers treat as no status
  // change.
  if (name == "running" || name == "requires_action") return "in_progress";
  if (name == "idle") {
    const std::string_view reason = stop ? std::string_view(stop->get_ref<const std::string&>()) : std::string_view();
    if (reason == "error" || reason == "refusal" || reason == "cancelled") return "failed";
    return "completed";
  }
  return {};
}

// {"claudeCode": {"parentToolUseId": "sub:" + parent}}
Json parent_meta(std::string_view parent) {
  // Parent "p" gives parentToolUseId "sub:p", the parent's own item id, so a subagent started by a
  // subagent shows under that subagent's item.
  Json claude = Json::object();
  claude["parentToolUseId"] = item_id_of(parent);
  Json meta = Json::object();
  meta["claudeCode"] = std::move(claude);
  return meta;
}

// The item's creating tool_call. Status and `_meta` are left out when there is no status, or when
// the turn's own session started it.
Json announcement(std::string_view item_id, const SubagentEntry& entry) {
  Json update = Json::object();
  update["sessionUpdate"] = "tool_call";
  update["toolCallId"] = item_id;
  update["kind"] = "think";
  update["title"] = entry.title;
  if (!entry.status.empty()) update["status"] = entry.status;
  if (!entry.parent.empty()) update["_meta"] = parent_meta(entry.parent);
  return update;
}

// The copy of a child session's tool call nested under the subagent's item; none when its
// `_meta` or `_meta`.`claudeCode` holds something that cannot take the parent.
std::optional<Json> nested_tool_call(const Json& update, const std::string& item_id) {
  // The copy keeps the caller's update untouched. An absent or null `_meta` or `claudeCode`
  // becomes an empty object, so only a present non-object value refuses. Existing keys such as
  // toolName survive beside the added parentToolUseId.
  Json copy = update;
  Json& meta = copy["_meta"];
  if (meta.is_null()) meta = Json::object();
  if (!meta.is_object()) return std::nullopt;
  Json& claude = meta["claudeCode"];
  if (claude.is_null()) claude = Json::object();
  if (!claude.is_object()) return std::nullopt;
  claude["parentToolUseId"] = item_id;
  return copy;
}

SubagentUpdates child_session_update(SubagentRegistry& registry, const std::string& child,
                                     std::string_view kind, const Json& update) {
  SubagentEntry* entry = entry_of_session(registry, child);
  // Updates of a child session without an entry give nothing, not even a passed-through update.
  if (entry == nullptr) return {};
  const std::string item_id = item_id_of(child);
  SubagentUpdates out;
  if (kind == "tool_call") {
    auto nested = nested_tool_call(update, item_id);
    // A `_meta` that cannot take the parent: the call is passed on as the agent sent it.
    out.updates.push_back(nested ? std::move(*nested) : update);
    const Json* id = base::find_key(update, "toolCallId");
    // The id counts once: tool calls "a", "b", "a" set `tools` to 1, then 2, then leave it. Once
    // the set holds kKeptSubagentTools ids, the count stops growing, but the call itself is still
    // passed on.
    if (id != nullptr && id->is_string() && entry->tool_ids.size() < kKeptSubagentTools &&
        entry->tool_ids.insert(id->get<std::string>()).second) {
      entry->details["tools"] = static_cast<std::uint64_t>(entry->tool_ids.size());
      out.changed.push_back(item_id);
    }
  } else if (kind == "tool_call_update") {
    // Updates of a nested call pass unchanged; the parent link rides only on the tool_call that
    // created it.
    out.updates.push_back(update);
  } else if (kind == "usage_update") {
    if (auto used = counted_number(base::find_key(update, "used"))) {
      entry->details["tokens"] = *used;
      out.changed.push_back(item_id);
    }
  } else if (kind == "config_option_update") {
    const Json& options = base::json_member(update, "configOptions");
    // A non-array `configOptions` or an empty currentValue on the first model option gives
    // nothing. Kinds other than the four here fall through with no updates at all.
    if (!options.is_array()) return {};
    for (const Json& option : options) {
      if (base::text_at(option, "category") != "model" && base::text_at(option, "id") != "model") continue;
      const std::string_view model = base::text_at(option, "currentValue");
      if (model.empty()) return {};
      entry->details["model"] = model;
      out.changed.push_back(item_id);
      break;
    }
  }
  return out;
}

SubagentUpdates session_message(SubagentRegistry& registry, const Json& update) {
  const std::string_view recipient = base::text_at(update, "recipientSessionId");
  const std::string_view sender = base::text_at(update, "senderSessionId");
  // Text comes from every non-blank block joined by newlines; a message with only blank text gives
  // nothing.
  const std::string text = collect_text_blocks(collect_subagent_items(base::find_key(update, "content")));
  if (text.empty()) return {};
  std::string_view session;
  bool to = true;
  // The recipient is tried first. A message to a known session re-sends that session's whole item
  // with the text as content. A message from a known session becomes a tool_call_update carrying
  // the text.
  if (entry_of_session(registry, recipient) != nullptr) {
    session = recipient;
  } else if (entry_of_session(registry, sender) != nullptr && sender != recipient) {
    session = sender;
    to = false;
  } else {
    return {};
  }
  // The key is id, session and direction, e.g. "m7>s1:true", so one message can count once to a
  // session and once from it. Messages without an id are never deduplicated.
  if (const std::string_view message_id = base::text_at(update, "messageId"); !message_id.empty()) {
    std::string key(message_id);
    key.append(">").append(session).append(":").append(to ? "true" : "false");
    // The set is emptied whole at its bound, after which an earlier message id is accepted again.
    if (registry.delivered.size() >= kKeptDeliveries) registry.delivered.clear();
    if (!registry.delivered.insert(std::move(key)).second) return {};
  }
  // Found again rather than kept from the check above; it is still there since nothing in between
  // removes entries.
  const SubagentEntry& entry = *entry_of_session(registry, session);
  const std::string item_id = item_id_of(session);
  Json made = Json::object();
  if (to) {
    made["sessionUpdate"] = "tool_call";
    made["toolCallId"] = item_id;
    made["kind"] = "think";
    made["title"] = entry.title;
    made["content"] = text_tool_content(text);
    if (!entry.status.empty()) made["status"] = entry.status;
    if (!entry.parent.empty()) made["_meta"] = parent_meta(entry.parent);
  } else {
    made["sessionUpdate"] = "tool_call_update";
    made["toolCallId"] = item_id;
    made["content"] = text_tool_content(text);
  }
  SubagentUpdates out;
  out.updates.push_back(std::move(made));
  return out;
}

}  // namespace

SubagentRegistry new_subagent_registry() { return {}; }

bool is_subagent_update(const Json& params) {
  if (!base::text_at(params, "childSessionId").empty()) return true;
  const std::string_view kind = base::text_at(base::json_member(params, "update"), "sessionUpdate");
  return kind == "subagent_update" || kind == "session_message";
}

SubagentUpdates track_subagent_update(SubagentRegistry& registry, const Json& params) {
  const Json& update = base::json_member(params, "update");
  const std::string child(base::text_at(params, "childSessionId"));
  const std::string_view kind = base::text_at(update, "sessionUpdate");
  if (kind == "subagent_update") return apply_subagent_state(registry, child, update);
  if (kind == "session_message") return session_message(registry, update);
  // An update without a child that is neither kind above passes on unchanged, with no item marked
  // changed.
  if (child.empty()) {
    SubagentUpdates out;
    out.updates.push_back(update);
    return out;
  }
  return child_session_update(registry, child, kind, update);
}

SubagentUpdates apply_subagent_state(SubagentRegistry& registry, std::string_view child, const Json& update) {
  const std::string session(base::text_at(update, "sessionId"));
  if (session.empty()) return {};
  // An announcement from a child session no entry knows is dropped, so only subagents started from
  // the turn's own session or from a known subagent are kept.
  if (!child.empty() && entry_of_session(registry, child) == nullptr) return {};
  const std::string item_id = item_id_of(session);
  const std::string status = status_of(update);
  const std::string_view description = trimmed_text(update, "description");
  const std::string_view title = trimmed_text(update, "title");

  SubagentUpdates out;
  if (SubagentEntry* entry = entry_of_session(registry, session)) {
    // The `type` is set from the first non-empty description only; later descriptions leave it.
    if (!description.empty() && !entry->details.contains("type")) {
      entry->details["type"] = description;
      out.changed.push_back(item_id);
    }
    // With neither title nor status there is no update, only the `changed` list, which may be
    // empty.
    if (title.empty() && status.empty()) return out;
    Json made = Json::object();
    made["sessionUpdate"] = "tool_call_update";
    made["toolCallId"] = item_id;
    if (!title.empty()) {
      made["title"] = title;
      entry->title = title;
    }
    if (!status.empty()) {
      made["status"] = status;
      entry->status = status;
    }
    out.updates.push_back(std::move(made));
    return out;
  }

  SubagentEntry entry;
  entry.parent = child;
  // For example, description "Explore" with no title gives the title "Explore" and the type
  // "Explore"; neither gives "Subagent".
  entry.title = !title.empty() ? title : !description.empty() ? description : std::string_view("Subagent");
  entry.status = status;
  if (!description.empty()) entry.details["type"] = description;
  out.updates.push_back(announcement(item_id, entry));
  out.changed.push_back(item_id);
  if (registry.ids.size() >= kKeptSubagents) {
    // The oldest goes: later updates of it are those of a session no entry knows.
    registry.entries.erase(registry.ids.front());
    registry.ids.erase(registry.ids.begin());
  }
  // The eviction above runs before the insert, so `ids` and `entries` never exceed kKeptSubagents.
  registry.entries.emplace(session, std::move(entry));
  registry.ids.push_back(session);
  return out;
}

std::optional<Json> subagent_view(const SubagentRegistry& registry, std::string_view item_id) {
  if (!item_id.starts_with(kItemPrefix)) return std::nullopt;
  auto found = registry.entries.find(std::string(item_id.substr(kItemPrefix.size())));
  if (found == registry.entries.end()) return std::nullopt;
  // The details are returned by value, so callers can change the result without touching the
  // entry.
  return found->second.details;
}

void record_subagent_ms(SubagentRegistry& registry, std::string_view item_id, std::int64_t ms) {
  if (ms < 0) return;
  SubagentEntry* entry = entry_of_item(registry, item_id);
  // The first non-negative duration stays; later ones, and ids without an entry, leave the details
  // as they are.
  if (entry == nullptr || entry->details.contains("ms")) return;
  entry->details["ms"] = ms;
}

std::optional<std::pair<std::string, Json>> subagent_tool_details(const Json& update) {
  std::string id(base::text_at(update, "toolCallId"));
  if (id.empty()) return std::nullopt;
  const Json& claude = base::json_member(base::json_member(update, "_meta"), "claudeCode");
  const std::string_view kind = base::text_at(update, "sessionUpdate");
  Json details = Json::object();
  if (kind == "tool_call") {
    const std::string_view tool = base::text_at(claude, "toolName");
    // Only tool_call checks the tool name. A tool_call_update of any call gives details when its
    // response carries one of the figures below.
    if (tool != "Task" && tool != "Agent") return std::nullopt;
    const Json& input = base::json_member(update, "rawInput");
    if (auto type = trimmed_text(input, "subagent_type"); !type.empty()) details["type"] = type;
    if (auto model = trimmed_text(input, "model"); !model.empty()) details["model"] = model;
    return std::pair{std::move(id), std::move(details)};
  }
  if (kind != "tool_call_update") return std::nullopt;
  const Json& response = base::json_member(claude, "toolResponse");
  // For example, a response {"totalTokens": 1200, "totalDurationMs": 3400.4} gives {"tokens":
  // 1200, "ms": 3400}.
  if (auto tokens = counted_number(base::find_key(response, "totalTokens"))) details["tokens"] = *tokens;
  if (auto tools = counted_number(base::find_key(response, "totalToolUseCount"))) details["tools"] = *tools;
  if (auto ms = counted_number(base::find_key(response, "totalDurationMs"))) details["ms"] = *ms;
  if (auto model = base::text_at(response, "model"); !model.empty()) details["model"] = model;
  if (details.empty()) return std::nullopt;
  return std::pair{std::move(id), std::move(details)};
}

Json text_tool_content(std::string_view text) {
  Json inner = Json::object();
  inner["type"] = "text";
  inner["text"] = text;
  Json block = Json::object();
  block["type"] = "content";
  block["content"] = std::move(inner);
  return Json::array({std::move(block)});
}

std::vector<Json> collect_subagent_items(const Json* content) {
  if (content == nullptr || content->is_null()) return {};
  // Array elements are copied. Any other non-null value, even a bare text, counts as a single
  // block.
  if (content->is_array()) return std::vector<Json>(content->begin(), content->end());
  return {*content};
}

std::string collect_text_blocks(const std::vector<Json>& blocks) {
  std::string joined;
  bool first = true;
  for (const Json& block : blocks) {
    std::string_view text;
    if (block.is_string()) {
      text = block.get_ref<const std::string&>();
    } else {
      text = base::text_at(block, "text");
    }
    // Blocks whose text is blank are skipped, but kept texts are joined untrimmed. For example,
    // ["hi", {"text": "  "}, {"text": "there"}] gives "hi\nthere".
    if (base::trim_white_space(text).empty()) continue;
    if (!first) joined.push_back('\n');
    joined.append(text);
    first = false;
  }
  return joined;
}

}  // namespace veltrane::host
