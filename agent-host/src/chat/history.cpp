#include "agent-host/src/chat/history.hpp"

#include "agent-host/src/chat/replay.hpp"
#include "agent-host/src/stream/message.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace veltrane::host {
namespace {

// A signed decimal of exactly field.size() characters: an optional sign, then only digits (at
// least one).
std::optional<std::int64_t> read_field(std::string_view field) {
  std::size_t at = 0;
  bool negative = false;
  if (field[0] == '+' || field[0] == '-') {
    negative = field[0] == '-';
    at = 1;
  }
  if (at == field.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; at < field.size(); ++at) {
    if (field[at] < '0' || field[at] > '9') return std::nullopt;
    value = value * 10 + (field[at] - '0');
  }
  return negative ? -value : value;
}

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace

std::optional<std::int64_t> parse_record_time(std::string_view text) {
  text = base::trim_white_space(text);
  if (text.size() < 19) return std::nullopt;
  for (std::size_t separator : {4, 7, 10, 13, 16}) {
    if (static_cast<unsigned char>(text[separator]) >= 0x80) return std::nullopt;
  }
  auto year = read_field(text.substr(0, 4));
  auto month = read_field(text.substr(5, 2));
  auto day = read_field(text.substr(8, 2));
  auto hour = read_field(text.substr(11, 2));
  auto minute = read_field(text.substr(14, 2));
  auto second = read_field(text.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;

  std::int64_t millis = 0;
  if (text.size() > 19 && text[19] == '.') {
    std::size_t digits = 0;
    for (std::size_t at = 20; at < text.size() && digits < 3 && text[at] >= '0' && text[at] <= '9'; ++at) {
      millis = millis * 10 + (text[at] - '0');
      ++digits;
    }
    for (; digits < 3; ++digits) millis *= 10;
  }

  // Day number of the proleptic Gregorian calendar, years counted from March.
  const std::int64_t y = *year - (*month < 3 ? 1 : 0);
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t year_of_era = y - 400 * era;
  const std::int64_t shifted_month = *month < 3 ? *month + 9 : *month - 3;
  const std::int64_t day_of_year = (153 * shifted_month + 2) / 5 + *day - 1;
  const std::int64_t day_of_era = 365 * year_of_era + year_of_era / 4 - year_of_era / 100 + day_of_year;
  const std::int64_t days = 146097 * era + day_of_era - 719468;
  return ((days * 86400 + *hour * 3600 + *minute * 60 + *second) * 1000) + millis;
}

namespace {

using base::Json;

constexpr std::size_t kContentLimit = 95000;
constexpr std::size_t kToolLogLimit = 95000;
constexpr std::size_t kActionsLimit = 19000;
constexpr std::string_view kEllipsis = "\u2026";

// A streaming message keeps only the end of its answer and reasoning: every form made of it here
// and every replay looks at no more of a text than that end.
static_assert(kKeptTextUnits > kContentLimit && kKeptTextUnits > kStandardTotalBudget &&
              kKeptTextUnits > kReplayBudget);

bool is_question_kind(std::string_view kind) {
  return kind == "ask" || kind == "plan" || kind == "approval";
}

// Whether an ask or approval is the agent's own, relayed to the workspace (`acp` and `relay`:
// the row's members of those names).
bool is_relayed_agent_question(std::string_view kind, const Json* acp, const Json* relay) {
  return (kind == "ask" || kind == "approval") && base::truthy(acp) && base::truthy(relay);
}

// The members of a row as its record form sees them, by reference: the row's own values in its
// order, changed as settling a question changes them, with the members the record takes out
// removed as base::erase_key removes them (the last member moves into the removed one's place).
// The record's extra is built from what is left, in that order, as a copy of the row worked on
// in place would have been, without copying the row: its answer may be long, and every store
// makes the record forms of the thread's rows while it holds the thread's lock.
class RowMembers {
 public:
  explicit RowMembers(const Json& row) {
    if (const auto* object = row.get_ptr<const Json::object_t*>()) {
      members_.reserve(object->size() + 2);
      for (const auto& [key, value] : *object) members_.emplace_back(key, &value);
    }
  }

  const Json* find(std::string_view key) const {
    for (const auto& [name, value] : members_) {
      if (name == key) return value;
    }
    return nullptr;
  }

  // Sets `key` in place when present, else appends it; `value` must outlive this view.
  void set(std::string_view key, const Json& value) {
    for (auto& [name, slot] : members_) {
      if (name == key) {
        slot = &value;
        return;
      }
    }
    members_.emplace_back(key, &value);
  }

  // Takes the member out; nothing when missing.
  const Json* take(std::string_view key) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].first != key) continue;
      const Json* value = members_[i].second;
      members_[i] = members_.back();
      members_.pop_back();
      return value;
    }
    return nullptr;
  }

  bool empty() const { return members_.empty(); }

  // The members left, copied into an object in their order.
  Json copy() const {
    Json object = Json::object();
    object.get_ref<Json::object_t&>().reserve(members_.size());
    for (const auto& [name, value] : members_) object[std::string(name)] = *value;
    return object;
  }

 private:
  std::vector<std::pair<std::string_view, const Json*>> members_;
};

bool member_truthy(const RowMembers& row, std::string_view key) { return base::truthy(row.find(key)); }

// The live state of a question is never stored: relayed agent questions lose their send mark,
// and questions that nothing can answer any more read as expired.
void settle_question_state(RowMembers& row) {
  static const Json kNoState;
  static const Json kExpired("expired");
  const std::string kind(base::text_of(row.find("kind")));
  if (!is_question_kind(kind)) return;
  const bool decided = member_truthy(row, "decided");
  if (!member_truthy(row, "state") && decided) return;
  row.set("state", kNoState);
  if (decided) return;
  if (is_relayed_agent_question(kind, row.find("acp"), row.find("relay"))) {
    row.take("sending");
  } else if (!member_truthy(row, "turn")) {
    row.set("decided", kExpired);
  }
}

// The record's answer text: at most kContentLimit units, a longer text its end behind an
// ellipsis. Only what is kept is copied.
std::string record_content(const Json* content) {
  const auto* text = content ? content->get_ptr<const std::string*>() : nullptr;
  if (!text) return {};
  if (text->size() > kContentLimit && base::utf16_length(*text) > kContentLimit) {
    return std::string(kEllipsis) + base::clip_history_text(*text, kContentLimit - 1);
  }
  return *text;
}

std::size_t text_size(const Json& value) { return json_to_text(value).size(); }

// Shortens the thinking to its last `per_item` units behind an ellipsis while the extra is over.
void shorten_thinking(Json& extra, std::size_t total, std::size_t per_item, std::size_t& length) {
  Json* thinking = base::find_key(extra, "thinking");
  if (!thinking || !thinking->is_string() || length <= total) return;
  const std::string& text = thinking->get_ref<const std::string&>();
  if (base::utf16_length(text) <= per_item) return;
  const std::size_t before = text_size(*thinking);
  *thinking = std::string(kEllipsis) + base::clip_history_text(text, per_item);
  length = length - before + text_size(*thinking);
}

void fit_extra(Json& extra, std::size_t total, std::size_t per_item, bool streaming) {
  std::size_t length = text_size(extra);
  if (streaming) shorten_thinking(extra, total, per_item, length);

  if (Json* tools = base::find_key(extra, "acp_tools"); tools && tools->is_array()) {
    for (auto& entry : *tools) {
      if (length <= total) break;
      if (!entry.is_object()) continue;
      if (!base::truthy(base::find_key(entry, "diff")) && !base::truthy(base::find_key(entry, "output"))) continue;
      const std::size_t before = text_size(entry);
      base::erase_key(entry, "diff");
      base::erase_key(entry, "output");
      length = length - before + text_size(entry);
    }
  }

  if (!streaming) shorten_thinking(extra, total, per_item, length);

  if (Json* tools = base::find_key(extra, "acp_tools"); tools && tools->is_array() && length > total) {
    std::size_t dropped = 0;
    while (length > total && dropped < tools->size()) {
      const std::size_t cost = text_size((*tools)[dropped]) + 1;
      length = cost >= length ? 0 : length - cost;
      ++dropped;
    }
    Json rest(tools->begin() + static_cast<std::ptrdiff_t>(dropped), tools->end());
    if (!rest.is_array()) rest = Json::array();
    *tools = std::move(rest);
    std::uint64_t previous = 0;
    if (const Json* trimmed = base::find_key(extra, "acp_tools_trimmed")) {
      if (trimmed->is_number_unsigned()) previous = trimmed->get<std::uint64_t>();
      if (trimmed->is_number_integer() && trimmed->get<std::int64_t>() >= 0) previous = trimmed->get<std::uint64_t>();
    }
    extra["acp_tools_trimmed"] = previous + dropped;
  }

  while (!fits_budget(extra, total) && !extra.empty()) {
    std::string largest;
    std::size_t largest_size = 0;
    bool first = true;
    for (const auto& [key, value] : extra.items()) {
      const std::size_t size = text_size(value);
      if (first || size > largest_size) {
        largest = key;
        largest_size = size;
        first = false;
      }
    }
    if (largest.empty()) break;
    base::erase_key(extra, largest);
  }
}

}  // namespace

std::string json_to_text(const base::Json& value) { return base::dump_json_compact(value); }

bool fits_budget(const base::Json& value, std::size_t n) {
  const std::string text = json_to_text(value);
  return text.size() <= n && base::utf16_length(text) <= n;
}

base::Json fit_value_to_budget(const base::Json& value, std::size_t n) {
  if (fits_budget(value, n)) return value;
  if (!value.is_array()) return nullptr;
  Json rest = value;
  while (!rest.empty() && !fits_budget(rest, n)) {
    const std::size_t cut = (rest.size() + 7) / 8;
    rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(cut));
  }
  return rest;
}

base::Json compact_message(const base::Json& row, std::size_t total, std::size_t per_item,
                           bool streaming) {
  RowMembers members(row);
  settle_question_state(members);
  members.take("cid");
  members.take("state");

  const Json* role = members.take("role");
  const Json* kind = members.take("kind");
  const Json* content = members.take("content");
  const Json* tool_log = members.take("tool_log");
  const Json* actions = members.take("actions");

  Json out = Json::object();
  out["role"] = role ? *role : Json("");
  out["kind"] = kind && base::truthy(*kind) ? *kind : Json("");
  out["content"] = record_content(content);
  out["tool_log"] = tool_log && base::truthy(*tool_log) ? fit_value_to_budget(*tool_log, kToolLogLimit) : Json(nullptr);
  out["actions"] = actions && base::truthy(*actions) ? fit_value_to_budget(*actions, kActionsLimit) : Json(nullptr);
  if (members.empty()) {
    out["extra"] = nullptr;
  } else {
    Json extra = members.copy();
    if (!fits_budget(extra, total)) fit_extra(extra, total, per_item, streaming);
    out["extra"] = std::move(extra);
  }
  return out;
}

std::string message_json_text(const base::Json& row) {
  return json_to_text(compact_message(row, kStandardTotalBudget, kStandardItemBudget, false));
}

base::Json message_from_record(const base::Json& record) {
  if (!record.is_object()) return Json{{"role", "assistant"}};
  const Json& extra = base::json_member(record, "extra");
  Json row = extra.is_object() ? extra : Json::object();
  // A held chat keeps 200 such rows: room for their keys is made once, to the key, rather than
  // grown by doubling (the role, the fields present, a question's two and the thread's cid).
  std::size_t keys = row.size() + 2;
  for (const char* key : {"kind", "content", "tool_log", "actions"}) keys += base::truthy(base::find_key(record, key));
  if (is_question_kind(base::text_at(record, "kind"))) keys += 2;
  row.get_ref<Json::object_t&>().reserve(keys);
  std::string role(base::text_at(record, "role"));
  row["role"] = role.empty() ? std::string("assistant") : role;
  for (const char* key : {"kind", "content", "tool_log", "actions"}) {
    if (const Json* value = base::find_key(record, key); base::truthy(value)) row[key] = *value;
  }
  std::string kind(base::text_at(row, "kind"));
  if (is_question_kind(kind)) {
    row["state"] = nullptr;
    if (!base::truthy(base::find_key(row, "decided")) && !base::truthy(base::find_key(row, "turn")) &&
        !is_relayed_agent_question(kind, base::find_key(row, "acp"), base::find_key(row, "relay"))) {
      row["decided"] = "expired";
    }
  }
  return row;
}

}  // namespace veltrane::host
