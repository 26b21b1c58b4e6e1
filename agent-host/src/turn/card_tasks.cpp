/*
 * Runs the small tasks that sit beside a turn. The heartbeat loop is spawned on the turn's
 * executor and calls the backend once per tick. The usage forwarder drains the turn's report
 * channel and parks one refused model-change report in TurnData under the turn lock. The billing
 * look-up records the turn serial when it is spawned and writes its answer only if that serial
 * still holds. Each touches TurnData only inside a short `data.update`, after its backend call has
 * returned.
 */
#include "agent-host/src/turn/card_tasks.hpp"

#include <utility>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "base/async/interval.hpp"

namespace veltrane::host {
namespace {

namespace asio = boost::asio;
using base::Json;

// Whether `report` belongs to the turn that started at `started_ms`: its "turn" ends in
// ":{started_ms}".
bool is_report_of_turn(const Json& report, std::int64_t started_ms) {
  // A missing or non-text "turn" never matches. For example, with started_ms 42, "abc:42" matches,
  // while "abc:420" and "abc:4" do not.
  const Json* turn = base::find_key(report, "turn");
  if (!turn || !turn->is_string()) return false;
  return turn->get_ref<const std::string&>().ends_with(fmt::format(":{}", started_ms));
}

}  // namespace

asio::awaitable<void> run_card_heartbeat(std::string card_id, std::string agent_id,
                                         std::shared_ptr<TurnBackend> backend,
                                         std::chrono::milliseconds period) {
  // The timer lives on the coroutine's own executor, so its ticks and the backend calls run where
  // start_card_heartbeat spawned the task.
  base::async::IntervalTimer timer(co_await asio::this_coro::executor, period);
  for (;;) {
    co_await timer.tick();
    co_await backend->send_card_heartbeat(card_id, agent_id);
  }
}

base::async::TaskHandle start_card_heartbeat(const TurnState& turn, std::string card_id,
                                             std::string agent_id) {
  return base::async::spawn_task(
      turn.tasks->executor(),
      run_card_heartbeat(std::move(card_id), std::move(agent_id), turn.backend,
                         turn.timings.card_heartbeat));
}

asio::awaitable<void> forward_turn_usage(std::string card_id,
                                         base::async::ChannelReceiver<Json> reports,
                                         std::shared_ptr<TurnBackend> backend,
                                         std::weak_ptr<TurnState> weak_turn) {
  // An empty receive means the channel is closed and drained, which ends the loop.
  while (auto report = co_await reports.async_receive()) {
    const bool lacks_tokens = !report->is_object() || !report->contains("tokens");
    const auto sent = co_await backend->report_run_usage(card_id, *report);
    // Only a failed send of a report without "tokens" whose error is 404 goes on. A success, a
    // report with tokens, or any other error drops the report.
    if (sent || !lacks_tokens || sent.error() != 404) continue;
    auto turn = weak_turn.lock();
    if (!turn) continue;
    // The time is read before the lock, so the update stays short.
    const auto now = turn->clock->steady_now();
    turn->data.update([&](TurnData& data) {
      // After the final flush, or for a report of another turn, the report is dropped. Otherwise
      // it replaces any report deferred before.
      if (data.final_usage_sent || !is_report_of_turn(*report, data.started_ms)) return;
      data.deferred_usage = std::move(*report);
      data.deferred_at = now;
    });
  }
}

asio::awaitable<void> fill_turn_billing(std::string brand, std::shared_ptr<TurnState> turn,
                                        std::uint64_t turn_serial) {
  // The look-up runs without the turn lock. The serial check below guards against a newer turn.
  std::string billing = co_await turn->backend->agent_cli_name(std::move(brand));
  turn->data.update([&](TurnData& data) {
    // A late answer of an earlier turn's look-up may name another brand's billing.
    if (data.turn_serial == turn_serial) data.billing = std::move(billing);
  });
}

void start_turn_billing(const std::shared_ptr<TurnState>& turn, std::string brand) {
  // The serial is read now, so the task compares against the turn that was running when it
  // started.
  const std::uint64_t serial =
      turn->data.read([](const TurnData& data) { return data.turn_serial; });
  turn->tasks->spawn(fill_turn_billing(std::move(brand), turn, serial));
}

}  // namespace veltrane::host
