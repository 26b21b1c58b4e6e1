// The agent host's one entry for record changes of the backend: the realtime event pump calls it
// for every event the stream delivers, the catch-up of missed messages for the messages the
// stream missed. It routes each event of the five followed collections (chat messages and
// sessions, card questions, agent runs, change requests) to the chat this computer holds, or
// starts a task in the host's group that decides whether to take the chat or act on the record,
// or ignores it. Backend reads happen in those tasks, never here, so one event does not hold up
// the next for the network.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"

namespace veltrane::host {

struct HostState;

// Handles one record event. `action` is "create", "update" or "delete" (any other text matches
// none of them). Reports nothing and never fails; the caller awaits it before passing the next
// event.
boost::asio::awaitable<void> handle_realtime_event(const std::shared_ptr<HostState>& state, std::string collection,
                                                   std::string action, base::Json record);

}  // namespace veltrane::host
