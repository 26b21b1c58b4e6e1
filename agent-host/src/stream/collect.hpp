// The list walks of the update stream: plan entries of a plan update, a tool item found by its id,
// tour steps, the sources a fetch tool printed, the paths of a tool call's locations, the texts of
// a tool call's content and the display texts of plain values. Pure; nothing fails.
//
// An "optional array" argument is used as a list when it is an array and counts as an empty list
// otherwise.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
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

// The first element that is an object whose `id` is a text equal to `id`; nullptr when none.
base::Json* find_item_by_id(base::Json& items, std::string_view id);
const base::Json* find_item_by_id(const base::Json& items, std::string_view id);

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
