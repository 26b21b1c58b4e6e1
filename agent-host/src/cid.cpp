/*
 * Builds client ids from wall-clock nanoseconds and a process-wide atomic counter, and matches
 * message rows by their cid text.
 */
#include "agent-host/src/cid.hpp"

#include <atomic>

#include <fmt/format.h>

namespace veltrane::host {
namespace {

std::atomic<std::uint64_t> cid_counter{0};

}  // namespace

std::string client_id_text(std::uint64_t unix_nanos, std::uint64_t counter) {
  // 255 ns and counter 1 give "hff1".
  return fmt::format("h{:x}{:x}", unix_nanos, counter);
}

std::string new_cid(const base::Clock& clock) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch());
  // A clock before 1970 gives a negative count, which is clamped to 0.
  const std::uint64_t unix_nanos = nanos.count() < 0 ? 0 : static_cast<std::uint64_t>(nanos.count());
  // Relaxed order suffices, because only the distinctness of each fetched value matters.
  return client_id_text(unix_nanos, cid_counter.fetch_add(1, std::memory_order_relaxed));
}

bool has_cid(const base::Json& message, std::string_view cid) {
  const base::Json* value = base::find_key(message, "cid");
  if (value != nullptr && value->is_string()) return value->get_ref<const std::string&>() == cid;
  return cid.empty();
}

std::string get_record_cid(const base::Json& row) { return std::string(base::text_at(row, "cid")); }

}  // namespace veltrane::host
