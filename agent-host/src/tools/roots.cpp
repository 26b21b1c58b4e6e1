/*
 * Fetches the workspace's storage roots from the helper's roots endpoint and merges them with this
 * computer's configured roots, but only for a folder that is a root reference.
 */
#include "agent-host/src/tools/roots.hpp"

#include "agent-host/src/pb/records.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "common/path_rules.hpp"

namespace veltrane::host {

boost::asio::awaitable<std::vector<common::StorageRoot>> fetch_repository_roots(
    const PbClient& client, const HostInterface& host, std::string_view folder) {
  using Roots = std::vector<common::StorageRoot>;
  // The folder is trimmed before the check, so blanks around a reference still count; any other
  // folder skips the request.
  if (!common::parse_root_reference(base::trim_white_space(folder))) co_return Roots{};
  auto answer = co_await get_pb_json(client, "/v1/helpers/roots");
  if (!answer) co_return Roots{};
  co_return common::read_storage_roots(base::json_member(*answer, "items"),
                                       host.get_storage_roots());
}

}  // namespace veltrane::host
