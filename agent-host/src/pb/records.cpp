/*
 * Builds paths and bodies for record requests to the backend's collection API and sends them
 * through send_pb_request, giving parsed JSON or a PbError. Each call that names one record checks
 * its id with check_record_id before any request and percent-encodes it into the path. List calls
 * go through walk_pages, which reads page after page, makes the page size smaller when an answer
 * is too large, and drops records already taken. It fails when a server sends the list's first
 * records again or the list outgrows its bound. Batch writes have their ids checked first and are
 * then sent as one POST to "/api/batch".
 */
#include "agent-host/src/pb/records.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "base/http.hpp"
#include "base/text.hpp"

namespace veltrane::host {
namespace {

using json = nlohmann::ordered_json;
namespace asio = boost::asio;

// The error text get_first_pb_record gives, with 404, when the list it asks for is empty.
constexpr std::string_view kNotFound = "The requested resource wasn't found.";

// The collection goes in as given. Only record ids are percent-encoded, in record_path and
// build_batch_request.
std::string records_path(std::string_view collection) {
  return fmt::format("/api/collections/{}/records", collection);
}

// The id is refused before it is encoded, so a refused id never reaches a path.
std::expected<std::string, PbError> record_path(std::string_view collection, std::string_view id) {
  if (auto refused = check_record_id(id)) return std::unexpected(std::move(*refused));
  return fmt::format("/api/collections/{}/records/{}", collection, percent_encode(id));
}

}  // namespace

std::optional<PbError> check_record_id(std::string_view id) {
  // An empty id leaves the path ending at "records/". "." and ".." are dot segments that URL
  // resolution removes. So none of the three could name a record.
  if (id.empty() || id == "." || id == "..") {
    // The error is built here, with no request sent.
    return PbError{0, fmt::format("\"{}\" is not a record id", id), nullptr};
  }
  return std::nullopt;
}

// Creates become a POST to the records path and updates a PATCH to the record's path. This builder
// does not check the update's id; run_pb_batch does that before calling it.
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
  // GET passes no body (nullptr); POST and PUT pass a pointer to theirs.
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
  // Only the listed fields are asked for, through the `fields` query parameter.
  std::vector<std::pair<std::string, std::string>> query{{"fields", std::string(fields)}};
  std::string full = *path + build_query_string(query);
  co_return co_await get_pb_json(client, full);
}

namespace {

// Wraps a list that misbehaved, as "the backend's list of <collection> <what>".
PbError wrong_list(std::string_view collection, std::string_view what) {
  return PbError{0, fmt::format("the backend's list of {} {}", collection, what), nullptr};
}

asio::awaitable<std::expected<ListAnswer, PbError>> read_list_page(const PbClient& client,
                                                                   std::string_view collection,
                                                                   const ListQuery& query, std::uint32_t page,
                                                                   std::uint32_t per_page) {
  // skipTotal is always set, so the walk mostly learns the end from a short page. It also stops on
  // total_pages or total_items when read_list_answer reports them.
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
  // read_list_answer gets the page number so it can report the page it turned into records.
  co_return read_list_answer(std::move(*answer), collection, page);
}

// The largest page size below `per_page` whose pages start exactly at `offset` records into the
// list (a divisor of it), so that a smaller page goes on where the refused one began.
std::uint32_t smaller_page_size(std::uint32_t per_page, std::uint64_t offset) {
  // Example: per_page 7 refused at offset 14 gives 3 first, 14 % 3 != 0, then 2, which divides 14.
  // Pages of 2 then go on at page 14 / 2 + 1 = 8. Size 1 always divides, so the loop ends.
  std::uint32_t size = std::max<std::uint32_t>(per_page / 2, 1);
  while (size > 1 && offset % size != 0) --size;
  return size;
}

// The ids of the first page a walk read, in order, kept as hashes. A server that ignores `page`
// answers every page with the list's first records; records created while the walk goes on only
// shift later pages, which then bring some records read before but never start the list again.
class FirstPageIds {
 public:
  void note(const RecordPage& records) {
    // A first page whose records lack a text id stores nullopt for them, and starts_list then
    // never matches those places (see 668).
    ids_.reserve(records.size());
    for (const json& record : records) ids_.push_back(id_hash(record));
  }
  // Whether `records` are the list's first records again: each with a text id, each the id of the
  // first page's record at its place (a page asked smaller than the first is its beginning).
  bool starts_list(const RecordPage& records) const {
    // An empty page, or one longer than the first page, cannot be the list's start again.
    if (records.empty() || records.size() > ids_.size()) return false;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto hash = id_hash(records[i]);
      if (!hash || hash != ids_[i]) return false;
    }
    return true;
  }

 private:
  static std::optional<std::size_t> id_hash(const json& record) {
    const auto id = record.is_object() ? record.find("id") : record.end();
    if (!record.is_object() || id == record.end() || !id->is_string()) return std::nullopt;
    // Only a hash of the id is kept, so memory stays at one word per first-page record.
    return std::hash<std::string_view>{}(id->get_ref<const std::string&>());
  }

  std::vector<std::optional<std::size_t>> ids_;
};

// What the records a walk took are known by: their ids' fingerprints (base::text_digest), so that
// each costs the same few bytes whatever the backend sends as an id, and no two ids share one.
class TakenIds {
 public:
  // Drops from `records` each one whose id was taken before, by this walk or earlier on the same
  // page, and notes the ids of the others. A list that gains records at its start while it is
  // walked (a newest-first list while someone writes) shifts its later pages, which then bring
  // records read before. Records without a text id are always taken: nothing tells them apart.
  void drop_taken(RecordPage& records) {
    // Returning true erases the record. insert's second member is false when the digest was
    // already in the set, which means the id was taken before.
    std::erase_if(records, [this](const json& record) {
      const auto id = record.is_object() ? record.find("id") : record.end();
      if (!record.is_object() || id == record.end() || !id->is_string()) return false;
      return !taken_.insert(base::text_digest(id->get_ref<const std::string&>())).second;
    });
  }

 private:
  struct DigestHash {
    std::size_t operator()(const base::TextDigest& digest) const {
      // The digest's leading bytes serve as the bucket hash.
      std::size_t hash = 0;
      std::memcpy(&hash, digest.data(), sizeof hash);
      return hash;
    }
  };
  std::unordered_set<base::TextDigest, DigestHash> taken_;
};

}  // namespace

// One page as the backend sends it: no shrinking on a too-large answer, no dropping of repeats and
// no bound.
asio::awaitable<std::expected<RecordPage, PbError>> list_pb_records(const PbClient& client,
                                                                    std::string_view collection,
                                                                    const ListQuery& query,
                                                                    std::uint32_t page,
                                                                    std::uint32_t per_page) {
  auto read = co_await read_list_page(client, collection, query, page, per_page);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return std::move(read->records);
}

namespace {

// The walk of visit_pb_records, ending (soundly) once `wanted` records were taken (each once).
asio::awaitable<std::expected<void, PbError>> walk_pages(const PbClient& client, std::string_view collection,
                                                         const ListQuery& query, std::uint32_t per_page,
                                                         const RecordPageVisitor& visit, ListBounds bounds,
                                                         std::uint64_t wanted) {
  // A per_page of 0 becomes 1, so a page request always asks for at least one record.
  per_page = std::max<std::uint32_t>(per_page, 1);
  std::uint32_t page = 1;
  std::uint64_t records_read = 0;
  std::uint64_t records_taken = 0;
  bool first_page = true;
  FirstPageIds first_ids;
  TakenIds taken_ids;
  for (;;) {
    auto read = co_await read_list_page(client, collection, query, page, per_page);
    // Only a too-large answer leads to a retry with smaller pages; any other error ends the walk
    // at 750.
    if (!read && read.error().answer_too_large) {
      if (per_page == 1) {
        // At one record per page, the single record alone exceeds the client's answer limit for
        // API answers, so it cannot shrink further.
        const std::uint64_t limit = client.web_client().options().answer_limits.of(base::AnswerKind::api);
        co_return std::unexpected(
            wrong_list(collection, fmt::format("holds a record larger than {}", base::describe_answer_limit(limit))));
      }
      // Every page before this one was full: this one starts `start` records into the list.
      const std::uint64_t start = std::uint64_t{page - 1} * per_page;
      per_page = smaller_page_size(per_page, start);
      // The page after shrinking is at least 2 whenever start > 0, so a page read before is never
      // asked again at page 1.
      page = static_cast<std::uint32_t>(start / per_page + 1);
      continue;
    }
    if (!read) co_return std::unexpected(std::move(read.error()));
    RecordPage& records = read->records;
    if (first_page) {
      first_ids.note(records);
      first_page = false;
    } else if (page > 1 && first_ids.starts_list(records)) {
      co_return std::unexpected(wrong_list(collection, fmt::format("brought its first records again for page {}", page)));
    }
    // Checked once the page is read, not before asking: a list of exactly the bound ends with an
    // empty page.
    if (records.size() > bounds.max_records - std::min(records_read, bounds.max_records)) {
      co_return std::unexpected(wrong_list(collection, fmt::format("did not end within {} records", bounds.max_records)));
    }
    // Fullness is judged before repeats are dropped: a page the server filled still means more may
    // follow.
    const bool full = records.size() >= per_page;
    records_read += records.size();
    taken_ids.drop_taken(records);
    records_taken += records.size();
    if (records_taken >= wanted) {
      // Trims the surplus of the last page. Example: wanted 10 and 8 taken before, a page of 5 new
      // records makes 13, so the page is cut to 5 - 3 = 2.
      records.resize(records.size() - static_cast<std::size_t>(records_taken - wanted));
      visit(records);
      co_return std::expected<void, PbError>{};
    }
    visit(records);
    if (!full) co_return std::expected<void, PbError>{};
    if (read->total_pages && page >= *read->total_pages) co_return std::expected<void, PbError>{};
    if (read->total_items && records_taken >= *read->total_items) co_return std::expected<void, PbError>{};
    ++page;
  }
}

}  // namespace

asio::awaitable<std::expected<void, PbError>> visit_pb_records(const PbClient& client, std::string_view collection,
                                                               const ListQuery& query, std::uint32_t per_page,
                                                               RecordPageVisitor visit, ListBounds bounds) {
  // wanted is the largest value, so only the list's end, an error or the bound stops this walk.
  co_return co_await walk_pages(client, collection, query, per_page, visit, bounds,
                                std::numeric_limits<std::uint64_t>::max());
}

asio::awaitable<std::expected<RecordPage, PbError>> list_first_pb_records(const PbClient& client,
                                                                          std::string_view collection,
                                                                          const ListQuery& query,
                                                                          std::uint32_t count) {
  RecordPage first;
  // A count of 0 sends no request.
  if (count == 0) co_return first;
  auto keep = [&first](RecordPage& records) {
    first.insert(first.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
  };
  // per_page equals count, so usually a single page is read; ListBounds{} gives the default bound.
  auto walked = co_await walk_pages(client, collection, query, count, keep, ListBounds{}, count);
  if (!walked) co_return std::unexpected(std::move(walked.error()));
  co_return first;
}

asio::awaitable<std::expected<RecordPage, PbError>> list_all_pb_records(const PbClient& client,
                                                                        std::string_view collection,
                                                                        const ListQuery& query,
                                                                        std::uint32_t per_page, ListBounds bounds) {
  RecordPage all;
  auto keep = [&all](RecordPage& records) {
    all.insert(all.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
  };
  // Every page is kept, so memory grows with the list, up to the bound.
  auto walked = co_await visit_pb_records(client, collection, query, per_page, keep, bounds);
  if (!walked) co_return std::unexpected(std::move(walked.error()));
  co_return all;
}

asio::awaitable<std::expected<json, PbError>> get_first_pb_record(const PbClient& client,
                                                                  std::string_view collection,
                                                                  const ListQuery& query) {
  // Page 1 of size 1: the query's sort decides which record is first.
  auto records = co_await list_pb_records(client, collection, query, 1, 1);
  if (!records) co_return std::unexpected(std::move(records.error()));
  if (records->empty()) co_return std::unexpected(PbError{404, std::string(kNotFound), nullptr});
  co_return std::move(records->front());
}

asio::awaitable<std::expected<json, PbError>> create_pb_record(const PbClient& client,
                                                               std::string_view collection,
                                                               json body) {
  // Creates check no id, since the backend assigns or takes it from the body.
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
  // A successful delete's answer body is discarded.
  auto answer = co_await send_pb_request(client, "DELETE", *path, nullptr);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::expected<void, PbError>{};
}

asio::awaitable<std::expected<std::vector<json>, PbError>> run_pb_batch(const PbClient& client,
                                                                        std::vector<BatchOp> ops) {
  json requests = json::array();
  // All update ids are checked before the request is sent, so one refused id refuses the whole
  // batch and nothing is written.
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
  // An answer that is not an array gives an empty vector. Each element without a body gives null,
  // so there is one entry per answer element.
  if (answer->is_array()) {
    for (const auto& element : *answer) {
      bool has_body = element.is_object() && element.contains("body");
      bodies.push_back(has_body ? element.at("body") : json(nullptr));
    }
  }
  co_return bodies;
}

}  // namespace veltrane::host
