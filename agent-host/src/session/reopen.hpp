// Getting or reopening a thread's agent session before a turn: the recorded session is kept while
// the agent pool still holds it (and its brand is accepted); otherwise it is forgotten or closed,
// and agent setup opens another, given the thread's chat history to replay. What setup reports
// (key, brand, model, effort, folder, modes, opening text) goes into the thread's record.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/session/thread_session.hpp"
#include "agent-host/src/setup/agent_setup.hpp"

namespace veltrane::host {

// What agent setup reads of a thread's record.
SetupRequest setup_request_of(const SessionState& state);

// Makes sure the thread has an agent session of an accepted brand (`brands` empty: any brand):
// false when the recorded one was kept, true when another was opened, or setup's failure
// unchanged (the record then holds no key, so the next call opens again). Calls for one thread
// run one at a time, so a thread never ends up with two agent sessions; no lock is held while the
// pool, the chat thread or setup is waited for.
boost::asio::awaitable<std::expected<bool, SetupFailure>> ensure_agent_session(
    std::vector<std::string> brands, std::shared_ptr<ThreadSession> session);

}  // namespace veltrane::host
