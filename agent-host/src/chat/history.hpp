// Chat history: the two forms of a chat message (the thread's row and the stored record) with
// the size budgets that bound every stored record, and the time texts that backend records and
// the web application carry.
//
// A row keeps more than a record can hold (live question states, long tool logs and thoughts,
// tool calls with diffs); compact_message gives the record form, whose compact JSON text is also
// the row's fingerprint: a row whose record form is unchanged costs no write. Everything here is
// a pure function of its arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace veltrane::host {

// A backend or workspace time text as Unix milliseconds (UTC): after trimming white space,
// year (4), month, day, hour, minute and second (2 each) at fixed byte positions, each separated
// by any one ASCII character (so "2024-05-06 07:08:09" and "2024-05-06T07:08:09" read alike),
// then an optional "." with fraction digits of which the first three count (12 is 120 ms; more
// are cut). A field may carry a sign ("+5", "-123"). Whatever follows, an offset included, is
// ignored: the time is always UTC. Fields are not checked against the calendar (month 13 is
// January of the next year). Nothing when the text does not have that shape.
std::optional<std::int64_t> parse_record_time(std::string_view text);

// The budgets of a record's `extra`: the standard ones (full stores, fingerprints, adoption) and
// the small ones of a streaming row between its full stores.
inline constexpr std::size_t kStandardTotalBudget = 190000;
inline constexpr std::size_t kStandardItemBudget = 20000;
inline constexpr std::size_t kStreamingTotalBudget = 32000;
inline constexpr std::size_t kStreamingItemBudget = 8000;

// The compact JSON text of a value (members in their order, non-ASCII as it stands).
std::string json_to_text(const base::Json& value);

// Whether the value's compact text has at most `n` bytes and at most `n` UTF-16 code units.
bool fits_budget(const base::Json& value, std::size_t n);

// A copy of the value when it fits `n`; for a list that does not, the list without its oldest
// entries (an eighth, rounded up, at a time) until it fits (possibly empty); null otherwise.
base::Json fit_value_to_budget(const base::Json& value, std::size_t n);

// The member `key` of `object`, or a shared null; never copies.
inline const base::Json& get_or_null(const base::Json& object, std::string_view key) {
  return base::json_member(object, key);
}

// The record form of a row: "role", "kind", "content" (at most 95000 UTF-16 code units; a longer
// text keeps its end behind an ellipsis), "tool_log" (fitted to 95000), "actions" (19000) and
// "extra" (every other member but "cid" and "state", fitted to `total`: diffs and outputs of the
// oldest tool calls first, then a long thinking, then the oldest tool calls, then the largest
// members). With `streaming` the thinking is shortened before the tool calls. Open questions are
// settled on the way: nothing live is stored.
base::Json compact_message(const base::Json& row, std::size_t total, std::size_t per_item,
                           bool streaming);

// The row's fingerprint: json_to_text of its record form with the standard budgets.
std::string message_json_text(const base::Json& row);

// The row of a stored record: its `extra` members, then "role" (default "assistant") and its
// truthy "kind", "content", "tool_log" and "actions"; a question that nothing can answer any more
// reads as "decided" "expired". A record that is no object gives {"role": "assistant"}.
base::Json message_from_record(const base::Json& record);

}  // namespace veltrane::host
