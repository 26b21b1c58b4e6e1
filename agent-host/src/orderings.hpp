// The fixed orders of the agent host's lists. Each sorts in place with std::stable_sort, so
// elements that compare equal keep their input order, and gives every element a place however
// malformed it is. Comparisons read the compared fields straight from the elements.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "agent-host/src/tools/presence.hpp"
#include "base/json.hpp"

namespace veltrane::host {

// The user's devices for the relay's stagger: the `preferred` device first, then ready devices,
// then by `device` text (device_sorts_before).
void sort_devices_by_readiness(std::span<base::Json> devices, std::string_view preferred);

// Adapter entries of the agent status and inventory documents: by `brand`, then by `model`; for
// each, an entry without a text value comes before every text, texts in byte order.
void sort_models_step(std::span<base::Json> entries);

// A turn's tool-call items: active ones (`status` exactly "pending" or "in_progress") first,
// then the larger `at` first. An `at` that is not an integer within the signed 64-bit range
// counts as 0.
void sort_turn_items_by_status(std::span<const base::Json*> items);
void sort_turn_items_by_status(std::span<base::Json*> items);

// How long an adapter or session has been idle.
struct IdleTime {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;  // below 1,000,000,000
};

// A duration as an IdleTime; a negative one counts as none.
IdleTime idle_time_of(std::chrono::nanoseconds idle);

// Longest idle first: larger seconds, then larger nanoseconds. `idle_of(element)` gives the
// element's IdleTime; the agent code closes or parks from the front.
template <class Element, class IdleOf>
void sort_by_two_counts_desc(std::span<Element> list, IdleOf idle_of);

// Recently seen devices of the presence value: the larger seen time first.
void sort_presence_entries(std::span<RecentDevice> entries);

// Devices of the host record as (key, seen time in Unix milliseconds): the smaller seen time
// first, so the least recently seen are dropped first.
void sort_host_entries(std::span<std::pair<std::string, std::int64_t>> entries);

// A file of the land script's history folder and its last write (a Windows file time).
struct HistoryFile {
  std::string name;
  std::int64_t last_write = 0;
};

// Newest first: the larger last-write time first.
void sort_change_entries_desc(std::span<HistoryFile> files);

// Implementation.

bool idle_sorts_before(const IdleTime& a, const IdleTime& b);

template <class Element, class IdleOf>
void sort_by_two_counts_desc(std::span<Element> list, IdleOf idle_of) {
  std::stable_sort(list.begin(), list.end(),
                   [&](const Element& a, const Element& b) { return idle_sorts_before(idle_of(a), idle_of(b)); });
}

}  // namespace veltrane::host
