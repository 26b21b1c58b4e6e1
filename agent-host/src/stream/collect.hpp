// The list walks of the update stream: plan entries of a plan update, a tool item found by its id
// (by a walk, or through an index kept beside a growing list), tour steps, the sources a fetch tool printed, the paths of a tool call's locations, the texts of
// a tool call's content and the display texts of plain values. Pure; nothing fails.
//
// An "optional array" argument is used as a list when it is an array and counts as an empty list
// otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"

namespace veltrane::host {

// The text of an ACP content block: a text value itself, an object of `type` "text" its `text`
// (empty when that is not a text), anything else (an image block, null) the empty text. The view
// points into `block`.
std::string_view content_block_text(const base::Json& block);

// One `PlanEntry`: `content` (the entry's `content` when a text, else empty) then `status` (the
// entry's `status` when a non-empty text, else "pending"); nothing else of the entry.
base::Json plan_entry_of(const base::Json& entry);
// One `PlanEntry` per element of the optional array, in order.
base::Json collect_plan_entries(const base::Json& entries);
// The same, but no more than a record of `budget` bytes could hold: once the entries' compact
// text would pass `budget` (counted from below: their texts' bytes and the JSON around them), the
// plan ends with the entry that passes it, its content cut to the first byte that does. A plan
// over the budget so stays over it, at a size bounded by the budget.
base::Json collect_plan_entries(const base::Json& entries, std::size_t budget);

// The first element that is an object whose `id` is a text equal to `id`; nullptr when none.
base::Json* find_item_by_id(base::Json& items, std::string_view id);
const base::Json* find_item_by_id(const base::Json& items, std::string_view id);

// A hash of texts that finds a std::string key by a std::string_view.
struct TextKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Where the items of a list sit by their `id`, beside a list that grows at its end and loses
// elements at its start only, so that finding one costs the same however long the list is. The
// index checks what it finds: a list changed behind its back (another length, another item at a
// place it knew) is indexed again, once, from the list itself. With several items of one id, the
// first is found, as find_item_by_id does, and once it is dropped the next one of that id (the
// index links each item to the next of its id).
class ItemIndex {
 public:
  // The first item of `items` whose `id` is the text `id`; nullptr when none.
  base::Json* find(base::Json& items, std::string_view id);
  // `items` has just gained its last element.
  void appended(const base::Json& items);
  // Removes the first `count` elements of `items` (all of them at most).
  void drop_front(base::Json& items, std::size_t count);
  // The place of an element counted from the first element the list ever had: it stays the same
  // while earlier elements are dropped. `position` is the element's index in the list now.
  std::uint64_t ordinal(std::size_t position) const { return first_ + position; }
  // How many elements the index has looked at: one per item found while it is current, the whole
  // list each time it indexes it again.
  std::uint64_t examined() const { return examined_; }

 private:
  void rebuild(const base::Json& items);
  void add(const base::Json& item, std::uint64_t ordinal);

  // The ordinals of the first and the last item of an id.
  struct Span {
    std::uint64_t first;
    std::uint64_t last;
  };
  static constexpr std::uint64_t kNoNext = UINT64_MAX;

  std::unordered_map<std::string, Span, TextKeyHash, std::equal_to<>> ordinals_;
  // Per element the index holds, in list order: the ordinal of the next item of its id, kNoNext
  // when there is none (or the element has no text id).
  std::deque<std::uint64_t> next_;
  std::uint64_t first_ = 0;  // the ordinal of the list's first element
  std::size_t known_ = 0;    // how many elements the index holds
  std::uint64_t examined_ = 0;
};

// The first `limit` elements of the optional array as tour steps: `step` (a text, else empty) and
// `instruction` (a text cut to 400 UTF-16 units, else empty). Every element yields a step.
base::Json collect_tour_steps(const base::Json& steps, std::size_t limit);

// The lines of a fetch tool's output that read "title (http(s)://address)" once trimmed, as
// objects `title` (trimmed, cut to 200 UTF-16 units) and `url`; at most `limit`.
base::Json collect_fetch_sources(std::string_view text, std::size_t limit);

// The non-empty text `path` of each location, in order, at most `limit`; views into `locations`.
std::vector<std::string_view> collect_location_paths(const base::Json& locations,
                                                     std::size_t limit);

// content_block_text of the `content` of each element whose `type` is "content", empty texts left
// out; views into `content`.
std::vector<std::string_view> collect_content_texts(const base::Json& content);

// value_text of each element of the optional array.
std::vector<std::string> collect_value_texts(const base::Json& values);

}  // namespace veltrane::host
