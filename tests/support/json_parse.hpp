#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace veltrane::test {

// A JSON text written in a test: one that does not parse fails the test instead of crashing it.
inline base::Json parse(std::string_view text) {
  auto value = base::parse_json(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : base::Json();
}

// The elements of a JSON array text, as backend rows.
inline std::vector<base::Json> rows_of(std::string_view text) {
  const base::Json list = parse(text);
  return std::vector<base::Json>(list.begin(), list.end());
}

}  // namespace veltrane::test
