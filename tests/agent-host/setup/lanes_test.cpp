/*
 * Checks the warm-lane registry's free functions over a registry that runs on a test clock. Each
 * test adds lanes, then claims, releases, removes or sweeps them, and reads the stored copy back
 * to see what changed. A claim is judged by the lane's key and its current holder. A release
 * clears the holder, counts one served task, stamps last use from the clock and retires the lane
 * on the eighth release. The idle sweep removes and returns free lanes whose last use is at least
 * the limit old. The id and key helpers are checked as pure functions.
 */
#include "agent-host/src/setup/lanes.hpp"

#include <gtest/gtest.h>

namespace veltrane::host {
namespace {

using namespace std::chrono_literals;

// Builds a lane whose session key comes from its key ("k" gives "sess-k"), with a fixed brand and
// folder. A present holder means the lane starts held, so tests that want a free lane release it
// first.
WarmLane lane_of(std::string key, std::optional<std::string> holder) {
  WarmLane lane;
  lane.key = std::move(key);
  lane.session_key = "sess-" + lane.key;
  lane.brand = "claude";
  lane.cwd = "/work/lane";
  lane.holder = std::move(holder);
  return lane;
}

class LanesTest : public ::testing::Test {
 protected:
  base::TestClock clock_;
  // The registry reads clock_, so a release stamps last_used with clock_.steady_now() at that
  // moment, and the stamp only moves when a test advances the clock.
  LaneRegistry registry_{clock_};

  // Returns a copy made inside the registry's read callback, or nullopt when no lane has the key.
  // Tests compare these copies before and after a call.
  std::optional<WarmLane> stored(const std::string& key) {
    return registry_.lanes.read([&](const auto& lanes) -> std::optional<WarmLane> {
      auto found = lanes.find(key);
      if (found == lanes.end()) return std::nullopt;
      return found->second;
    });
  }
};

// For every input, the empty text included, an id is "lane-" followed by 12 hex digits: 5 + 12 =
// 17 characters. The lane key joins its three parts with '|', and the first part may itself
// contain '|'.
TEST(LaneNames, LaneIdIsTheFnvHashsLeadingDigits) {
  const struct {
    std::string text;
    std::string id;
  } cases[] = {
      {"", "lane-cbf29ce48422"},
      {"a", "lane-af63dc4c8601"},
      {"abc", "lane-e71fa2190541"},
      // Bytes above 0x7f hash as unsigned bytes; the leading zero digit is kept.
      {"\xc3\xa9", "lane-0ac21707b718"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(make_lane_id(c.text), c.id);
    EXPECT_EQ(make_lane_id(c.text).size(), 17u);
  }
  EXPECT_EQ(make_lane_key("fast|opus|high", "claude", "/home/u/repo"), "fast|opus|high|claude|/home/u/repo");
}

// The lane starts held by card-1. The steps run in order on the same lane, and none of them
// changes its holder: another holder gets busy and no lane, the current holder gets it again, and
// an unknown key gives none.
TEST_F(LanesTest, ClaimsByHolder) {
  add_lane(registry_, lane_of("k", "card-1"));

  const struct {
    const char* name;
    std::string key;
    std::string holder;
    LaneClaimStatus status;
    std::string holder_after;
  } steps[] = {
      {"another card while held", "k", "card-2", LaneClaimStatus::busy, "card-1"},
      {"the holder again", "k", "card-1", LaneClaimStatus::claimed, "card-1"},
      {"unknown key", "other", "card-1", LaneClaimStatus::none, "card-1"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    LaneClaim claim = claim_lane(registry_, s.key, s.holder);
    EXPECT_EQ(claim.status, s.status);
    // A copy of the lane comes back only with the claimed status; busy and none carry no lane.
    EXPECT_EQ(claim.lane.has_value(), s.status == LaneClaimStatus::claimed);
    EXPECT_EQ(stored("k")->holder, s.holder_after);
  }

  // Freed, the lane goes to whoever claims it next; the claim leaves the count and last use alone.
  clock_.advance(5s);
  // The release records 0.5 as the last cost and counts one served task, which the next claimer
  // then sees.
  LaneRelease freed = release_lane(registry_, "k", 0.5);
  EXPECT_TRUE(freed.found);
  EXPECT_FALSE(freed.retired);
  const auto released_at = stored("k")->last_used;
  clock_.advance(5s);
  LaneClaim claim = claim_lane(registry_, "k", "card-2");
  ASSERT_EQ(claim.status, LaneClaimStatus::claimed);
  EXPECT_EQ(claim.lane->holder, "card-2");
  EXPECT_EQ(claim.lane->session_key, "sess-k");
  EXPECT_EQ(claim.lane->tasks_served, 1u);
  EXPECT_EQ(claim.lane->last_used, released_at);
  EXPECT_EQ(claim.lane->last_cost, 0.5);
}

// Seven release-and-reclaim cycles keep the lane. Each cycle advances the clock one second, so
// last_used visibly follows the latest release, and tasks_served equals the number of releases,
// not claims.
TEST_F(LanesTest, TheEighthReleaseRetiresTheLane) {
  add_lane(registry_, lane_of("k", "card-1"));
  for (int release = 1; release <= 7; ++release) {
    SCOPED_TRACE(release);
    clock_.advance(1s);
    LaneRelease freed = release_lane(registry_, "k", release * 1.0);
    EXPECT_TRUE(freed.found);
    EXPECT_FALSE(freed.retired);
    auto lane = stored("k");
    ASSERT_TRUE(lane);
    EXPECT_FALSE(lane->holder);
    EXPECT_EQ(lane->tasks_served, static_cast<std::uint32_t>(release));
    EXPECT_EQ(lane->last_used, clock_.steady_now());
    EXPECT_EQ(lane->last_cost, release * 1.0);
    // The same holder reclaims the lane, so the next pass releases a held lane again.
    ASSERT_EQ(claim_lane(registry_, "k", "card-1").status, LaneClaimStatus::claimed);
  }
  // The eighth release removes the lane and returns its final state: 8 tasks served and no holder.
  // The cost is empty because nullopt was passed this time; the seventh release's 7.0 is not kept.
  LaneRelease last = release_lane(registry_, "k", std::nullopt);
  EXPECT_TRUE(last.found);
  auto& retired = last.retired;
  ASSERT_TRUE(retired);
  EXPECT_EQ(retired->tasks_served, 8u);
  EXPECT_FALSE(retired->holder);
  EXPECT_FALSE(retired->last_cost);
  EXPECT_FALSE(stored("k"));
}

// A release, set_lane_branch or remove_lane on a missing key leaves the stored lane untouched: the
// release reports found as false and the removal returns nothing. A lane's branch starts empty,
// and remove_lane returns the lane as it was, branch included.
TEST_F(LanesTest, UnknownKeysChangeNothing) {
  add_lane(registry_, lane_of("k", "card-1"));
  LaneRelease none = release_lane(registry_, "missing", 1.0);
  EXPECT_FALSE(none.found);
  EXPECT_FALSE(none.retired);
  set_lane_branch(registry_, "missing", "feature");
  EXPECT_FALSE(remove_lane(registry_, "missing"));
  auto lane = stored("k");
  EXPECT_EQ(lane->holder, "card-1");
  EXPECT_EQ(lane->tasks_served, 0u);
  EXPECT_EQ(lane->branch, "");

  set_lane_branch(registry_, "k", "feature");
  EXPECT_EQ(stored("k")->branch, "feature");
  auto removed = remove_lane(registry_, "k");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->branch, "feature");
  EXPECT_FALSE(stored("k"));
}

// add_lane overwrites an existing key outright, holder included, and the registry still holds one
// entry.
TEST_F(LanesTest, AddingUnderAKnownKeyReplacesTheLane) {
  add_lane(registry_, lane_of("k", "card-1"));
  WarmLane newer = lane_of("k", "card-2");
  newer.session_key = "sess-newer";
  add_lane(registry_, newer);
  EXPECT_EQ(stored("k")->session_key, "sess-newer");
  EXPECT_EQ(stored("k")->holder, "card-2");
  EXPECT_EQ(registry_.lanes.read([](const auto& lanes) { return lanes.size(); }), 1u);
}

// find_lane_by_holder matches only a lane held by exactly that name. A released lane's former
// holder does not match, and the empty name matches nothing.
TEST_F(LanesTest, FindsOnlyHeldLanesByHolder) {
  add_lane(registry_, lane_of("held", "card-1"));
  add_lane(registry_, lane_of("free", "card-2"));
  release_lane(registry_, "free", std::nullopt);

  auto found = find_lane_by_holder(registry_, "card-1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->key, "held");
  EXPECT_FALSE(find_lane_by_holder(registry_, "card-2"));  // released: free lanes never match
  EXPECT_FALSE(find_lane_by_holder(registry_, "card-3"));
  EXPECT_FALSE(find_lane_by_holder(registry_, ""));
}

// The limit is 1200 s. The held lane is stamped at the start and never released, so it grows older
// than the limit and is still never taken.
TEST_F(LanesTest, TakesFreeLanesIdleForTheLimit) {
  const auto limit = std::chrono::seconds(1200);
  WarmLane held = lane_of("held", "card-1");
  held.last_used = clock_.steady_now();
  add_lane(registry_, held);
  add_lane(registry_, lane_of("old", "card-2"));
  add_lane(registry_, lane_of("recent", "card-3"));

  release_lane(registry_, "old", std::nullopt);
  clock_.advance(1s);
  release_lane(registry_, "recent", std::nullopt);
  // Timeline: "old" is released at t=0 and "recent" at t=1, and now t=1200. "old" is idle exactly
  // 1200 s and is taken, so reaching the limit counts. "recent" is idle 1199 s and stays.
  clock_.advance(limit - 1s);  // "old" was released exactly 1200 s ago

  std::vector<WarmLane> taken = take_idle_lanes(registry_, limit);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].key, "old");

  clock_.advance(1h);  // the held lane stays however long it is held
  // An hour later "recent" is idle past the limit and is taken. Taken lanes leave the registry, so
  // the third sweep is empty.
  taken = take_idle_lanes(registry_, limit);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].key, "recent");
  EXPECT_TRUE(take_idle_lanes(registry_, limit).empty());
  EXPECT_TRUE(stored("held"));
}

}  // namespace
}  // namespace veltrane::host
