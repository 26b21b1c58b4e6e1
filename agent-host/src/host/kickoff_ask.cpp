/*
 * Runs kickoff asks. An ask checks and claims the `asking` flag in one locked update, lists this
 * computer's unclaimed kickoffs, records when the listing answered, and hands each complete item
 * to `adopt_kickoff` in turn. A scope guard gives the flag back. `ask_kickoffs_soon` first waits
 * for a running ask to end, then clears `last_listed` so the gap check passes. The ticker runs one
 * ask per period.
 */
#include "agent-host/src/host/kickoff_ask.hpp"

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent-host/src/host/held_chats.hpp"
#include "agent-host/src/host/state.hpp"
#include "agent-host/src/log.hpp"
#include "agent-host/src/relay/hold.hpp"
#include "base/async/interval.hpp"
#include "base/json.hpp"

namespace veltrane::host {

namespace asio = boost::asio;
using base::Json;

namespace {

// Gives `asking` back however the ask ends, an abort in the middle of a wait included: a lost flag
// would turn every later ask away.
class AskUnderWay {
 public:
  explicit AskUnderWay(HostState& state) : state_(state) {}
  AskUnderWay(const AskUnderWay&) = delete;
  AskUnderWay& operator=(const AskUnderWay&) = delete;
  ~AskUnderWay() {
    state_.kickoff_ask.update([](KickoffAskState& ask) { ask.asking = false; });
  }

 private:
  HostState& state_;
};

// The item's text under `key` when it is a non-empty JSON string.
std::optional<std::string> item_text(const Json& item, std::string_view key) {
  const Json* value = base::find_key(item, key);
  // A missing key, a non-string value and an empty string all give nullopt; the empty check reads
  // the string by reference before any copy is made.
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

asio::awaitable<void> ask_unclaimed_kickoffs(std::shared_ptr<HostState> state) {
  const HostContext& context = *state->context;
  const auto now = context.clock->steady_now();
  // The check and the claim happen under one lock, so of two asks started together only one
  // passes; the other sees `asking` already set.
  const bool start = state->kickoff_ask.update([&](KickoffAskState& ask) {
    if (ask.asking) return false;
    if (ask.last_listed &&
        std::chrono::duration_cast<std::chrono::seconds>(now - *ask.last_listed) < kKickoffAskMinGap) {
      return false;
    }
    ask.asking = true;
    return true;
  });
  if (!start) co_return;
  // The guard is made only after the claim, so a skipped ask never clears the flag of the ask that
  // is running.
  AskUnderWay under_way(*state);

  auto listed = co_await context.host_backend->list_my_kickoffs();
  if (!listed) {
    log_agent_line(fmt::format("agent host: could not ask for the kickoffs nobody took: {}", listed.error().display()));
    co_return;
  }
  // The stamp is taken after the listing answers, so the gap counts from a good listing. A failed
  // listing returns above and leaves `last_listed` as it was.
  const auto listed_at = context.clock->steady_now();
  state->kickoff_ask.update([&](KickoffAskState& ask) { ask.last_listed = listed_at; });

  for (const Json& item : *listed) {
    std::optional<std::string> id = item_text(item, "id");
    std::optional<std::string> card = item_text(item, "card");
    std::optional<std::string> board = item_text(item, "board");
    // An item missing any of the three texts is skipped; the others are still handled.
    if (!id || !card || !board) continue;
    std::shared_ptr<HeldChat> held = co_await hold_chat_for_card(state, std::move(*card), std::move(*board));
    if (!held) continue;
    // The relay's pick-up of a kickoff: an unclaimed message of it is taken in.
    const RelayHoldTimings timings = state->hold_timings;
    co_await adopt_kickoff(std::move(held), std::move(*id), timings);
  }
}

asio::awaitable<void> ask_kickoffs_soon(std::shared_ptr<HostState> state) {
  for (;;) {
    // The stamp is cleared only when no ask runs. A running ask sets `last_listed` when its
    // listing answers, which would overwrite an earlier clear and bring the gap back.
    const bool cleared = state->kickoff_ask.update([](KickoffAskState& ask) {
      if (ask.asking) return false;
      ask.last_listed.reset();
      return true;
    });
    if (cleared) break;
    asio::steady_timer pause(co_await asio::this_coro::executor, kKickoffAskPoll);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_await ask_unclaimed_kickoffs(std::move(state));
}

asio::awaitable<void> run_kickoff_ticker(std::shared_ptr<HostState> state, std::chrono::milliseconds period) {
  base::async::IntervalTimer timer(co_await asio::this_coro::executor, period);
  for (;;) {
    // The first ask comes before the first tick, so it runs at once.
    co_await ask_unclaimed_kickoffs(state);
    co_await timer.tick();
  }
}

}  // namespace veltrane::host
