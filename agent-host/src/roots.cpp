/*
 * Fetches the workspace's storage roots for a folder that names a root reference and reads them
 * together with this host's own storage roots.
 */
#include "agent-host/src/roots.hpp"

#include "agent-host/src/pb/records.hpp"
#include "base/text.hpp"
#include "common/path_rules.hpp"

namespace veltrane::host {

boost::asio::awaitable<std::vector<common::StorageRoot>> fetch_repository_roots(
    const PbClient& client, const HostInterface& host, std::string_view folder) {
  // A folder that does not parse as a root reference returns an empty list and sends no request.
  if (!common::parse_root_reference(base::trim_white_space(folder))) co_return std::vector<common::StorageRoot>{};
  auto answer = co_await get_pb_json(client, "/v1/helpers/roots");
  if (!answer) co_return std::vector<common::StorageRoot>{};
  nlohmann::ordered_json items;
  if (answer->is_object()) {
    // An answer that is not an object, or that lacks `items`, leaves `items` null, and it is still
    // passed on.
    if (auto it = answer->find("items"); it != answer->end()) items = std::move(*it);
  }
  co_return common::read_storage_roots(items, common::kHostSystemKey, host.get_storage_roots());
}

}  // namespace veltrane::host
