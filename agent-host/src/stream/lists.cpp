/*
 * Turns ACP update values into the host's list shapes and selects context references. text_member
 * is the shared guard: it reads a member only from an object, and only when that member is a text.
 * find_by_id and select walk arrays in order and return pointers into the caller's value, so those
 * pointers stay valid only while that value is left unchanged.
 */
#include "agent-host/src/stream/lists.hpp"

#include "base/regex.hpp"
#include "base/text.hpp"

namespace veltrane::host {
namespace {

using base::Json;

constexpr std::size_t kInstructionLimit = 400;
constexpr std::size_t kSourceTitleLimit = 200;

const Json* text_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? &*it : nullptr;
}

// A template, so the const and non-const find_item_by_id overloads share one body; decltype yields
// Json* or const Json* to match items.
template <class Items>
auto find_by_id(Items& items, std::string_view id) -> decltype(&items[0]) {
  if (!items.is_array()) return nullptr;
  for (auto& item : items) {
    const Json* item_id = text_member(item, "id");
    if (item_id != nullptr && item_id->template get_ref<const std::string&>() == id) return &item;
  }
  return nullptr;
}

template <class Keep>
std::vector<const Json*> select(const Json& items, Keep keep) {
  std::vector<const Json*> selected;
  if (!items.is_array()) return selected;
  for (const Json& item : items) {
    if (keep(item)) selected.push_back(&item);
  }
  return selected;
}

}  // namespace

Json plan_entry_of(const Json& entry) {
  const Json* content = text_member(entry, "content");
  const Json* status = text_member(entry, "status");
  Json plan_entry = Json::object();
  plan_entry["content"] = content != nullptr ? *content : Json("");
  // A missing, non-text or empty status becomes "pending"; for example, {"status": ""} and
  // {"status": 3} both give pending.
  plan_entry["status"] = status != nullptr && !status->get_ref<const std::string&>().empty() ? *status : Json("pending");
  return plan_entry;
}

Json collect_plan_entries(const Json& entries) {
  Json plan = Json::array();
  if (!entries.is_array()) return plan;
  // Every element yields an entry, so a non-object element gives content "" and status pending.
  for (const Json& entry : entries) plan.push_back(plan_entry_of(entry));
  return plan;
}

Json* find_item_by_id(Json& items, std::string_view id) { return find_by_id(items, id); }
const Json* find_item_by_id(const Json& items, std::string_view id) { return find_by_id(items, id); }

Json collect_tour_steps(const Json& steps, std::size_t limit) {
  Json tour = Json::array();
  if (!steps.is_array()) return tour;
  for (const Json& source : steps) {
    // The limit is checked before each element, so a limit of 0 gives an empty array; elements
    // without texts still take a slot.
    if (tour.size() == limit) break;
    const Json* step = text_member(source, "step");
    const Json* instruction = text_member(source, "instruction");
    Json tour_step = Json::object();
    tour_step["step"] = step != nullptr ? *step : Json("");
    tour_step["instruction"] =
        instruction != nullptr ? base::clip_utf16(instruction->get_ref<const std::string&>(), kInstructionLimit) : "";
    tour.push_back(std::move(tour_step));
  }
  return tour;
}

Json collect_fetch_sources(std::string_view output, std::size_t limit) {
  // A title, one space, then an http or https address in parentheses that end the line; the
  // address holds no whitespace and no ")".
  static const base::Regex kSourceLine(R"(^(.+) \((https?://[^\s)]+)\)$)");
  Json sources = Json::array();
  std::size_t start = 0;
  // start may equal the size, so a last line without a line feed is still read; after it, start
  // passes the size and the loop ends. An empty output reads one empty line.
  while (sources.size() < limit && start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    // Trimmed before matching, so whitespace around a line does not defeat the anchors.
    std::string_view line = base::trim_white_space(output.substr(start, end - start));
    start = end + 1;
    auto match = kSourceLine.find(line);
    if (!match) continue;
    Json source = Json::object();
    // The greedy title stops before the last " (", and any extra spaces left before it are trimmed
    // away.
    source["title"] = base::clip_utf16(base::trim_white_space(match->group(1)), kSourceTitleLimit);
    source["url"] = std::string(match->group(2));
    sources.push_back(std::move(source));
  }
  return sources;
}

std::vector<std::string_view> collect_location_paths(const Json& locations, std::size_t limit) {
  std::vector<std::string_view> paths;
  if (!locations.is_array()) return paths;
  for (const Json& location : locations) {
    if (paths.size() == limit) break;
    const Json* path = text_member(location, "path");
    // Empty paths are skipped and, like missing ones, do not use up the limit.
    if (path != nullptr && !path->get_ref<const std::string&>().empty()) {
      paths.push_back(path->get_ref<const std::string&>());
    }
  }
  return paths;
}

std::vector<std::string> collect_value_texts(const Json& values) {
  std::vector<std::string> texts;
  if (!values.is_array()) return texts;
  for (const Json& value : values) texts.push_back(base::value_text(value));
  return texts;
}

std::vector<const Json*> collect_labelled_items(const Json& items) { return select(items, has_id_and_label); }

std::vector<const Json*> collect_context_items(const Json& refs) { return select(refs, is_standalone_context_ref); }

std::vector<std::string> collect_context_lines(const std::vector<const Json*>& items,
                                               const std::vector<AttachmentLabel>& labels) {
  std::vector<std::string> lines;
  // One line per item, so lines match items by position.
  lines.reserve(items.size());
  for (const Json* item : items) lines.push_back(context_ref_line(*item, labels));
  return lines;
}

std::vector<const Json*> collect_file_items(const Json& refs) { return select(refs, is_labelled_file); }

}  // namespace veltrane::host
