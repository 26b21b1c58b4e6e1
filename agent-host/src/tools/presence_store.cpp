#include "agent-host/src/tools/presence_store.hpp"

#include <utility>

#include "agent-host/src/pb/records.hpp"

namespace veltrane::host {

using base::Json;

namespace {
constexpr std::string_view kPreferences = "preferences";
}  // namespace

boost::asio::awaitable<std::expected<PresenceRecord, PbError>> read_presence(const PbClient& client) {
  const std::string user = co_await read_pb_user_id(client);
  // A user id the filter cannot hold exactly is refused rather than matched loosely.
  // Named values, not temporaries: g++ 12 destroys a temporary of a co_await expression twice.
  const FilterParams params{{"uid", user}};
  auto filter = bind_filter_params("user = {:uid}", params);
  if (!filter) co_return std::unexpected(std::move(filter.error()));
  // The whole record: PocketBase's field picker re-encodes the answer through maps, which puts
  // the members of `desktop_presence` in alphabetical order.
  const ListQuery query{std::move(*filter), "", "", ""};
  auto record = co_await get_first_pb_record(client, kPreferences, query);
  if (!record) co_return std::unexpected(std::move(record.error()));
  const Json& presence = base::json_member(*record, "desktop_presence");
  co_return PresenceRecord{base::json_text(base::json_member(*record, "id")),
                           presence.is_object() ? presence : Json::object()};
}

boost::asio::awaitable<std::expected<void, PbError>> write_presence(const PbClient& client,
                                                                    std::string_view id,
                                                                    const Json& presence) {
  // Sent as its JSON text: PocketBase decodes an object of a request body into a map, which loses
  // the member order that the presence value relies on (its oldest members are trimmed first, in
  // member order), and it stores a text value that looks like JSON as that JSON; a JSON field
  // given the value's own JSON text stores exactly that value, whatever its kind.
  Json body = Json::object();
  body["desktop_presence"] = base::dump_json_compact(presence);
  auto updated = co_await update_pb_record(client, kPreferences, id, body);
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return std::expected<void, PbError>{};
}

boost::asio::awaitable<std::expected<PresenceRecord, PbError>> PbPresenceStore::read_presence() {
  co_return co_await host::read_presence(*client_);
}

boost::asio::awaitable<std::expected<void, PbError>> PbPresenceStore::write_presence(std::string id,
                                                                                     Json presence) {
  co_return co_await host::write_presence(*client_, id, presence);
}

}  // namespace veltrane::host
