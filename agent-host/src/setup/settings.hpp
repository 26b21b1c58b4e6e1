// The one workspace setting the agent host reads: whether a task's git branch is kept when its
// worktree is removed. Read afresh at every use; nothing is cached.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

namespace veltrane::host {

class PbClient;

// `git_keep_task_branches` of the first "settings" record; none when it cannot be read as a JSON
// boolean for any reason (no record, another type, an error, no connection). Logs nothing.
boost::asio::awaitable<std::optional<bool>> read_workspace_settings(const PbClient& client);

}  // namespace veltrane::host
