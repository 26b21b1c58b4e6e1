// The kickoff asks over a recording backend: the 4-second rule, the lifted limit of
// ask_kickoffs_soon, the failure line, the items that are passed over, and the `asking` flag given
// back however an ask ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "agent-host/src/host/held_chats.hpp"
#include "agent-host/src/host/kickoff_ask.hpp"
#include "agent-host/src/host/state.hpp"
#include "base/async/task_group.hpp"
#include "tests/agent-host/chat/testing.hpp"
#include "tests/agent-host/host/state_fixture.hpp"
#include "tests/support/acp_agents.hpp"
#include "tests/support/fake_host_backend.hpp"
#include "tests/support/fake_turn_backend.hpp"
#include "tests/support/run_task.hpp"

namespace veltrane::host {
namespace {

using base::Json;
using namespace std::chrono_literals;

// A backend whose kickoff list can fail by throwing, as an aborted wait does.
class KickoffAskBackend : public test::FakeHostBackend {
 public:
  // When abort_next is set, the override throws operation_aborted once before the base is called,
  // so that listing is never recorded. The flag then clears, and later calls defer to the fake's
  // recorded answer.
  BackendResult<std::vector<Json>> list_my_kickoffs() override {
    if (abort_next) {
      abort_next = false;
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    co_return co_await test::FakeHostBackend::list_my_kickoffs();
  }
  bool abort_next = false;
};

class KickoffAskTest : public test::HostStateTest<KickoffAskBackend> {
 protected:
  // Defaults to an empty listing, so an ask lists without holding any chat unless a test sets
  // items.
  KickoffAskTest() { backend_->answer("list_my_kickoffs", Json::array()); }

  // Counts recorded calls equal to the bare "list_my_kickoffs", one for each listing that reached
  // the base fake.
  std::size_t listings() const {
    const auto calls = backend_->calls();
    return static_cast<std::size_t>(std::ranges::count(calls, std::string("list_my_kickoffs")));
  }
};

// A good listing stamps last_listed with clock_'s now. A plain ask then skips listing until 4
// whole seconds have passed: 3 s + 999 ms skips and 4 s lists. ask_kickoffs_soon lists even 1 s
// after a good listing and leaves asking cleared.
TEST_F(KickoffAskTest, AGoodListingHoldsTheNextAskBackForFourWholeSeconds) {
  run(ask_unclaimed_kickoffs(state_));
  EXPECT_EQ(listings(), 1u);
  EXPECT_EQ(state_->kickoff_ask.get().last_listed, clock_.steady_now());
  clock_.advance(3s);
  run(ask_unclaimed_kickoffs(state_));
  clock_.advance(999ms);
  run(ask_unclaimed_kickoffs(state_));
  EXPECT_EQ(listings(), 1u) << "3.999 s are 3 whole seconds";
  clock_.advance(1ms);
  run(ask_unclaimed_kickoffs(state_));
  EXPECT_EQ(listings(), 2u);

  // ask_kickoffs_soon lifts the limit: 1 s after a good listing it lists at once.
  clock_.advance(1s);
  run(ask_kickoffs_soon(state_));
  EXPECT_EQ(listings(), 3u);
  EXPECT_FALSE(state_->kickoff_ask.get().asking);
}

// A 503 is logged, but last_listed stays at the good listing. One second later, 6 s have passed
// since that listing, which is past the 4-second rule, so the third call lists.
TEST_F(KickoffAskTest, AFailedListingIsLoggedAndTheNextAskListsAgain) {
  run(ask_unclaimed_kickoffs(state_));
  const auto listed = state_->kickoff_ask.get().last_listed;
  backend_->answer("list_my_kickoffs", std::unexpected(PbError{503, "busy", nullptr}));
  clock_.advance(5s);
  // Read through the log sink: another test of this program may have installed it already, and
  // then nothing reaches standard error.
  test::clear_captured_agent_log_lines();
  run(ask_unclaimed_kickoffs(state_));
  EXPECT_THAT(test::captured_agent_log_lines(),
              ::testing::Contains(::testing::HasSubstr("agent host: could not ask for the kickoffs nobody took: busy (503)")));
  EXPECT_EQ(state_->kickoff_ask.get().last_listed, listed) << "only a good listing moves it";
  clock_.advance(1s);
  run(ask_unclaimed_kickoffs(state_));
  EXPECT_EQ(listings(), 3u);
}

// Each item is skipped: k1's board is empty, k2's card is a number, the third has no id, k3 has no
// board, and "k4" is not an object. Only the listing is recorded, and since it succeeded,
// last_listed is set.
TEST_F(KickoffAskTest, UnusableItemsArePassedOver) {
  backend_->answer("list_my_kickoffs", Json::array({Json{{"id", "k1"}, {"card", "c1"}, {"board", ""}},
                                                    Json{{"id", "k2"}, {"card", 7}, {"board", "b1"}},
                                                    Json{{"card", "c1"}, {"board", "b1"}},
                                                    Json{{"id", "k3"}, {"card", "c1"}}, Json("k4")}));
  run(ask_unclaimed_kickoffs(state_));
  EXPECT_THAT(backend_->calls(), ::testing::ElementsAre("list_my_kickoffs")) << "no chat was held";
  EXPECT_TRUE(state_->kickoff_ask.get().last_listed);
}

// m1 answers k1 but is claimed by dev9, m2 answers k2 unclaimed, and k3 has no message, so only m2
// is taken in. All three items share card c1, so a single card chat is held.
TEST_F(KickoffAskTest, AListedKickoffWhoseCardChatHoldsItsUnclaimedMessageIsTakenIn) {
  store_->set_sessions({Json{{"id", "cs1"}, {"user", "user1"}, {"card", "c1"},
                             {"backend", Json{{"kind", "acp"}, {"card", "c1"}, {"device", "dev1"}}}}});
  // Builds a user message in session cs1 marked as a kickoff. kickoff_push names the listed item
  // it answers, and relay_claim names the device that claimed it, or is null.
  auto kickoff_row = [](std::string id, std::string push, Json claim) {
    return Json{{"id", std::move(id)}, {"session", "cs1"}, {"role", "user"}, {"content", "start the task"},
                {"device", "web"}, {"extra", Json{{"kickoff", true}, {"kickoff_push", std::move(push)}, {"relay_claim", std::move(claim)}}}};
  };
  store_->set_messages({kickoff_row("m1", "k1", Json{{"device", "dev9"}}), kickoff_row("m2", "k2", nullptr)});
  backend_->answer("list_my_kickoffs", Json::array({Json{{"id", "k1"}, {"card", "c1"}, {"board", "b1"}},
                                                    Json{{"id", "k2"}, {"card", "c1"}, {"board", "b1"}},
                                                    Json{{"id", "k3"}, {"card", "c1"}, {"board", "b1"}}}));
  run(ask_unclaimed_kickoffs(state_));
  std::vector<std::string> intakes;
  for (const std::string& entry : log_.entries()) {
    if (entry.starts_with("intake")) intakes.push_back(entry);
  }
  // k1 is claimed by another computer and k3 has no message: only k2 is taken in.
  EXPECT_THAT(intakes, ::testing::ElementsAre("intake r_m2"));
  const auto held = test::run_task(list_held_chats(state_));
  ASSERT_EQ(held.size(), 1u) << "one chat for the card";
  EXPECT_TRUE(std::holds_alternative<CardChatKey>(held[0]->key.value));
}

// A timer clears asking after 1200 ms, and ask_kickoffs_soon returns no earlier than that, listing
// once. A plain ask meeting asking set returns without listing.
TEST_F(KickoffAskTest, ASoonAskWaitsForTheRunningAskThenLists) {
  state_->kickoff_ask.update([](KickoffAskState& ask) { ask.asking = true; });
  boost::asio::steady_timer other_ask_ends(io_, 1200ms);
  other_ask_ends.async_wait([this](boost::system::error_code) {
    state_->kickoff_ask.update([](KickoffAskState& ask) { ask.asking = false; });
  });
  const auto started = std::chrono::steady_clock::now();
  run(ask_kickoffs_soon(state_));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1200ms);
  EXPECT_EQ(listings(), 1u);
  // A plain ask that meets a running one ends at once.
  state_->kickoff_ask.update([](KickoffAskState& ask) { ask.asking = true; });
  run(ask_unclaimed_kickoffs(state_));
  EXPECT_EQ(listings(), 1u);
}

// The abort escapes ask_unclaimed_kickoffs, yet asking is clear afterwards, so the next ask lists.
// That is the only listing counted, because the aborted call threw before reaching the base fake.
TEST_F(KickoffAskTest, AnAbortedAskGivesTheFlagBack) {
  backend_->abort_next = true;
  EXPECT_THROW(run(ask_unclaimed_kickoffs(state_)), boost::system::system_error);
  EXPECT_FALSE(state_->kickoff_ask.get().asking);
  run(ask_unclaimed_kickoffs(state_));
  EXPECT_EQ(listings(), 1u);
}

}  // namespace
}  // namespace veltrane::host
