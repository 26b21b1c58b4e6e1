// Client ids of the chat messages the agent host creates, and look-ups by them.
//
// Every message the agent host adds to a chat thread gets a new client id (`cid`) from new_cid;
// one process-wide counter serves all of them, so ids stay unique even when two are taken in the
// same nanosecond on different threads. The look-ups are linear scans over what the caller
// passes (and holds the lock of); they allocate nothing but a returned copy.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <tuple>

#include "base/clock.hpp"
#include "base/json.hpp"

namespace veltrane::host {

// The id text: "h", the nanoseconds in lower-case hexadecimal, the counter value in lower-case
// hexadecimal, both without leading zeros and with nothing between them.
std::string client_id_text(std::uint64_t unix_nanos, std::uint64_t counter);

// A new client id: client_id_text of the clock's nanoseconds since 1970 (0 before 1970) and the
// next value of the process-wide counter (starting at 0). Thread-safe.
std::string new_cid(const base::Clock& clock = base::system_clock());

// Whether `message` has the client id `cid`: its `cid` is a text equal to `cid`; a message that is
// not an object, or whose `cid` is missing or not a text, matches only the empty cid.
bool has_cid(const base::Json& message, std::string_view cid);

// The first message of a list (a std::vector<Json>, a JSON array, a span) that has the client
// id `cid`, as a pointer into the list (const for a const list); null when none matches.
template <class Messages>
auto find_by_cid(Messages& messages, std::string_view cid) -> decltype(&*std::begin(messages)) {
  for (auto& message : messages) {
    if (has_cid(message, cid)) return &message;
  }
  return nullptr;
}

// The last message of a list that has the client id `cid`, searched from the end: a turn's own
// message is among the newest rows, while a thread may hold hundreds of older ones; null when
// none matches.
template <class Messages>
auto find_newest_by_cid(Messages& messages, std::string_view cid) -> decltype(&*std::begin(messages)) {
  for (auto it = std::rbegin(messages); it != std::rend(messages); ++it) {
    if (has_cid(*it, cid)) return &*it;
  }
  return nullptr;
}

// The row's `cid` text, else empty.
std::string get_record_cid(const base::Json& row);

}  // namespace veltrane::host
