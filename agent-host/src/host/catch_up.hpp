// The catch-up of missed messages: the safety net under the realtime stream. A pass lists the
// user's recently active chat sessions and their recent messages, and feeds each relayable user
// message for an agent of this computer that it has not fed before into the realtime event
// handler, as if its create event had arrived.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>

namespace veltrane::host {

struct HostState;

// The look-back of a first pass, or of one after a reconnect.
inline constexpr std::int64_t kCatchUpLookBackMs = 300'000;
// How far a pass reaches back before the previous good pass's start.
inline constexpr std::int64_t kCatchUpOverlapMs = 20'000;
// The farthest a pass reaches back, however long the last good pass is ago: after a long outage
// the oldest messages are no longer worth an answer.
inline constexpr std::int64_t kCatchUpMaxLookBackMs = 3'600'000;
// How long a fed message is remembered after it was last listed.
inline constexpr std::int64_t kCatchUpSeenLifeMs = 320'000;

// The host's catch-up record, behind a plain lock in the host state.
struct CatchUpState {
  // Message id -> when a pass last found it relayable (Unix ms).
  std::unordered_map<std::string, std::int64_t> seen_messages;
  // The start of the last pass that read the session list and every message list; 0: none yet,
  // or the next pass looks back the whole window.
  std::int64_t last_run_ms = 0;
  bool running = false;
  // A reconnect came while a pass ran: the next pass looks back the whole window, whatever the
  // running pass ends with.
  bool reconnect_waiting = false;
  // The sessions whose messages the last pass that listed the sessions could not read: a session
  // that keeps failing is logged once, not at every pass.
  std::unordered_set<std::string> unread_sessions;
};

// One pass (`reconnect`: after a subscription of the realtime stream, looking back the whole
// window). A pass that finds another running ends at once; a reconnect then makes the next pass
// look back the whole window. Never fails; failed reads are logged.
boost::asio::awaitable<void> catch_up_missed_messages(std::shared_ptr<HostState> state, bool reconnect);

// The window start as the backend writes times: "2023-11-14 22:13:20.000Z".
std::string catch_up_window_text(std::int64_t since_ms);

}  // namespace veltrane::host
