#include "agent-host/src/stream/message.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "agent-host/src/stream/actions.hpp"
#include "agent-host/src/stream/collect.hpp"
#include "agent-host/src/stream/labels.hpp"
#include "base/numbers.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"

namespace veltrane::host {

namespace {

using base::Json;

const base::Regex kFencedBlock{"^```[A-Za-z0-9_-]*\\n([\\s\\S]*?)\\n?```$"};

constexpr std::size_t kNoteLimit = 1000;
constexpr std::size_t kOutputLimit = 4000;
constexpr std::size_t kDiffSideLimit = 6000;
constexpr std::size_t kMaxPaths = 20;
constexpr std::size_t kMaxSources = 10;
constexpr std::size_t kPartialLineLimit = 200;
// The smallest compact text of a tool item (`{"id":"","kind":"x","status":"x"}`) and its comma:
// a record of B bytes holds at most B / 34 of them.
constexpr std::size_t kSmallestToolItem = 34;
// How often (in tool calls added) the diffs and outputs of a body are weighed.
constexpr std::size_t kWeighEvery = 64;

// The object's text under `key`, or nullptr when it is missing or not a text.
std::string* text_slot(Json& object, std::string_view key) {
  Json* value = base::find_key(object, key);
  return value ? value->get_ptr<std::string*>() : nullptr;
}

bool has_content(Json& message) {
  const std::string* content = text_slot(message, "content");
  return content && !content->empty();
}

// Sets `key` to `value`: in place when the key exists, appended otherwise.
void put(Json& object, std::string_view key, Json value) {
  if (Json* slot = base::find_key(object, key)) {
    *slot = std::move(value);
  } else {
    object[std::string(key)] = std::move(value);
  }
}

// A kept text holds at least this many bytes once it was cut: a character is at most three
// bytes per UTF-16 unit, so its last kKeptTextUnits units are among them.
constexpr std::size_t kKeptTailBytes = 3 * kKeptTextUnits + 4;

bool is_continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The end of a text that holds its last kKeptTextUnits units, from the first character that
// starts in its last kKeptTailBytes bytes; the text itself when it is no longer.
std::string_view tail_bytes(std::string_view text) {
  if (text.size() <= kKeptTailBytes) return text;
  std::size_t from = text.size() - kKeptTailBytes;
  while (from < text.size() && is_continuation_byte(text[from])) ++from;
  return text.substr(from);
}

// Cuts a text that has grown past kKeptTextBytes back to its kept end, in a buffer of its size:
// the long one is freed, not kept as spare room.
void keep_text_end(std::string& text) {
  if (text.size() <= kKeptTextBytes) return;
  std::string kept = kept_text_end(text);
  text.swap(kept);
}

// Appends `text` to the text under `key`; a missing or non-text value counts as empty. In place,
// and only the kept end stays: a long answer is never copied whole for one more chunk, nor held
// beyond what its readers look at.
void append_text(Json& object, std::string_view key, std::string_view text) {
  std::string* slot = text_slot(object, key);
  if (!slot) {
    put(object, key, Json(kept_text_end(text)));
    return;
  }
  if (text.size() > kKeptTextBytes) {
    // The chunk alone holds all that is kept: what came before it goes.
    *slot = kept_text_end(text);
    return;
  }
  slot->append(text);
  keep_text_end(*slot);
}

void mark_paragraph_break(Json& message) {
  if (has_content(message)) put(message, "par_break", true);
}

bool apply_message_chunk(Json& message, const Json& update) {
  const Json* block = base::find_key(update, "content");
  const std::string_view text = block ? content_block_text(*block) : std::string_view();
  if (text.empty()) return false;
  if (base::erase_key(message, "par_break")) {
    std::string* content = text_slot(message, "content");
    if (content && !content->empty() && content->back() != '\n') content->append("\n\n");
  }
  append_text(message, "content", text);
  return true;
}

bool apply_thought_chunk(Json& message, const Json& update) {
  const Json* block = base::find_key(update, "content");
  const std::string_view text = block ? content_block_text(*block) : std::string_view();
  if (text.empty()) return false;
  mark_paragraph_break(message);
  append_text(message, "thinking", text);
  return true;
}

bool is_finished_status(std::string_view status) {
  return status == "completed" || status == "failed";
}

Json& tool_list(Json& message) {
  Json* tools = base::find_key(message, "acp_tools");
  if (!tools) {
    message["acp_tools"] = Json::array();
    return message["acp_tools"];
  }
  if (!tools->is_array()) *tools = Json::array();
  return *tools;
}

// The oldest tool items a body keeps beyond those a record could hold.
std::size_t most_tool_items(std::size_t record_budget) {
  const std::size_t storable = record_budget / kSmallestToolItem + 1;
  return storable + storable / 8;
}

// The bytes of an item's diff and output texts: less than what they add to its compact text.
std::size_t output_bytes(const Json& item) {
  std::size_t bytes = 0;
  if (const Json* diff = base::find_key(item, "diff")) {
    for (const char* key : {"path", "old_text", "new_text"}) bytes += base::text_at(*diff, key).size();
  }
  return bytes + base::text_of(base::find_key(item, "output")).size();
}

void remove_outputs(Json& item) {
  base::erase_key(item, "diff");
  base::erase_key(item, "output");
}

// A record leaves out the diffs and outputs of its oldest tool calls until it fits: an item
// behind newer ones whose diffs and outputs alone pass the budget never keeps its own. Those are
// removed (the newer ones must pass twice the budget, so that a newer diff replaced by a smaller
// one does not bring an older one back), looking only at items added since the last time.
void remove_unstorable_outputs(Json& tools, ToolListState& state, std::size_t record_budget) {
  const std::uint64_t first = state.index.ordinal(0);
  const std::size_t bare = state.bare_before > first ? static_cast<std::size_t>(state.bare_before - first) : 0;
  std::size_t newer = 0;
  for (std::size_t position = tools.size(); position > bare; --position) {
    if (newer > record_budget && newer - record_budget > record_budget) {
      for (std::size_t older = bare; older < position; ++older) remove_outputs(tools[older]);
      state.bare_before = state.index.ordinal(position);
      return;
    }
    newer += output_bytes(tools[position - 1]);
  }
}

// Drops the oldest tool items that no record could hold, an eighth at a time, and counts them.
void bound_tool_list(Json& message, Json& tools, ToolListState& state, std::size_t record_budget) {
  const std::size_t most = most_tool_items(record_budget);
  if (tools.size() > most + most / 8) {
    const std::size_t dropped = tools.size() - most;
    state.index.drop_front(tools, dropped);
    std::uint64_t before = 0;
    if (const Json* trimmed = base::find_key(message, "acp_tools_trimmed"); trimmed && trimmed->is_number_unsigned()) {
      before = trimmed->get<std::uint64_t>();
    }
    put(message, "acp_tools_trimmed", before + dropped);
  }
  if (++state.added_since_pass >= kWeighEvery) {
    state.added_since_pass = 0;
    remove_unstorable_outputs(tools, state, record_budget);
  }
}

Json* find_tool(ToolListState& state, Json& tools, std::string_view id) {
  return state.walk ? find_item_by_id(tools, id) : state.index.find(tools, id);
}

// An item the record would never give a diff or output keeps none after an update either.
void keep_bare(Json& tools, const Json& item, const ToolListState& state) {
  const auto position = static_cast<std::size_t>(&item - tools.get_ref<Json::array_t&>().data());
  if (state.index.ordinal(position) < state.bare_before) remove_outputs(tools[position]);
}

bool apply_tool_call(Json& message, const Json& update, ToolListState& state, std::size_t record_budget) {
  const std::string_view id = base::text_at(update, "toolCallId");
  const std::string_view kind_text = base::text_at(update, "kind");
  const std::string_view kind = kind_text.empty() ? std::string_view("other") : kind_text;
  const std::string_view status = base::text_at(update, "status");
  mark_paragraph_break(message);

  Json item = Json::object();
  item["id"] = id;
  item["kind"] = kind;
  item["status"] = status.empty() ? std::string_view("pending") : status;
  Json labels = describe_tool_call(base::text_at(update, "title"), kind);
  for (auto& [key, value] : labels.items()) item[key] = std::move(value);
  const Json* content = base::find_key(update, "content");
  static const Json kNull;
  const Json& content_value = content ? *content : kNull;
  if (auto diff = diff_of_content(content_value)) item["diff"] = std::move(*diff);
  if (const Json* locations = base::find_key(update, "locations")) {
    if (auto paths = location_paths(*locations, kind)) item["paths"] = std::move(*paths);
  }
  const Json* meta = base::find_key(update, "_meta");
  const Json* claude = meta ? base::find_key(*meta, "claudeCode") : nullptr;
  const std::string_view parent =
      claude ? base::text_of(base::find_key(*claude, "parentToolUseId")) : std::string_view();
  if (!parent.empty()) item["parent"] = parent;
  if (kind == "think" || kind == "execute") {
    std::string note = tool_content_text(content_value, kNoteLimit);
    if (!note.empty()) item["note"] = std::move(note);
  }

  Json& tools = tool_list(message);
  Json* existing = id.empty() || tools.empty() ? nullptr : find_tool(state, tools, id);
  if (!existing) {
    tools.push_back(std::move(item));
    if (!state.walk) state.index.appended(tools);
    bound_tool_list(message, tools, state, record_budget);
    return true;
  }
  // A call announced again without a status keeps its finished status: settling would otherwise
  // turn the reset "pending" into "failed" for a call that had completed.
  const bool keep_status =
      status.empty() && is_finished_status(base::text_of(base::find_key(*existing, "status")));
  for (auto& [key, value] : item.items()) {
    if (keep_status && key == "status") continue;
    put(*existing, key, std::move(value));
  }
  keep_bare(tools, *existing, state);
  return true;
}

bool apply_tool_call_update(Json& message, const Json& update, ToolListState& state) {
  Json* tools = base::find_key(message, "acp_tools");
  if (!tools || !tools->is_array()) return false;
  Json* item = find_tool(state, *tools, base::text_at(update, "toolCallId"));
  if (!item) return false;
  if (const std::string_view status = base::text_at(update, "status"); !status.empty()) {
    put(*item, "status", status);
  }
  if (const std::string_view kind = base::text_at(update, "kind"); !kind.empty()) {
    put(*item, "kind", kind);
  }
  const std::string kind(base::text_of(base::find_key(*item, "kind")));
  if (const std::string_view title = base::text_at(update, "title"); !title.empty()) {
    Json labels = describe_tool_call(title, kind);
    for (auto& [key, value] : labels.items()) put(*item, key, std::move(value));
  }
  const Json* content = base::find_key(update, "content");
  static const Json kNull;
  const Json& content_value = content ? *content : kNull;
  auto diff = diff_of_content(content_value);
  const bool has_diff = diff.has_value();
  if (diff) put(*item, "diff", std::move(*diff));
  if (const Json* locations = base::find_key(update, "locations")) {
    if (auto paths = location_paths(*locations, kind)) put(*item, "paths", std::move(*paths));
  }
  if (!has_diff) apply_tool_output(*item, content_value);
  keep_bare(*tools, *item, state);
  return true;
}

bool apply_plan(Json& message, const Json& update, std::size_t record_budget) {
  const Json* entries = base::find_key(update, "entries");
  Json plan = entries && entries->is_array() ? collect_plan_entries(*entries, record_budget) : Json::array();
  mark_paragraph_break(message);
  put(message, "acp_plan", std::move(plan));
  return true;
}

// A usage figure: a JSON number, or a text that holds a decimal number once trimmed.
std::optional<double> usage_number(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  const auto* text = value->get_ptr<const std::string*>();
  if (!text) return std::nullopt;
  std::string_view digits = base::trim_white_space(*text);
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
  double number = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return number;
}

void apply_usage(Json& message, const Json& update) {
  const auto used = usage_number(base::find_key(update, "used"));
  const auto size = usage_number(base::find_key(update, "size"));
  if (!used || !size || !std::isfinite(*used) || !std::isfinite(*size) || !(*size > 0)) return;
  put(message, "acp_usage",
      Json{{"used", base::round_to_int64(*used)}, {"size", base::round_to_int64(*size)}});
}

}  // namespace

std::string kept_text_end(std::string_view text) {
  if (text.size() <= kKeptTextBytes) return std::string(text);
  return base::clip_history_text(tail_bytes(text), kKeptTextUnits);
}

Json new_assistant_message() {
  return Json{{"role", "assistant"}, {"streaming", true},      {"acp", true},
              {"content", ""},       {"thinking", ""},         {"acp_tools", Json::array()},
              {"acp_plan", nullptr}};
}

bool apply_session_update(Json& message, const Json& update) {
  ToolListState tools;
  tools.walk = true;
  return apply_session_update(message, update, tools, std::numeric_limits<std::size_t>::max());
}

bool apply_session_update(Json& message, const Json& update, ToolListState& tools, std::size_t record_budget) {
  const std::string_view kind = base::text_at(update, "sessionUpdate");
  if (kind == "agent_message_chunk") return apply_message_chunk(message, update);
  if (kind == "agent_thought_chunk") return apply_thought_chunk(message, update);
  if (kind == "tool_call") return apply_tool_call(message, update, tools, record_budget);
  if (kind == "tool_call_update") return apply_tool_call_update(message, update, tools);
  if (kind == "plan") return apply_plan(message, update, record_budget);
  if (kind == "usage_update") apply_usage(message, update);
  return false;
}

bool is_finished_tool_update(const Json& update) {
  const std::string_view kind = base::text_at(update, "sessionUpdate");
  return (kind == "tool_call" || kind == "tool_call_update") &&
         is_finished_status(base::text_at(update, "status"));
}

void settle_turn_message(Json& message, std::string_view end_status,
                         std::string_view fallback_text) {
  base::erase_key(message, "streaming");
  base::erase_key(message, "par_break");
  Json* tools = base::find_key(message, "acp_tools");
  if (tools && tools->is_array() && !tools->empty()) {
    for (Json& item : *tools) {
      const std::string_view status = base::text_of(base::find_key(item, "status"));
      if (status == "pending" || status == "in_progress") put(item, "status", "failed");
    }
  } else {
    base::erase_key(message, "acp_tools");
  }
  const Json* plan = base::find_key(message, "acp_plan");
  if (!plan || !plan->is_array() || plan->empty()) base::erase_key(message, "acp_plan");
  if (!base::truthy(base::find_key(message, "thinking"))) base::erase_key(message, "thinking");
  if (std::string* content = text_slot(message, "content"); content && !content->empty()) {
    ActionsSplit split = split_actions_block(*content);
    *content = std::move(split.text);
    if (!split.directives.empty()) put(message, "actions", std::move(split.directives));
  }
  const bool cancelled = end_status == "cancelled";
  if (!has_content(message) && !cancelled) put(message, "content", fallback_text);
  if (cancelled) put(message, "stopped", true);
}

std::string tool_content_text(const Json& content, std::size_t limit) {
  if (!content.is_array()) return {};
  std::string joined;
  for (const std::string_view text : collect_content_texts(content)) {
    if (!joined.empty()) joined += '\n';
    joined += text;
  }
  std::string text(base::trim_white_space(joined));
  if (text.starts_with("```")) {
    if (const auto block = kFencedBlock.find(text)) {
      text = std::string(base::trim_end_white_space(block->group(1)));
    }
  }
  if (text.size() <= limit || base::utf16_length(text) <= limit) return text;
  std::string tail = base::clip_history_text(text, limit);
  std::string_view kept = tail;
  if (const auto line_feed = kept.find('\n'); line_feed != std::string_view::npos) {
    if (base::utf16_length(kept.substr(0, line_feed)) < kPartialLineLimit) {
      kept.remove_prefix(line_feed + 1);
    }
  }
  std::string result = "\u2026\n";
  result += kept;
  return result;
}

std::optional<Json> diff_of_content(const Json& content) {
  if (!content.is_array()) return std::nullopt;
  for (const Json& element : content) {
    if (base::text_at(element, "type") != "diff") continue;
    const Json* new_text = base::find_key(element, "newText");
    const Json* old_text = base::find_key(element, "oldText");
    const bool has_new = new_text && !new_text->is_null();
    const bool has_old = old_text && !old_text->is_null();
    if (!has_new && !has_old) continue;
    static const Json kNull;
    return Json{{"path", base::text_at(element, "path")},
                {"old_text", clip_diff_side(old_text ? *old_text : kNull)},
                {"new_text", clip_diff_side(new_text ? *new_text : kNull)}};
  }
  return std::nullopt;
}

std::string clip_diff_side(const Json& value) {
  const std::string_view text = base::text_of(&value);
  if (text.size() <= kDiffSideLimit || base::utf16_length(text) <= kDiffSideLimit) {
    return std::string(text);
  }
  return base::clip_utf16(text, kDiffSideLimit) + "\n[... truncated]";
}

std::optional<Json> location_paths(const Json& locations, std::string_view kind) {
  if ((kind != "delete" && kind != "edit" && kind != "move") || !locations.is_array()) {
    return std::nullopt;
  }
  const auto paths = collect_location_paths(locations, kMaxPaths);
  if (paths.empty()) return std::nullopt;
  Json list = Json::array();
  for (const std::string_view path : paths) list.push_back(path);
  return list;
}

void apply_tool_output(Json& item, const Json& content) {
  std::string text = tool_content_text(content, kOutputLimit);
  if (text.empty() || text == base::text_of(base::find_key(item, "note"))) return;
  const std::string_view kind = base::text_of(base::find_key(item, "kind"));
  const bool failed = base::text_of(base::find_key(item, "status")) == "failed";
  if (kind == "fetch") {
    Json sources = collect_fetch_sources(text, kMaxSources);
    if (!sources.empty()) put(item, "sources", std::move(sources));
    return;
  }
  if (kind == "execute" || kind == "think" || failed) put(item, "output", std::move(text));
}

}  // namespace veltrane::host
