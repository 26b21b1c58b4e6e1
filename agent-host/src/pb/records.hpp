// Record operations of the backend client: one page or every page of a collection, the first
// match of a filter, one record, create, update, delete, batches of writes, and the three plain
// requests (GET, POST, PUT) to any backend path. Every operation ends in send_pb_request
// (client.hpp) and passes its PbError on unchanged. Beside them the text tools with which callers
// build paths and filters: percent-encoding, query strings and filter binding.
//
// The operations keep no state and hold no lock of their own: any number may run at once on one
// shared PbClient.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent-host/src/pb/client.hpp"

namespace veltrane::host {

// The four texts of a list request, in the backend's own syntax; an empty one is not sent. The
// filter comes finished: placeholders are filled with bind_filter_params first.
struct ListQuery {
  std::string filter;
  std::string sort;
  std::string fields;
  std::string expand;
};

// The records of one page, in the order of the answer's `items`.
using RecordPage = std::vector<nlohmann::ordered_json>;

using FilterParams = std::vector<std::pair<std::string, std::string>>;

// One record write of a batch.
struct BatchCreate {
  std::string collection;
  nlohmann::ordered_json body;
};
struct BatchUpdate {
  std::string collection;
  std::string id;
  nlohmann::ordered_json body;
};
using BatchOp = std::variant<BatchCreate, BatchUpdate>;

// Text tools, without side effects.

// Every byte except A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex); a space is %20, never "+".
std::string percent_encode(std::string_view text);

// A record id must not be empty, "." or "..": percent-encoding keeps dots, and libcurl folds
// such a path segment, so the request would reach the collection instead of a record. Answers the
// PbError (status 0) that refuses such an id, nothing for a usable one.
std::optional<PbError> check_record_id(std::string_view id);

// "?k=v&k2=v2" with the values percent-encoded and the keys as given; pairs with an empty value
// are left out; "" when nothing is written.
std::string build_query_string(const std::vector<std::pair<std::string, std::string>>& pairs);

// Fills each "{:name}" of the filter with its value as a quoted filter text, in one pass over the
// filter (a value is never searched for placeholders). PocketBase's filter parser reads a quoted
// text literally except that \' stands for a quote, and a quote right after a backslash never ends
// the text; so quotes are escaped and backslashes left alone. A value that cannot be written so
// that it reads back exactly (one ending in a backslash, holding a NUL, or not valid UTF-8) is
// refused with a PbError (status 0) naming its placeholder, and nothing is returned. Placeholders
// without a parameter stay as they are; of two parameters with one name the first counts.
std::expected<std::string, PbError> bind_filter_params(std::string_view filter,
                                                       const FilterParams& params);

// What one list answer holds: its records, and the list's own totals when it gave them
// (PocketBase answers -1 for totals it was told to skip).
struct ListAnswer {
  RecordPage records;
  std::optional<std::uint64_t> total_pages;
  std::optional<std::uint64_t> total_items;
};

// Reads the answer to a list request for `page` of `collection`. An answer is a page only when it
// is an object with an `items` array and, when it names its `page`, names the page asked for; any
// other answer fails (status 0, the message naming the collection): callers decide on what a list
// holds, and an empty page made of a broken answer would read as "nothing there".
std::expected<ListAnswer, PbError> read_list_answer(nlohmann::ordered_json answer, std::string_view collection,
                                                    std::uint32_t page);

// The batch sub-request of one write: {"method", "url", "body"} in this order.
nlohmann::ordered_json build_batch_request(const BatchOp& op);

// Plain requests; the path is relative to the base address and carries any query.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, PbError>> get_pb_json(
    const PbClient& client, std::string_view path);
boost::asio::awaitable<std::expected<nlohmann::ordered_json, PbError>> post_pb_json(
    const PbClient& client, std::string_view path, const nlohmann::ordered_json& body);
boost::asio::awaitable<std::expected<nlohmann::ordered_json, PbError>> put_pb_json(
    const PbClient& client, std::string_view path, const nlohmann::ordered_json& body);

// GET /api/collections/{collection}/records/{id}[?fields=...].
boost::asio::awaitable<std::expected<nlohmann::ordered_json, PbError>> get_pb_record(
    const PbClient& client, std::string_view collection, std::string_view id,
    std::string_view fields);

// One page (page and perPage always sent, with skipTotal=1), its answer read by read_list_answer.
boost::asio::awaitable<std::expected<RecordPage, PbError>> list_pb_records(
    const PbClient& client, std::string_view collection, const ListQuery& query,
    std::uint32_t page, std::uint32_t per_page);

// How far a walk over every page may go. A list that ignores `page` is told apart by its pages
// (one that names another page, or brings the list's first records again, ends the walk); what is
// left is a list that keeps bringing new records, which no sound list does past this many.
struct ListBounds {
  // The records of every page together, those read twice included; a list of exactly this many
  // is read.
  std::uint64_t max_records = 100'000;
};

// Receives each page's records in list order as the walk reads them; it may move them out.
using RecordPageVisitor = std::function<void(RecordPage& records)>;

// Every page, `per_page` records a page (at least 1), one after another, handed to `visit` as it
// comes: the walk keeps no page it has handed on, only a small fingerprint of each id it took
// (and a small hash of each of the first page's), so the memory a long list takes is mostly what
// the visitor keeps. Each record is handed on once: records created while the walk goes on shift
// later pages, so that they bring some records again, and a record whose id was taken before is
// left out of its page (records without a text id are always handed on). It ends at a page that
// holds fewer records than asked, or when the list's own totals (`totalPages`, `totalItems`, when
// the answer gives them) say it is complete. A page whose answer is refused for its size is asked
// again in smaller pages, from the same place in the list. It fails (status 0, the message naming
// the collection) at a page that names another page, at a page after the first that brings the
// list's first records again (a server that ignores `page`; the shifted pages above do not end
// it), and at a page that takes the records read past `bounds`; a failing page's error is
// returned as it is. Records without a text id never count as the list's first ones.
boost::asio::awaitable<std::expected<void, PbError>> visit_pb_records(
    const PbClient& client, std::string_view collection, const ListQuery& query, std::uint32_t per_page,
    RecordPageVisitor visit, ListBounds bounds = {});

// The first `count` records of the list (all of them when it holds fewer), in order, each once:
// one request of `count` records, unless its answer is refused for its size, when the walk goes on
// in smaller pages as visit_pb_records does until it has them (a page that brought records read
// before, as the list gained records at its start, counts only the others, so the walk may read
// one page more), within the default `ListBounds`.
boost::asio::awaitable<std::expected<RecordPage, PbError>> list_first_pb_records(
    const PbClient& client, std::string_view collection, const ListQuery& query, std::uint32_t count);

// Every record of every page, in order, walked as visit_pb_records walks it; nothing partial on
// failure.
boost::asio::awaitable<std::expected<RecordPage, PbError>> list_all_pb_records(
    const PbClient& client, std::string_view collection, const ListQuery& query, std::uint32_t per_page = 500,
    ListBounds bounds = {});

// The first record of page 1 with one record a page; without one a PbError 404 with the
// backend's own text "The requested resource wasn't found.".
boost::asio::awaitable<std::expected<nlohmann::ordered_json, PbError>> get_first_pb_record(
    const PbClient& client, std::string_view collection, const ListQuery& query);

boost::asio::awaitable<std::expected<nlohmann::ordered_json, PbError>> create_pb_record(
    const PbClient& client, std::string_view collection, nlohmann::ordered_json body);
// The updated record, or null with `use` drop.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, PbError>> update_pb_record(
    const PbClient& client, std::string_view collection, std::string_view id,
    const nlohmann::ordered_json& body, PbAnswerUse use = PbAnswerUse::decode);
boost::asio::awaitable<std::expected<void, PbError>> delete_pb_record(
    const PbClient& client, std::string_view collection, std::string_view id);

// POST /api/batch (every update's id checked first); answers the `body` of each element of the answer (null where missing), or an
// empty list when the answer is not an array.
boost::asio::awaitable<std::expected<std::vector<nlohmann::ordered_json>, PbError>> run_pb_batch(
    const PbClient& client, std::vector<BatchOp> ops);

}  // namespace veltrane::host
