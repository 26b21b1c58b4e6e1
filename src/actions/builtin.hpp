// The actions this computer offers a workspace, as the manifest's `actions`: the helper's own
// built-in actions followed by the workspace's Python actions.
//
// A shared helper (which may run as a service under the computer's most powerful account) is
// offered nothing that opens a window or starts a program: only folders.list, relay.fetch and the
// Python actions that are not interactive. folders.pick needs a window provider, which nothing in
// this program registers.
#pragma once

#include <cstddef>
#include <vector>

#include <nlohmann/json.hpp>

namespace veltrane::helper {

// The entries, built fresh on every call, in order:
//   personal: code.open, open, launch (only with at least one app), folders.list, relay.fetch,
//             folders.pick (only with a window provider), then every Python entry;
//   shared:   folders.list, relay.fetch, then the Python entries whose `interactive` is not true.
// Python entries are copied whole, every key kept.
std::vector<nlohmann::ordered_json> list_offered_actions(
    std::size_t app_count, bool shared, const std::vector<nlohmann::ordered_json>& python_entries);

}  // namespace veltrane::helper
