// Kickoff asks: the workspace lists the kickoffs meant for this computer that nobody took; for
// each, this computer holds the card's chat and has the relay take the kickoff's message in when
// it is still unclaimed. Asked every 20 seconds by the kickoff ticker, and at once (past the
// 4-second limit) after a presence gap and after each subscription of the realtime stream.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace veltrane::host {

struct HostState;

// Two asks closer than this skip the second one (whole seconds since the last good listing).
inline constexpr std::chrono::seconds kKickoffAskMinGap{4};
// The kickoff ticker's period.
inline constexpr std::chrono::milliseconds kKickoffAskPeriod{20'000};
// How often ask_kickoffs_soon looks whether a running ask has ended.
inline constexpr std::chrono::milliseconds kKickoffAskPoll{500};

// The host's ask record, behind a plain lock in the host state.
struct KickoffAskState {
  // When the kickoff list last answered (monotonic); none before, and after ask_kickoffs_soon.
  std::optional<std::chrono::steady_clock::time_point> last_listed;
  // An ask runs.
  bool asking = false;
};

// One ask: lists the waiting kickoffs and picks each usable one up, one after the other. Ends at
// once while another ask runs or within 4 s of a good listing. Never fails; a failed listing is
// logged.
boost::asio::awaitable<void> ask_unclaimed_kickoffs(std::shared_ptr<HostState> state);

// Waits (polling every 500 ms) until no ask runs, lifts the 4-second limit and asks.
boost::asio::awaitable<void> ask_kickoffs_soon(std::shared_ptr<HostState> state);

// The kickoff ticker: an ask at once, then one per `period` (late ticks catch up one after the
// other). Ends only when its task is aborted.
boost::asio::awaitable<void> run_kickoff_ticker(std::shared_ptr<HostState> state,
                                                std::chrono::milliseconds period = kKickoffAskPeriod);

}  // namespace veltrane::host
