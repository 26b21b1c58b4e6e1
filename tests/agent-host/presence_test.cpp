/*
 * Checks recent_device_entry against a table of device records at a fixed instant, kNow. A record
 * counts as recent only when its "seen" text parses as a time no more than 90 000 ms before kNow,
 * and any later time is accepted too. The result carries the parsed milliseconds and the record
 * with "key" set to the device id.
 */
#include "agent-host/src/presence.hpp"

#include <gtest/gtest.h>

using namespace veltrane::host;
using veltrane::base::Json;

namespace {

constexpr std::int64_t kNow = 1714979289000;  // 2024-05-06T07:08:09.000Z

struct RecentCase {
  const char* name;
  Json value;
  std::optional<std::int64_t> seen;  // nothing: not recent
  std::string entry;                 // compact JSON of the entry when recent
};

class RecentDeviceEntry : public testing::TestWithParam<RecentCase> {};

TEST_P(RecentDeviceEntry, AcceptsDevicesSeenWithin90Seconds) {
  const RecentCase& c = GetParam();
  // Each row passes the same device id, so every expected entry ends with "key":"dev-1" unless the
  // record already had a key.
  auto device = recent_device_entry(kNow, "dev-1", c.value);
  ASSERT_EQ(device.has_value(), c.seen.has_value());
  if (!device) return;
  EXPECT_EQ(device->seen_ms, *c.seen);
  EXPECT_EQ(device->entry.dump(), c.entry);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecentDeviceEntry,
    testing::Values(
        RecentCase{"seen_90000_ms_ago", Json{{"seen", "2024-05-06T07:06:39.000Z"}, {"machine", "a"}}, kNow - 90000,
                   R"({"seen":"2024-05-06T07:06:39.000Z","machine":"a","key":"dev-1"})"},
        RecentCase{"seen_90001_ms_ago", Json{{"seen", "2024-05-06T07:06:38.999Z"}}, std::nullopt, ""},
        RecentCase{"seen_in_the_future", Json{{"seen", "2024-05-06 08:00:00"}}, kNow + 3111000,
                   R"({"seen":"2024-05-06 08:00:00","key":"dev-1"})"},
        RecentCase{"existing_key_keeps_its_place", Json{{"key", "old"}, {"seen", "2024-05-06T07:08:09Z"}}, kNow,
                   R"({"key":"dev-1","seen":"2024-05-06T07:08:09Z"})"},
        RecentCase{"seen_not_a_text", Json{{"seen", kNow}}, std::nullopt, ""},
        RecentCase{"seen_missing", Json{{"machine", "a"}}, std::nullopt, ""},
        RecentCase{"seen_unreadable", Json{{"seen", "yesterday"}}, std::nullopt, ""},
        RecentCase{"not_an_object", Json::array({1}), std::nullopt, ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
