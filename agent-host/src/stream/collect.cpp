/*
 * Walks JSON lists from the update stream into plain values, and maintains ItemIndex, which maps
 * item ids to positions in a list that grows at its end and loses items at its start. The index
 * stores each id's first and last ordinal, counted from the list's first-ever element. It links
 * each element to the next one with the same id through next_, which stays aligned with list
 * positions. Every lookup checks the item it lands on, and a mismatch in length or id makes it
 * rebuild from the list itself.
 */
#include "agent-host/src/stream/collect.hpp"

#include <algorithm>

#include "base/regex.hpp"
#include "base/text.hpp"

namespace veltrane::host {

namespace {

using base::Json;

const base::Regex kFetchSource{"^(.+) \\((https?://[^\\s)]+)\\)$"};

constexpr std::size_t kMaxStepInstruction = 400;
constexpr std::size_t kMaxSourceTitle = 200;

const Json& empty_list() {
  static const Json empty = Json::array();
  return empty;
}

// Non-array values read as an empty list, so every walk below treats null, objects and texts as
// having no elements.
const Json& as_list(const Json& value) { return value.is_array() ? value : empty_list(); }

// Cuts `text` to its first `bytes` bytes, or a little more: up to the start of a character.
void cut_to_first_past(std::string& text, std::size_t bytes) {
  while (bytes < text.size() && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) ++bytes;
  // Bytes of the form 10xxxxxx continue a character, so the cut moves past them first. Cutting the
  // two-byte "é" at 1 keeps both bytes, and a cut at or past the end leaves the text whole.
  if (bytes < text.size()) text.resize(bytes);
}

}  // namespace

std::string_view content_block_text(const Json& block) {
  if (const auto* text = block.get_ptr<const std::string*>()) return *text;
  if (base::text_at(block, "type") == "text") return base::text_at(block, "text");
  return {};
}

Json plan_entry_of(const Json& entry) {
  const std::string_view status = base::text_at(entry, "status");
  return Json{{"content", base::text_at(entry, "content")},
              {"status", status.empty() ? std::string_view("pending") : status}};
}

Json collect_plan_entries(const Json& entries) {
  Json plan = Json::array();
  for (const Json& entry : as_list(entries)) plan.push_back(plan_entry_of(entry));
  return plan;
}

Json collect_plan_entries(const Json& entries, std::size_t budget) {
  // `{"content":"","status":""}` and the comma before the next one.
  constexpr std::size_t kEntryFrame = 27;
  Json plan = Json::array();
  std::size_t size = 1;  // the brackets, the last entry's comma counting for the closing one
  for (const Json& entry : as_list(entries)) {
    Json made = plan_entry_of(entry);
    std::string& status = made["status"].get_ref<std::string&>();
    std::string& content = made["content"].get_ref<std::string&>();
    size += kEntryFrame;
    for (std::string* text : {&status, &content}) {
      if (size + text->size() > budget) {
        // Example: with budget 40, size 35 and content "abcdefgh", 35 + 8 > 40, so the content is
        // cut to 40 - 35 + 1 = 6 bytes, one byte past the budget. When the frame alone already
        // passes the budget, the cut is to zero bytes.
        cut_to_first_past(*text, budget >= size ? budget - size + 1 : 0);
        // A status over the budget leaves its entry with no content, since content follows status
        // in the count.
        if (text == &status) content.clear();
        plan.push_back(std::move(made));
        return plan;
      }
      size += text->size();
    }
    plan.push_back(std::move(made));
  }
  return plan;
}

Json* find_item_by_id(Json& items, std::string_view id) {
  return const_cast<Json*>(find_item_by_id(std::as_const(items), id));
}

const Json* find_item_by_id(const Json& items, std::string_view id) {
  for (const Json& item : as_list(items)) {
    const Json* item_id = base::find_key(item, "id");
    if (item_id && item_id->is_string() && item_id->get_ref<const std::string&>() == id) {
      return &item;
    }
  }
  return nullptr;
}

namespace {

bool item_id_is(const Json& item, std::string_view id) {
  const Json* item_id = base::find_key(item, "id");
  return item_id && item_id->is_string() && item_id->get_ref<const std::string&>() == id;
}

}  // namespace

Json* ItemIndex::find(Json& items, std::string_view id) {
  if (!items.is_array()) return nullptr;
  // A length the index did not see means appends or removals it was not told about, so it indexes
  // the list again before looking.
  if (known_ != items.size()) rebuild(items);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto found = ordinals_.find(id);
    if (found == ordinals_.end()) return nullptr;
    ++examined_;
    const std::uint64_t position = found->second.first - first_;
    if (position < items.size() && item_id_is(items[position], id)) return &items[position];
    // A wrong item at the expected position triggers one rebuild and one more try. A second miss
    // returns nullptr rather than looping.
    if (attempt == 0) rebuild(items);
  }
  return nullptr;
}

void ItemIndex::appended(const Json& items) {
  if (!items.is_array() || known_ + 1 != items.size()) {
    rebuild(items);
    return;
  }
  add(items.back(), first_ + known_);
  ++known_;
}

void ItemIndex::drop_front(Json& items, std::size_t count) {
  if (!items.is_array()) return;
  count = std::min(count, items.size());
  if (count == 0) return;
  const bool current = known_ == items.size();
  if (current) {
    // An id whose first item goes is found at its next one from now on.
    for (std::size_t i = 0; i < count; ++i) {
      const std::string_view id = base::text_of(base::find_key(items[i], "id"));
      const auto found = ordinals_.find(id);
      // Only an element that is the current first of its id moves that id's span. With ids A, A, B
      // and count 2, the first A hands over to the second, then the second A, now first and
      // without a next, is erased.
      if (found == ordinals_.end() || found->second.first != first_ + i) continue;
      if (next_[i] == kNoNext) {
        ordinals_.erase(found);
      } else {
        found->second.first = next_[i];
      }
    }
    // next_ is indexed by position relative to first_, so its front is removed together with the
    // list's front to stay aligned.
    next_.erase(next_.begin(), next_.begin() + static_cast<std::ptrdiff_t>(count));
  }
  items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(count));
  first_ += count;
  if (current) {
    known_ = items.size();
  } else {
    rebuild(items);
  }
}

void ItemIndex::rebuild(const Json& items) {
  ordinals_.clear();
  next_.clear();
  known_ = 0;
  for (const Json& item : as_list(items)) {
    add(item, first_ + known_);
    ++known_;
  }
  // A rebuild counts every element toward examined_, so full walks show up in that counter.
  examined_ += known_;
}

void ItemIndex::add(const Json& item, std::uint64_t ordinal) {
  // Every element gets a next_ slot, even without a text id, which keeps next_ in step with list
  // positions.
  next_.push_back(kNoNext);
  const Json* id = item.is_object() ? base::find_key(item, "id") : nullptr;
  if (!id || !id->is_string()) return;
  const auto [found, added] = ordinals_.try_emplace(id->get_ref<const std::string&>(), Span{ordinal, ordinal});
  if (added) return;
  // A repeated id links the previous last element of that id to this one, and this one becomes the
  // new last. The first ordinal is unchanged, so find still returns the first.
  next_[found->second.last - first_] = ordinal;
  found->second.last = ordinal;
}

Json collect_tour_steps(const Json& steps, std::size_t limit) {
  Json out = Json::array();
  for (const Json& step : as_list(steps)) {
    if (out.size() >= limit) break;
    out.push_back(Json{{"step", base::text_at(step, "step")},
                       {"instruction", base::clip_utf16(base::text_at(step, "instruction"),
                                                        kMaxStepInstruction)}});
  }
  return out;
}

Json collect_fetch_sources(std::string_view text, std::size_t limit) {
  Json sources = Json::array();
  std::size_t start = 0;
  // The <= lets the text after the last newline, or an empty text, be read as a line. start then
  // passes the end and stops the loop.
  while (start <= text.size() && sources.size() < limit) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = base::trim_white_space(text.substr(start, end - start));
    if (const auto match = kFetchSource.find(line)) {
      sources.push_back(
          Json{{"title", base::clip_utf16(base::trim_white_space(match->group(1)), kMaxSourceTitle)},
               {"url", match->group(2)}});
    }
    start = end + 1;
  }
  return sources;
}

std::vector<std::string_view> collect_location_paths(const Json& locations, std::size_t limit) {
  std::vector<std::string_view> paths;
  for (const Json& location : as_list(locations)) {
    if (paths.size() >= limit) break;
    const std::string_view path = base::text_of(base::find_key(location, "path"));
    if (!path.empty()) paths.push_back(path);
  }
  return paths;
}

std::vector<std::string_view> collect_content_texts(const Json& content) {
  std::vector<std::string_view> texts;
  for (const Json& item : as_list(content)) {
    if (base::text_at(item, "type") != "content") continue;
    const Json* block = base::find_key(item, "content");
    const std::string_view text = block ? content_block_text(*block) : std::string_view();
    if (!text.empty()) texts.push_back(text);
  }
  return texts;
}

std::vector<std::string> collect_value_texts(const Json& values) {
  std::vector<std::string> texts;
  for (const Json& value : as_list(values)) texts.push_back(base::value_text(value));
  return texts;
}

}  // namespace veltrane::host
