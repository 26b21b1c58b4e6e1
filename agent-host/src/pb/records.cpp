#include "agent-host/src/pb/records.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace veltrane::host {
namespace {

using json = nlohmann::ordered_json;
namespace asio = boost::asio;

constexpr std::uint32_t kAllPageSize = 500;
constexpr std::string_view kNotFound = "The requested resource wasn't found.";

std::string records_path(std::string_view collection) {
  return fmt::format("/api/collections/{}/records", collection);
}

std::string record_path(std::string_view collection, std::string_view id) {
  return fmt::format("/api/collections/{}/records/{}", collection, percent_encode(id));
}

// The value as a single-quoted filter text, or nothing when it cannot read back exactly.
std::optional<std::string> quote_filter_value(std::string_view value) {
  // The parser's closing quote must not follow a backslash; it turns bytes that are not UTF-8
  // into U+FFFD; and it takes a NUL for the end of the filter, leaving the text unclosed.
  if (value.ends_with('\\') || value.find('\0') != std::string_view::npos ||
      !base::is_valid_utf8(value)) {
    return std::nullopt;
  }
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string build_query_string(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (value.empty()) continue;
    out += out.empty() ? '?' : '&';
    out += key;
    out += '=';
    out += percent_encode(value);
  }
  return out;
}

std::expected<std::string, PbError> bind_filter_params(std::string_view filter,
                                                       const FilterParams& params) {
  std::vector<std::optional<std::string>> quoted;
  quoted.reserve(params.size());
  for (const auto& [name, value] : params) quoted.push_back(quote_filter_value(value));

  std::string out;
  out.reserve(filter.size());
  std::size_t i = 0;
  while (i < filter.size()) {
    bool replaced = false;
    if (filter.compare(i, 2, "{:") == 0) {
      for (std::size_t p = 0; p < params.size(); ++p) {
        const std::string& name = params[p].first;
        if (filter.compare(i + 2, name.size(), name) != 0 || i + 2 + name.size() >= filter.size() ||
            filter[i + 2 + name.size()] != '}') {
          continue;
        }
        if (!quoted[p]) {
          return std::unexpected(PbError{
              0, fmt::format("the filter value for {{:{}}} cannot be written safely", name), nullptr});
        }
        out += *quoted[p];
        i += name.size() + 3;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += filter[i++];
  }
  return out;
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
          sub["url"] = record_path(write.collection, write.id);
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
  std::string path = record_path(collection, id) + build_query_string({{"fields", std::string(fields)}});
  co_return co_await get_pb_json(client, path);
}

asio::awaitable<std::expected<RecordPage, PbError>> list_pb_records(const PbClient& client,
                                                                    std::string_view collection,
                                                                    const ListQuery& query,
                                                                    std::uint32_t page,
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
  auto answer = co_await get_pb_json(client, path);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  RecordPage records;
  if (answer->is_object()) {
    if (auto items = answer->find("items"); items != answer->end() && items->is_array()) {
      records.assign(items->begin(), items->end());
    }
  }
  co_return records;
}

asio::awaitable<std::expected<RecordPage, PbError>> list_all_pb_records(
    const PbClient& client, std::string_view collection, const ListQuery& query) {
  RecordPage all;
  for (std::uint32_t page = 1;; ++page) {
    auto records = co_await list_pb_records(client, collection, query, page, kAllPageSize);
    if (!records) co_return std::unexpected(std::move(records.error()));
    bool full = records->size() >= kAllPageSize;
    all.insert(all.end(), std::make_move_iterator(records->begin()),
               std::make_move_iterator(records->end()));
    if (!full) co_return all;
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
                                                               const json& body) {
  co_return co_await send_pb_request(client, "PATCH", record_path(collection, id), &body);
}

asio::awaitable<std::expected<void, PbError>> delete_pb_record(const PbClient& client,
                                                               std::string_view collection,
                                                               std::string_view id) {
  auto answer = co_await send_pb_request(client, "DELETE", record_path(collection, id), nullptr);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::expected<void, PbError>{};
}

asio::awaitable<std::expected<std::vector<json>, PbError>> run_pb_batch(const PbClient& client,
                                                                        std::vector<BatchOp> ops) {
  json requests = json::array();
  for (const auto& op : ops) requests.push_back(build_batch_request(op));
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
