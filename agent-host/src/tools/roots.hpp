// The workspace's storage roots on this computer, for resolving a task's folder.
#pragma once

#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/host_interface.hpp"
#include "agent-host/src/pb/client.hpp"
#include "common/storage_roots.hpp"

namespace veltrane::host {

// The workspace's roots with this computer's paths (the configured roots override the
// workspace's), asked for only when `folder` (trimmed) is a root reference. Never fails: a folder
// that is no reference, any failure of the request and an answer without `items` give no roots.
// Holds nothing while it waits; the configured roots are read once the answer has arrived.
boost::asio::awaitable<std::vector<common::StorageRoot>> fetch_repository_roots(
    const PbClient& client, const HostInterface& host, std::string_view folder);

}  // namespace veltrane::host
