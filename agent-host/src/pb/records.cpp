#include "agent-host/src/pb/records.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "base/http.hpp"

namespace veltrane::host {
namespace {

using json = nlohmann::ordered_json;
namespace asio = boost::asio;

constexpr std::string_view kNotFound = "The requested resource wasn't found.";

std::string records_path(std::string_view collection) {
  return fmt::format("/api/collections/{}/records", collection);
}

std::expected<std::string, PbError> record_path(std::string_view collection, std::string_view id) {
  if (auto refused = check_record_id(id)) return std::unexpected(std::move(*refused));
  return fmt::format("/api/collections/{}/records/{}", collection, percent_encode(id));
}

}  // namespace

std::optional<PbError> check_record_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") {
    return PbError{0, fmt::format("\"{}\" is not a record id", id), nullptr};
  }
  return std::nullopt;
}

json build_batch_request(const BatchOp& op) {
  return std::visit(
      [](const auto& write) {
        json sub = json::object();
        if constexpr (std::is_same_v<std::decay_t<decltype(write)>, BatchCreate>) {
          sub["method"] = "POST";
          sub["url"] = records_path(write.collection);
        } else {
          sub["method"] = "PATCH";
          sub["url"] = fmt::format("/api/collections/{}/records/{}", write.collection,
                                   percent_encode(write.id));
        }
        sub["body"] = write.body;
        return sub;
      },
      op);
}

asio::awaitable<std::expected<json, PbError>> get_pb_json(const PbClient& client,
                                                          std::string_view path) {
  co_return co_await send_pb_request(client, "GET", path, nullptr);
}

asio::awaitable<std::expected<json, PbError>> post_pb_json(const PbClient& client,
                                                           std::string_view path,
                                                           const json& body) {
  co_return co_await send_pb_request(client, "POST", path, &body);
}

asio::awaitable<std::expected<json, PbError>> put_pb_json(const PbClient& client,
                                                          std::string_view path,
                                                          const json& body) {
  co_return co_await send_pb_request(client, "PUT", path, &body);
}

asio::awaitable<std::expected<json, PbError>> get_pb_record(const PbClient& client,
                                                            std::string_view collection,
                                                            std::string_view id,
                                                            std::string_view fields) {
  auto path = record_path(collection, id);
  if (!path) co_return std::unexpected(std::move(path.error()));
  std::vector<std::pair<std::string, std::string>> query{{"fields", std::string(fields)}};
  std::string full = *path + build_query_string(query);
  co_return co_await get_pb_json(client, full);
}

namespace {

// One page as the walk reads it: what the answer holds and the size of its body.
struct ListPage {
  ListAnswer answer;
  std::size_t bytes = 0;
};

PbError wrong_list(std::string_view collection, std::string_view what) {
  return PbError{0, fmt::format("the backend's list of {} {}", collection, what), nullptr};
}

asio::awaitable<std::expected<ListPage, PbError>> read_list_page(const PbClient& client,
                                                                 std::string_view collection,
                                                                 const ListQuery& query, std::uint32_t page,
                                                                 std::uint32_t per_page) {
  std::string path = records_path(collection) + build_query_string({
                                                    {"page", std::to_string(page)},
                                                    {"perPage", std::to_string(per_page)},
                                                    {"skipTotal", "1"},
                                                    {"filter", query.filter},
                                                    {"sort", query.sort},
                                                    {"fields", query.fields},
                                                    {"expand", query.expand},
                                                });
  ListPage read;
  auto answer = co_await send_pb_request(client, "GET", path, nullptr, PbAnswerUse::decode, &read.bytes);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto listed = read_list_answer(std::move(*answer), collection, page);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  read.answer = std::move(*listed);
  co_return read;
}

}  // namespace

asio::awaitable<std::expected<RecordPage, PbError>> list_pb_records(const PbClient& client,
                                                                    std::string_view collection,
                                                                    const ListQuery& query,
                                                                    std::uint32_t page,
                                                                    std::uint32_t per_page) {
  auto read = co_await read_list_page(client, collection, query, page, per_page);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return std::move(read->answer.records);
}

asio::awaitable<std::expected<RecordPage, PbError>> list_all_pb_records(const PbClient& client,
                                                                        std::string_view collection,
                                                                        const ListQuery& query,
                                                                        std::uint32_t per_page, ListBounds bounds) {
  RecordPage all;
  std::uint64_t bytes = 0;
  per_page = std::max<std::uint32_t>(per_page, 1);
  for (std::uint32_t page = 1;; ++page) {
    if (page > bounds.max_pages) {
      co_return std::unexpected(wrong_list(collection, fmt::format("did not end within {} pages", bounds.max_pages)));
    }
    auto read = co_await read_list_page(client, collection, query, page, per_page);
    if (!read) co_return std::unexpected(std::move(read.error()));
    bytes += read->bytes;
    if (bytes > bounds.max_bytes) {
      co_return std::unexpected(
          wrong_list(collection, fmt::format("did not end within {}", base::describe_answer_limit(bounds.max_bytes))));
    }
    ListAnswer& listed = read->answer;
    const bool full = listed.records.size() >= per_page;
    all.insert(all.end(), std::make_move_iterator(listed.records.begin()),
               std::make_move_iterator(listed.records.end()));
    if (!full) co_return all;
    if (listed.total_pages && page >= *listed.total_pages) co_return all;
    if (listed.total_items && all.size() >= *listed.total_items) co_return all;
  }
}

asio::awaitable<std::expected<json, PbError>> get_first_pb_record(const PbClient& client,
                                                                  std::string_view collection,
                                                                  const ListQuery& query) {
  auto records = co_await list_pb_records(client, collection, query, 1, 1);
  if (!records) co_return std::unexpected(std::move(records.error()));
  if (records->empty()) co_return std::unexpected(PbError{404, std::string(kNotFound), nullptr});
  co_return std::move(records->front());
}

asio::awaitable<std::expected<json, PbError>> create_pb_record(const PbClient& client,
                                                               std::string_view collection,
                                                               json body) {
  co_return co_await post_pb_json(client, records_path(collection), body);
}

asio::awaitable<std::expected<json, PbError>> update_pb_record(const PbClient& client,
                                                               std::string_view collection,
                                                               std::string_view id,
                                                               const json& body, PbAnswerUse use) {
  auto path = record_path(collection, id);
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_return co_await send_pb_request(client, "PATCH", *path, &body, use);
}

asio::awaitable<std::expected<void, PbError>> delete_pb_record(const PbClient& client,
                                                               std::string_view collection,
                                                               std::string_view id) {
  auto path = record_path(collection, id);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto answer = co_await send_pb_request(client, "DELETE", *path, nullptr);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::expected<void, PbError>{};
}

asio::awaitable<std::expected<std::vector<json>, PbError>> run_pb_batch(const PbClient& client,
                                                                        std::vector<BatchOp> ops) {
  json requests = json::array();
  for (const auto& op : ops) {
    if (const auto* update = std::get_if<BatchUpdate>(&op)) {
      if (auto refused = check_record_id(update->id)) co_return std::unexpected(std::move(*refused));
    }
    requests.push_back(build_batch_request(op));
  }
  json body = json::object();
  body["requests"] = std::move(requests);
  auto answer = co_await post_pb_json(client, "/api/batch", body);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  std::vector<json> bodies;
  if (answer->is_array()) {
    for (const auto& element : *answer) {
      bool has_body = element.is_object() && element.contains("body");
      bodies.push_back(has_body ? element.at("body") : json(nullptr));
    }
  }
  co_return bodies;
}

}  // namespace veltrane::host
