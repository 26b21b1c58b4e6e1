// The two tasks of a card task's permission request that waits for the user: after a delay the
// question is also asked on the kickoff's card; at the time-out a request still open is answered
// as cancelled, the turn stopped, the time-out reported, the approval marked expired and a notice
// posted. Both reach the turn through a weak handle and find their record again after each wait.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/turn/permissions.hpp"

namespace veltrane::host {

struct TurnState;

boost::asio::awaitable<void> post_permission_question(std::string request_id, std::chrono::milliseconds delay,
                                                      std::weak_ptr<TurnState> turn);
boost::asio::awaitable<void> post_permission_timeout(std::string request_id, std::chrono::milliseconds timeout,
                                                     std::weak_ptr<TurnState> turn);

// The two above, as record_permission_request starts them.
PermissionTaskBodies permission_task_bodies();

}  // namespace veltrane::host
