// The program's date-time text: UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ", as records, presence and the
// relay write it. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "base/clock.hpp"

namespace veltrane::base {

// `unix_ms` (milliseconds since 1970-01-01T00:00:00Z, negative before it) as the date-time text
// of the proleptic Gregorian calendar. The year has at least four digits (a negative year keeps
// its minus sign inside the four places; 10000 and later take five or more); every other field
// has its fixed width. Defined for every 64-bit input.
std::string format_unix_ms(std::int64_t unix_ms);

// The wall clock's current time in milliseconds since 1970 (0 when it reads before 1970).
std::int64_t unix_ms_now(const Clock& clock);

// format_unix_ms of unix_ms_now.
std::string format_now(const Clock& clock = system_clock());

}  // namespace veltrane::base
