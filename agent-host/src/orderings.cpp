/*
 * Each order here is a std::stable_sort with a comparator that reads the elements' fields
 * directly. Malformed JSON fields fall to fixed default places instead of failing. Both turn-item
 * overloads, for const and mutable pointers, share one template so they produce the same order.
 * idle_time_of splits a duration into whole seconds plus the remaining nanoseconds, and
 * idle_sorts_before compares those pairs for the header's idle sort.
 */
#include "agent-host/src/orderings.hpp"

#include <algorithm>
#include <limits>

#include "agent-host/src/relay/core.hpp"

namespace veltrane::host {
namespace {

// -1, 0 or 1: a missing text before every text, texts in byte order.
int compare_optional_text(const std::string* a, const std::string* b) {
  // When either is null the result is (a present) minus (b present): both null gives 0, a null
  // gives -1, b null gives 1.
  if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
  int c = a->compare(*b);
  // This folds compare's arbitrary sign into -1, 0 or 1.
  return (c > 0) - (c < 0);
}

bool is_active(const base::Json& item) {
  const std::string* status = base::find_text(item, "status");
  // A missing status, a non-text status, or any other status text counts as inactive.
  return status != nullptr && (*status == "pending" || *status == "in_progress");
}

std::int64_t item_at(const base::Json& item) {
  const base::Json* it = base::find_key(item, "at");
  if (it == nullptr) return 0;
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    // An unsigned value above the int64 maximum (for example 2^63) is taken as 0, so it does not
    // wrap to a negative time.
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? 0
               : static_cast<std::int64_t>(value);
  }
  // Floating-point numbers, strings and other types all give 0.
  return it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

bool turn_item_sorts_before(const base::Json& a, const base::Json& b) {
  const bool a_active = is_active(a);
  // When both are active or both inactive, the larger "at" goes first. Equal times keep their
  // input order because the sort is stable.
  if (a_active != is_active(b)) return a_active;
  return item_at(a) > item_at(b);
}

template <class Pointer>
void sort_turn_items(std::span<Pointer> items) {
  // The comparator takes const pointers, to which both the const and the mutable pointer element
  // types convert.
  std::stable_sort(items.begin(), items.end(),
                   [](const base::Json* a, const base::Json* b) { return turn_item_sorts_before(*a, *b); });
}

}  // namespace

void sort_devices_by_readiness(std::span<base::Json> devices, std::string_view preferred) {
  std::stable_sort(devices.begin(), devices.end(), [preferred](const base::Json& a, const base::Json& b) {
    return device_sorts_before(preferred, a, b);
  });
}

void sort_models_step(std::span<base::Json> entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const base::Json& a, const base::Json& b) {
    if (int c = compare_optional_text(base::find_text(a, "brand"), base::find_text(b, "brand")); c != 0) return c < 0;
    return compare_optional_text(base::find_text(a, "model"), base::find_text(b, "model")) < 0;
  });
}

void sort_turn_items_by_status(std::span<const base::Json*> items) { sort_turn_items(items); }
void sort_turn_items_by_status(std::span<base::Json*> items) { sort_turn_items(items); }

IdleTime idle_time_of(std::chrono::nanoseconds idle) {
  // Zero or a negative duration gives {0, 0}.
  if (idle.count() <= 0) return {};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(idle);
  // duration_cast truncates, so for a positive duration the remainder is below one second. For
  // example, 2,500,000,000 ns becomes {2, 500000000}.
  return {static_cast<std::uint64_t>(seconds.count()), static_cast<std::uint32_t>((idle - seconds).count())};
}

bool idle_sorts_before(const IdleTime& a, const IdleTime& b) {
  if (a.seconds != b.seconds) return a.seconds > b.seconds;
  return a.nanos > b.nanos;
}

void sort_presence_entries(std::span<RecentDevice> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const RecentDevice& a, const RecentDevice& b) { return a.seen_ms > b.seen_ms; });
}

void sort_host_entries(std::span<std::pair<std::string, std::int64_t>> entries) {
  // Ascending by seen time; equal times keep their input order.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
}

void sort_change_entries_desc(std::span<HistoryFile> files) {
  std::stable_sort(files.begin(), files.end(),
                   [](const HistoryFile& a, const HistoryFile& b) { return a.last_write > b.last_write; });
}

}  // namespace veltrane::host
