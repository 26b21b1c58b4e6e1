// Two jobs the realtime event handler hands to tasks of their own: taking over a chat session
// that the workspace points at an agent of this computer, and answering a change request with the
// report of what a card's task changed here.
//
// Both run once per event, on a copy of the record, and end on their own without a result. A
// session id stays in the host's `adopting_sessions` only while one adoption of it runs (also when
// the adoption is aborted midway), so two adoptions of one session never run at once.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"

namespace veltrane::host {

struct HostState;
class HostInterface;
class PbClient;

// Holds the session's chat here when its agent runs on this computer: the card's chat for a
// card's session (nothing when the card cannot be read or names no board), else the session's own
// chat; resyncs a held chat that serves another session. Never fails; logs nothing.
boost::asio::awaitable<void> adopt_chat_session(std::shared_ptr<HostState> state, base::Json session_record);

// Builds the report of the card task's changes over the folders its held chats work in here (and
// the board's folder when it lies inside a folder the report may look into) and sends it as the
// request's answer; a failed build answers {"status": "failed", "message": ...}. Never fails; a
// failed send is logged.
boost::asio::awaitable<void> report_task_changes(std::shared_ptr<HostState> state, base::Json change_request);

// The folders a change report may look into beside the task's own: the clone roots of the agent
// settings and the workspace's storage roots on this computer (the workspace's list with the
// configured paths, and the configured roots themselves; none of the list when it cannot be read).
boost::asio::awaitable<std::vector<std::filesystem::path>> read_change_report_roots(const PbClient& backend,
                                                                                    const HostInterface& host);

}  // namespace veltrane::host
