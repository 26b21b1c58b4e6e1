// HostBackend: the one interface through which the agent host's tasks and the relay reach the
// workspace's backend for the records they share, and ask a few questions about this computer
// (which coding tools are linked here, the model ids last reported for a brand). The agent host
// implements it once over its backend client and helper interface; tests use recording fakes.
//
// Every operation may be called from any task at any time, also concurrently. Operations that
// wait are awaitables; the others answer at once from local state.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"

namespace veltrane::host {

class HostBackend {
 public:
  virtual ~HostBackend() = default;

  // The `agents` array of GET /api/user/agents, one JSON object per agent of the user; the
  // failure text ("agent list failed: ...") when the list cannot be read.
  virtual boost::asio::awaitable<std::expected<std::vector<base::Json>, std::string>> list_user_agents() = 0;

  // Brand id ("claude", "codex", "antigravity", "cursor", "grok") -> true when the coding tool is
  // linked on this computer.
  virtual base::Json linked_brands() const = 0;

  // A copy of the list of texts the host keeps under `name` (for a brand id: the brand's model
  // ids as last reported); empty when it keeps none.
  virtual std::vector<std::string> lookup_cached_list(std::string_view name) const = 0;
};

}  // namespace veltrane::host
