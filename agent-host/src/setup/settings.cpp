#include "agent-host/src/setup/settings.hpp"

#include "agent-host/src/pb/records.hpp"

namespace veltrane::host {

boost::asio::awaitable<std::optional<bool>> read_workspace_settings(const PbClient& client) {
  // A named query: g++ 12 mishandles temporaries with destructors inside a co_await expression.
  const ListQuery query{.fields = "git_keep_task_branches"};
  auto page = co_await list_pb_records(client, "settings", query, 1, 1);
  if (!page || page->empty()) co_return std::nullopt;
  const auto& first = page->front();
  if (!first.is_object()) co_return std::nullopt;
  auto found = first.find("git_keep_task_branches");
  if (found == first.end() || !found->is_boolean()) co_return std::nullopt;
  co_return found->get<bool>();
}

}  // namespace veltrane::host
