// The list steps of the update stream: plan entries of a `plan` update, a tool-call item by its
// id, the steps of a tour directive, the sources named in a fetch tool's output, the paths of a
// tool call's locations, the texts of a tool call's content and of plain values, and the
// selections of a message's context references.
//
// All of them are pure: they read JSON values the caller owns (and holds the chat thread's lock
// for) and return new lists, or references into the given list in its order; nothing fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "agent-host/src/stream/user_text.hpp"
#include "base/json.hpp"

namespace veltrane::host {

// Limits the update stream passes.
inline constexpr std::size_t kMaxTourSteps = 8;
inline constexpr std::size_t kMaxFetchSources = 10;
inline constexpr std::size_t kMaxLocationPaths = 20;

// One PlanEntry of a message's `acp_plan`: `content` (the ACP entry's `content` when a text, else
// "") then `status` (its `status` when a non-empty text, else "pending"); nothing else is copied.
base::Json plan_entry_of(const base::Json& entry);

// A JSON array of plan_entry_of each element of `entries` (empty when it is not an array).
base::Json collect_plan_entries(const base::Json& entries);

// The first element of the array `items` that is an object whose `id` is a text equal to `id`;
// null when there is none or `items` is not an array.
base::Json* find_item_by_id(base::Json& items, std::string_view id);
const base::Json* find_item_by_id(const base::Json& items, std::string_view id);

// TourSteps (`step`, then `instruction` cut to 400 UTF-16 units; "" where the source has no
// text) of the first `limit` elements of `steps` (an optional array), every element yielding one.
base::Json collect_tour_steps(const base::Json& steps, std::size_t limit);

// FetchSources (`title`, `url`) of the lines of a fetch tool's output that, trimmed, read
// "title (http://address)" or with https, in order, at most `limit`; the title trimmed and cut to
// 200 UTF-16 units. Other lines are skipped and do not count.
base::Json collect_fetch_sources(std::string_view output, std::size_t limit);

// The non-empty `path` texts of the location objects in `locations`, at most `limit`; skipped
// elements do not count. The views point into `locations`.
std::vector<std::string_view> collect_location_paths(const base::Json& locations, std::size_t limit);

// value_text of each element of `values` (none when it is not an array).
std::vector<std::string> collect_value_texts(const base::Json& values);

// Elements of an optional array whose `id` and `label` are truthy (has_id_and_label).
std::vector<const base::Json*> collect_labelled_items(const base::Json& items);

// Context references shown on a line of their own (is_standalone_context_ref).
std::vector<const base::Json*> collect_context_items(const base::Json& refs);

// context_ref_line of each item, in order, with the message's attachments.
std::vector<std::string> collect_context_lines(const std::vector<const base::Json*>& items,
                                               const std::vector<AttachmentLabel>& labels);

// Context references that are labelled files (is_labelled_file).
std::vector<const base::Json*> collect_file_items(const base::Json& refs);

}  // namespace veltrane::host
