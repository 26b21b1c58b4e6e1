// Chat history: reading the time texts that backend records and the web application carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace veltrane::host {

// A backend or workspace time text as Unix milliseconds (UTC): after trimming white space,
// year (4), month, day, hour, minute and second (2 each) at fixed byte positions, each separated
// by any one ASCII character (so "2024-05-06 07:08:09" and "2024-05-06T07:08:09" read alike),
// then an optional "." with fraction digits of which the first three count (12 is 120 ms; more
// are cut). A field may carry a sign ("+5", "-123"). Whatever follows, an offset included, is
// ignored: the time is always UTC. Fields are not checked against the calendar (month 13 is
// January of the next year). Nothing when the text does not have that shape.
std::optional<std::int64_t> parse_record_time(std::string_view text);

}  // namespace veltrane::host
