// Conversions from a floating-point number to a whole number that are defined for every input.
// A plain static_cast of NaN, an infinity or a value beyond the target's range is undefined
// behaviour; these give 0 for NaN and the nearest end of the range for anything beyond it.
#pragma once

#include <cstdint>

namespace veltrane::base {

// Toward zero.
std::int64_t saturate_to_int64(double value);
std::uint64_t saturate_to_uint64(double value);

// To the nearest whole number, halves away from zero (2.5 gives 3, -2.5 gives -3).
std::int64_t round_to_int64(double value);
std::uint64_t round_to_uint64(double value);

}  // namespace veltrane::base
