/*
 * Tests the agent list that the relay keeps for the host and the relay registry that admits
 * relayed chats. refresh_user_agents reads the list from a FakeHostBackend into an AgentCache,
 * stamped with a TestClock; a failed read keeps the old list and stamp. The lookups then answer
 * from that cache alone, and fresh_kickoff_targets_here reads the list again only when the cache
 * is stale and the session names an agent it does not know. The registry admits a chat only when
 * the capacity callback's report leaves room, and it holds a permit so that admissions check
 * capacity one at a time.
 */
#include "agent-host/src/relay/agents.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/run.hpp"
#include "tests/support/fake_host_backend.hpp"
#include "tests/support/json_parse.hpp"

namespace veltrane::host {
namespace {

using base::Json;
using namespace std::chrono_literals;

using veltrane::test::parse;

// The text must hold a JSON array; its items become the elements, in order.
std::vector<Json> list_of(std::string_view text) {
  const Json list = parse(text);
  return std::vector<Json>(list.begin(), list.end());
}

// Drives the task on an io_context made for this call until it completes, and returns its value.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return base::async::run_to_completion(io, std::move(task));
}

class RelayAgentCache : public ::testing::Test {
 protected:
  // Fills the cache with the given agents through the backend, as the host does.
  void fill(std::string_view agents) {
    backend_.answer_agents(list_of(agents));
    // The cache is stamped with clock_'s current time, so later staleness checks count from this
    // call.
    run(refresh_user_agents(cache_, backend_, clock_));
  }

  base::TestClock clock_;
  test::FakeHostBackend backend_;
  AgentCache cache_;
};

TEST_F(RelayAgentCache, ARefreshStoresTheListAndAFailedOneKeepsIt) {
  EXPECT_FALSE(cached_user_agents(cache_));
  // A failure before any success leaves no list at all, and a cache with no list counts as stale
  // at any age.
  backend_.answer_agents(std::unexpected(std::string("agent list failed: offline")));
  run(refresh_user_agents(cache_, backend_, clock_));
  EXPECT_FALSE(cached_user_agents(cache_));
  EXPECT_TRUE(agent_cache_is_stale(cache_, clock_, 4s));

  fill(R"([{"id": "a1", "name": "One"}])");
  ASSERT_TRUE(cached_user_agents(cache_));
  EXPECT_EQ(*cached_user_agents(cache_), list_of(R"([{"id": "a1", "name": "One"}])"));
  EXPECT_FALSE(agent_cache_is_stale(cache_, clock_, 4s));
  // Staleness starts strictly after the limit: at exactly 4 s the list is fresh, and at 4 s + 1 ms
  // it is stale.
  clock_.advance(4s);
  EXPECT_FALSE(agent_cache_is_stale(cache_, clock_, 4s));
  clock_.advance(1ms);
  EXPECT_TRUE(agent_cache_is_stale(cache_, clock_, 4s));

  backend_.answer_agents(std::unexpected(std::string("agent list failed: offline")));
  run(refresh_user_agents(cache_, backend_, clock_));
  EXPECT_EQ(*cached_user_agents(cache_), list_of(R"([{"id": "a1", "name": "One"}])"));
  EXPECT_TRUE(agent_cache_is_stale(cache_, clock_, 4s)) << "a failed read does not renew the instant";

  backend_.answer_agents(std::vector<Json>{});
  run(refresh_user_agents(cache_, backend_, clock_));
  ASSERT_TRUE(cached_user_agents(cache_));
  EXPECT_TRUE(cached_user_agents(cache_)->empty()) << "an empty list replaces the old one";
  EXPECT_FALSE(agent_cache_is_stale(cache_, clock_, 4s));
}

TEST_F(RelayAgentCache, FindsAgentsAndTheirNames) {
  EXPECT_FALSE(find_user_agent(cache_, "a1"));
  EXPECT_EQ(agent_display_name(cache_, "a1"), "");
  // Lookups match only text ids, so the number id is skipped and "1" finds nothing. For the
  // duplicate "a1" the first entry wins. The display name falls back to "username" when "name" is
  // empty or not text, and to "" when neither is usable text.
  fill(R"([{"id": 1, "name": "number id"}, {"id": "a1", "name": "First"}, {"id": "a1", "name": "Second"},
           {"id": "a2", "name": "", "username": "user2"}, {"id": "a3", "name": 5, "username": "user3"},
           {"id": "a4", "username": ""}, {"id": "a5", "username": 7}, "not an object"])");
  ASSERT_TRUE(find_user_agent(cache_, "a1"));
  EXPECT_EQ((*find_user_agent(cache_, "a1"))["name"], "First");
  EXPECT_FALSE(find_user_agent(cache_, "1"));
  struct Row {
    const char* id;
    const char* name;
  };
  for (const Row& row : {Row{"a1", "First"}, Row{"a2", "user2"}, Row{"a3", "user3"}, Row{"a4", ""}, Row{"a5", ""},
                         Row{"missing", ""}}) {
    EXPECT_EQ(agent_display_name(cache_, row.id), row.name) << row.id;
  }
}

TEST_F(RelayAgentCache, LocalAgentsMayRunHereWithALinkedBrand) {
  // No answer before the first read, unlike the empty list an empty read gives.
  EXPECT_FALSE(local_agent_ids(cache_, backend_)) << "none before the first read";
  fill("[]");
  ASSERT_TRUE(local_agent_ids(cache_, backend_));
  EXPECT_TRUE(local_agent_ids(cache_, backend_)->empty());

  // Against the first linked map: access false drops an agent even with a token, a text has_token
  // counts, access true needs no token, and an agent whose only brand is mapped false is dropped.
  // An agent with a further brand stays, because a brand missing from the map counts as linked.
  fill(R"([{"id": "access_false", "agent_local_access": false, "has_token": true},
           {"id": "token_text", "has_token": "x"},
           {"id": "access_true", "agent_local_access": true},
           {"id": "codex_unlinked", "has_token": true, "agent_acp_brand": "codex"},
           {"id": "codex_or_grok", "has_token": true, "agent_acp_brands": ["codex", "grok"]},
           {"id": "no_token"}])");
  // The linked map is read from the backend on each call, so the later set_linked calls take
  // effect without a new fill.
  backend_.set_linked(parse(R"({"claude": true, "codex": false})"));
  EXPECT_EQ(*local_agent_ids(cache_, backend_),
            (std::vector<std::string>{"token_text", "access_true", "codex_or_grok"}));
  backend_.set_linked(Json());
  EXPECT_EQ(*local_agent_ids(cache_, backend_),
            (std::vector<std::string>{"token_text", "access_true", "codex_unlinked", "codex_or_grok"}))
      << "a linked map that is null links every brand";
  backend_.set_linked(parse(R"({"claude": false})"));
  EXPECT_EQ(*local_agent_ids(cache_, backend_), (std::vector<std::string>{"codex_unlinked", "codex_or_grok"}))
      << "agents naming no brand run claude";
}

TEST_F(RelayAgentCache, BrandsAndModels) {
  // Brands come from the "agent_acp_brands" list; an agent without one, or an unknown id, gives an
  // empty list.
  fill(R"([{"id": "a1", "agent_acp_brands": ["codex", "grok"]}, {"id": "a2"}])");
  EXPECT_EQ(session_agent_brands(cache_, "a1"), (std::vector<std::string>{"codex", "grok"}));
  EXPECT_TRUE(session_agent_brands(cache_, "a2").empty());
  EXPECT_TRUE(session_agent_brands(cache_, "missing").empty());

  // brand_models prefers the host's cached list for the brand and falls back to the registry's
  // models only when that list is empty. A brand with no registry models, or an unknown name,
  // gives nothing.
  backend_.set_cached_list("claude", {"opus-9"});
  EXPECT_EQ(brand_models(backend_, "claude"), (std::vector<std::string>{"opus-9"}));
  backend_.set_cached_list("claude", {});
  EXPECT_EQ(brand_models(backend_, "claude"), (std::vector<std::string>{"fable", "opus", "sonnet", "haiku"}))
      << "the registry's models when the host keeps none";
  EXPECT_TRUE(brand_models(backend_, "codex").empty());
  EXPECT_TRUE(brand_models(backend_, "unknown").empty());
  // Each brand_models call asks for the cached list once, in call order, even when the answer
  // falls back.
  EXPECT_EQ(backend_.cached_list_names(), (std::vector<std::string>{"claude", "claude", "codex", "unknown"}));
}

// Timeline from the fill at t = 0 with one list read: a known agent needs no read. At 3 s the
// cache is still fresh, so an unknown agent is refused without a read. At 5 s it is stale, so one
// read finds "new". At 10 s one read still misses "gone", and the repeat finds the cache fresh
// again.
TEST_F(RelayAgentCache, AFreshKickoffRefreshesAStaleCacheOnceForAnUnknownAgent) {
  const Json unknown_agent = parse(R"({"kind": "acp", "agent": "new"})");
  fill(R"([{"id": "a1", "has_token": true}])");
  ASSERT_EQ(backend_.agent_list_calls(), 1);

  EXPECT_TRUE(run(fresh_kickoff_targets_here(cache_, backend_, clock_, parse(R"({"agent": "a1"})"), 4s)));
  clock_.advance(3s);
  EXPECT_FALSE(run(fresh_kickoff_targets_here(cache_, backend_, clock_, unknown_agent, 4s)));
  EXPECT_EQ(backend_.agent_list_calls(), 1) << "a cache read 3 s ago is not read again";

  clock_.advance(2s);
  backend_.answer_agents(list_of(R"([{"id": "a1", "has_token": true}, {"id": "new", "has_token": true}])"));
  EXPECT_TRUE(run(fresh_kickoff_targets_here(cache_, backend_, clock_, unknown_agent, 4s)));
  EXPECT_EQ(backend_.agent_list_calls(), 2);

  clock_.advance(5s);
  EXPECT_FALSE(run(fresh_kickoff_targets_here(cache_, backend_, clock_, parse(R"({"kind": "acp", "agent": "gone"})"), 4s)));
  EXPECT_EQ(backend_.agent_list_calls(), 3) << "one refresh, then the same test again";
  EXPECT_FALSE(run(fresh_kickoff_targets_here(cache_, backend_, clock_, parse(R"({"kind": "acp", "agent": "gone"})"), 4s)));
  EXPECT_EQ(backend_.agent_list_calls(), 3) << "the refreshed cache is fresh again";

  clock_.advance(5s);
  // One backend has an empty agent and the other none; neither triggers a read, even with a stale
  // cache.
  for (const char* backend : {R"({"kind": "server", "agent": ""})", R"({"kind": "model", "parked": true})"}) {
    EXPECT_FALSE(run(fresh_kickoff_targets_here(cache_, backend_, clock_, parse(backend), 4s))) << backend;
  }
  EXPECT_EQ(backend_.agent_list_calls(), 3) << "a session naming no agent is never worth a refresh";
}

// Before the first read every agent counts as local. After that, a stale cache whose read fails
// answers from the old list, which still holds its one agent.
TEST(FreshKickoffTargetsHere, AFailedRefreshGivesTheFirstAnswer) {
  base::TestClock clock;
  test::FakeHostBackend backend;
  AgentCache cache;
  // Until the list has been read once every agent counts as local: nothing to refresh.
  EXPECT_TRUE(run(fresh_kickoff_targets_here(cache, backend, clock, parse(R"({"agent": "x"})"), 4s)));
  EXPECT_EQ(backend.agent_list_calls(), 0);
  backend.answer_agents(list_of(R"([{"id": "a1", "has_token": true}])"));
  run(refresh_user_agents(cache, backend, clock));
  clock.advance(10s);
  backend.answer_agents(std::unexpected(std::string("agent list failed: offline")));
  EXPECT_FALSE(run(fresh_kickoff_targets_here(cache, backend, clock, parse(R"({"agent": "x"})"), 4s)));
  EXPECT_EQ(backend.agent_list_calls(), 2);
  EXPECT_EQ(cached_user_agents(cache)->size(), 1u);
}

// ---- the relay registry ----

CapacityCallback fixed_capacity(double limit, double running, double elsewhere) {
  // The fields go in CapacityReport's order, and every call returns the same report.
  return [=]() -> boost::asio::awaitable<CapacityReport> { co_return CapacityReport{limit, running, elsewhere}; };
}

std::size_t relayed_count(RelayRegistry& registry) {
  // Counts the keys in the registry's set of relayed chats under its read access.
  return registry.relayed.read([](const auto& keys) { return keys.size(); });
}

// The rows agree with admission when max(running, already) + elsewhere is below the limit, with a
// limit of 0 meaning no limit. For example, "elsewhere_adds" gives max(1, 0) + 2 = 3, which is not
// below 3, and "fractional_limit" gives 1, which is below 1.5.
TEST(RelayRegistry, AdmitsUpToTheLimit) {
  struct Row {
    const char* name;
    double limit;
    double running;
    double elsewhere;
    int already;  // chats admitted before
    bool admitted;
  };
  for (const Row& row : {
           Row{"no_limit", 0, 50, 50, 20, true},
           Row{"second_of_two", 2, 1, 0, 1, true},
           Row{"third_of_two", 2, 1, 0, 2, false},
           Row{"running_counts_when_larger", 2, 2, 0, 0, false},
           Row{"elsewhere_adds", 3, 1, 2, 0, false},
           Row{"elsewhere_below", 3, 0, 1, 1, true},
           Row{"fractional_limit", 1.5, 1, 0, 0, true},
       }) {
    auto registry = new_relay_registry(fixed_capacity(row.limit, row.running, row.elsewhere));
    // Pre-admitted chats are entered straight into the set as "k0", "k1" and so on, without the
    // capacity check.
    for (int i = 0; i < row.already; ++i) registry->relayed.update([&](auto& keys) { keys.insert("k" + std::to_string(i)); });
    auto answer = run(admit_relayed_chat(*registry, "new"));
    EXPECT_EQ(answer.has_value(), row.admitted) << row.name;
    if (!answer) {
      // A refusal carries the error text "computer_cap" and adds no key, as the next two checks
      // show.
      EXPECT_EQ(answer.error(), "computer_cap") << row.name;
    }
    EXPECT_EQ(registry->relayed.read([](const auto& keys) { return keys.contains("new"); }), row.admitted) << row.name;
    EXPECT_EQ(relayed_count(*registry), static_cast<std::size_t>(row.already) + (row.admitted ? 1 : 0)) << row.name;
  }
}

// Releasing an unknown key changes nothing. A release frees one place, and an admission leaves the
// permit free again once it ends.
TEST(RelayRegistry, AReleaseMakesRoomAndANewAdmissionNeedsNoRelease) {
  auto registry = new_relay_registry(fixed_capacity(1, 0, 0));
  EXPECT_TRUE(run(admit_relayed_chat(*registry, "a")));
  EXPECT_FALSE(run(admit_relayed_chat(*registry, "b")));
  release_relayed_chat(*registry, "missing");
  EXPECT_EQ(relayed_count(*registry), 1u);
  release_relayed_chat(*registry, "a");
  EXPECT_EQ(relayed_count(*registry), 0u);
  EXPECT_TRUE(run(admit_relayed_chat(*registry, "b")));
  EXPECT_FALSE(registry->admission.is_taken());
}

TEST(RelayRegistry, AdmissionsTakeTurnsAcrossTheCapacityCheck) {
  // The capacity answer comes after a few hops through the executor, time enough for another
  // admission to ask too; the admission permit keeps the checks one at a time, each followed by
  // its entry, so two admissions never both count the same free place.
  int in_check = 0;
  // Records the largest number of capacity checks that were running at the same time.
  int most_in_check = 0;
  auto registry = new_relay_registry([&]() -> boost::asio::awaitable<CapacityReport> {
    most_in_check = std::max(most_in_check, ++in_check);
    for (int hop = 0; hop < 5; ++hop) {
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    --in_check;
    co_return CapacityReport{1, 0, 0};
  });
  // Starts admission "a" detached, awaits admission "b" here, then yields to the executor until
  // "a" has finished, and counts the successes.
  auto both = [&]() -> boost::asio::awaitable<int> {
    auto executor = co_await boost::asio::this_coro::executor;
    std::optional<std::expected<void, std::string>> first;
    boost::asio::co_spawn(
        executor, [&]() -> boost::asio::awaitable<void> { first = co_await admit_relayed_chat(*registry, "a"); },
        boost::asio::detached);
    std::expected<void, std::string> second = co_await admit_relayed_chat(*registry, "b");
    while (!first) co_await boost::asio::post(executor, boost::asio::use_awaitable);
    co_return int(first->has_value()) + int(second.has_value());
  };
  // With a limit of 1, exactly one of the two is admitted and their checks never overlapped.
  EXPECT_EQ(run(both()), 1);
  EXPECT_EQ(most_in_check, 1);
  EXPECT_EQ(relayed_count(*registry), 1u);
}

}  // namespace
}  // namespace veltrane::host
