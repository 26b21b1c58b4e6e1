// The turn record: what the relay publishes about a held chat's running turn (under `turn` in the
// chat session record's `backend`): since when it runs, its last activity, the step in progress,
// model and effort, tokens and cost, plan progress, what it waits for and its subagents. Written
// as compact JSON it stays within 3000 bytes where dropping subagents can make it so.
//
// build_turn_record is pure; build_relay_turn_state gathers its inputs, each under its own lock,
// and builds the record with no lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/turn/turn_usage.hpp"
#include "base/json.hpp"

namespace veltrane::host {

struct TurnState;

struct TurnRecordInputs {
  // The `acp_tools` items of the turn's assistant messages, oldest message first.
  std::vector<base::Json> tool_items;
  TurnUsage figures;
  std::string session_model;
  std::string session_effort;
  std::string billing;
  std::optional<std::string> waiting;  // "ask" or "permission"
  std::int64_t started_ms = 0;
  std::int64_t last_activity_ms = 0;
  // The current message's plan entries; none when it has no plan or an empty one.
  std::optional<std::vector<base::Json>> plan;
};

// The largest compact size of a record that subagents are dropped to reach.
inline constexpr std::size_t kTurnRecordLimit = 3000;

base::Json build_turn_record(const TurnRecordInputs& inputs);

// The summaries of the first `limit` of `sorted` (subagent items already in their order); `all`
// is every tool item of the turn, searched for a running subagent's current step.
std::vector<base::Json> collect_turn_subagents(std::span<const base::Json* const> sorted,
                                               std::span<const base::Json> all, std::size_t limit);

// Whether the thread's session runs a turn now; when it does not, build_relay_turn_state answers
// none. A caller that asks every held chat checks this first: a chat without a turn then costs no
// coroutine frame (a large allocation).
bool relay_turn_running(const TurnState& turn);

// The record of the thread's running turn, or none when no turn runs.
boost::asio::awaitable<std::optional<base::Json>> build_relay_turn_state(TurnState& turn);

}  // namespace veltrane::host
