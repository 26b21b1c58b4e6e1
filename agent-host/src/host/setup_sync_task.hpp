// The setup sync task: at start and then every period, the clean-up of landed task worktrees
// (run_setup_sync) once for every distinct folder that a session of the agent pool works in, one
// folder at a time. It logs nothing itself.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/host/services.hpp"

namespace veltrane::host {

// The folders sorted component by component (a stable sort), each place once: a folder that is the
// same path as the one before it (a trailing separator changes nothing) is dropped.
std::vector<std::filesystem::path> distinct_session_folders(std::vector<std::filesystem::path> folders);

// One run: the setup sync for each distinct session folder, in order, each waited for.
boost::asio::awaitable<void> run_setup_sync_once(const HostServices& services);

// The task body: a run at once, then one per `setup_sync_period`. Ends only when aborted.
boost::asio::awaitable<void> run_setup_sync_ticker(std::shared_ptr<const HostServices> services);

}  // namespace veltrane::host
