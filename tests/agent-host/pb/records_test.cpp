/*
 * Tests the record helpers at three levels. First come the text tools: percent encoding, query
 * strings, filter binding and batch request bodies. Then list, get, update and batch calls run
 * against a scripted HTTP server whose handlers shape each answer and record each request. Last,
 * the same calls run against a real PocketBase. The scripted tests read back the recorded requests
 * to check paging, page sizes and query order, and count them to show where a walk over a list
 * stops. The real suite shares one PocketBase across its tests and keeps each test's records apart
 * by a board named after the test.
 */
#include "agent-host/src/pb/records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "tests/agent-host/pb/pb_testing.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/pocketbase.hpp"

namespace veltrane::host {
namespace {

using json = nlohmann::ordered_json;
using test::run_async;
using test::ScriptedTokenProvider;
using namespace std::chrono_literals;

// ---- text tools ----

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  // In these cases only A–Z, a–z, 0–9 and "-._~" pass through. Other bytes, including each byte of
  // a multi-byte UTF-8 sequence and "%" itself, become "%" plus two uppercase hex digits, so "a
  // b/c" gives "a%20b%2Fc".
  EXPECT_EQ(percent_encode(""), "");
  EXPECT_EQ(percent_encode("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(percent_encode("\xC3\xA4"), "%C3%A4");
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode("+&=?%'{:}"), "%2B%26%3D%3F%25%27%7B%3A%7D");
}

// A pair with an empty value is dropped rather than sent as "key=", and when no pair is left there
// is no "?" at all; the rest keep their order with their values encoded, so "-x,y" goes out as
// "-x%2Cy".
TEST(BuildQueryString, LeavesOutEmptyValuesAndKeepsKeys) {
  EXPECT_EQ(build_query_string({}), "");
  EXPECT_EQ(build_query_string({{"fields", ""}}), "");
  EXPECT_EQ(build_query_string({{"a", ""}, {"sort", "-x,y"}, {"b", "1 2"}}), "?sort=-x%2Cy&b=1%202");
}

// Each value is put in single quotes, with a backslash added before each single quote and nothing
// else escaped, so a\'b becomes 'a\\'b': the old backslash, then the new escape. Substitution is
// one pass over the filter: a value is never rescanned, an unknown placeholder is left as written,
// the first of two equal names wins, and a name must match whole.
TEST(BindFilterParams, WritesValuesAsQuotedTexts) {
  struct Case {
    const char* name;
    std::string filter;
    FilterParams params;
    std::string bound;
  };
  const Case cases[] = {
      {"plain", "board = {:board}", {{"board", "abc123"}}, "board = 'abc123'"},
      {"quote and backslash", "t = {:t}", {{"t", "O'Brien \\ x"}}, R"(t = 'O\'Brien \ x')"},
      {"backslash before a quote", "t = {:t}", {{"t", "a\\'b"}}, R"(t = 'a\\'b')"},
      {"repeated placeholder", "a = {:v} || b = {:v}", {{"v", "1"}}, "a = '1' || b = '1'"},
      {"unbound placeholder stays", "board = {:board}", {{"other", "x"}}, "board = {:board}"},
      {"numbers are texts too", "n >= {:n}", {{"n", "5"}}, "n >= '5'"},
      {"a value is never searched for placeholders", "a = {:a} && b = {:b}",
       {{"a", "{:b}"}, {"b", "x"}}, "a = '{:b}' && b = 'x'"},
      {"the first of two equal names counts", "a = {:a}", {{"a", "1"}, {"a", "2"}}, "a = '1'"},
      {"placeholder names are exact", "{:ab} {:a}", {{"a", "1"}}, "{:ab} '1'"},
  };
  for (const auto& c : cases) {
    auto bound = bind_filter_params(c.filter, c.params);
    // ASSERT stops at the first case that fails to bind, since the next line dereferences the
    // result.
    ASSERT_TRUE(bound) << c.name;
    EXPECT_EQ(*bound, c.bound) << c.name;
  }
}

// A value ending in a backslash would escape its own closing quote, and invalid UTF-8 or an
// embedded NUL are refused too. The whole filter then fails to bind, with status 0 and a message
// naming the placeholder whose value was refused.
TEST(BindFilterParams, RefusesValuesTheParserCannotReadBack) {
  for (std::string value : {std::string("ends in a backslash\\"), std::string("\\"),
                            std::string("bad \xFF UTF-8"), std::string("a NUL\0inside", 12)}) {
    auto bound = bind_filter_params("user = {:uid} && t = {:title}", {{"uid", "u1"}, {"title", value}});
    ASSERT_FALSE(bound) << value;
    EXPECT_EQ(bound.error().status, 0);
    // The message names "{:title}" and not "{:uid}", so a caller can tell which of several values
    // failed.
    EXPECT_THAT(bound.error().message, ::testing::HasSubstr("{:title}"));
  }
  // A refused value whose placeholder does not occur harms nothing.
  EXPECT_EQ(bind_filter_params("a = 1", {{"x", "\\"}}), "a = 1");
}

// With the ordered JSON type the keys stay in insertion order (method, url, body), so dump() can
// be compared as text. A create posts to the collection's records URL; an update patches the
// record's URL with the id percent-encoded, so "a b/c" stays one path segment.
TEST(BuildBatchRequest, GivesMethodUrlAndBodyInOrder) {
  json create = build_batch_request(BatchCreate{"ai_chat_messages", json{{"text", "hi"}}});
  EXPECT_EQ(create.dump(), R"({"method":"POST","url":"/api/collections/ai_chat_messages/records","body":{"text":"hi"}})");
  json update = build_batch_request(BatchUpdate{"ai_chat_sessions", "a b/c", json{{"title", "t"}}});
  EXPECT_EQ(update.dump(), R"({"method":"PATCH","url":"/api/collections/ai_chat_sessions/records/a%20b%2Fc","body":{"title":"t"}})");
}

// ---- request shapes, against a scripted server ----

class PbRecordsScripted : public ::testing::Test {
 protected:
  // Each call builds a fresh client against the scripted server, with a fixed session token "tok"
  // for user "u1" and the scripted token provider from test support.
  std::shared_ptr<PbClient> client() {
    return std::make_shared<PbClient>(server_.base_url(), build_pb_http_client(),
                                      std::make_shared<ScriptedTokenProvider>(), PbSession{"tok", "u1"});
  }
  // One server per test; its recorded requests pile up across the rows of a table test, which is
  // why those tests call clear_requests before each row.
  test::HttpServer server_;
};

// In each request here the paging parameters come first, with skipTotal=1, and the optional ones
// follow in the order filter, sort, fields, expand, each left out when empty.
TEST_F(PbRecordsScripted, ListQueriesCarryPagingFirstAndEncodedValues) {
  server_.on("GET", "/api/collections/ai_chat_sessions/records", test::Reply::json(200, json{{"items", json::array()}}));
  auto c = client();
  // An empty query sends only the three paging parameters.
  ASSERT_TRUE(run_async(list_pb_records(*c, "ai_chat_sessions", {}, 1, 20)));
  auto filter = bind_filter_params("board = {:board}", {{"board", "abc123"}});
  ASSERT_TRUE(filter);
  ASSERT_TRUE(run_async(list_pb_records(*c, "ai_chat_sessions", {*filter, "-last_active,-created", "id,backend", "x"}, 3, 50)));
  // list_pb_records does not bind placeholders, so this unbound filter reaches the server as
  // written, only percent-encoded.
  ASSERT_TRUE(run_async(list_pb_records(*c, "ai_chat_sessions", {"board = {:board}", "", "", ""}, 1, 1)));

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].query, "page=1&perPage=20&skipTotal=1");
  EXPECT_EQ(requests[1].query,
            "page=3&perPage=50&skipTotal=1&filter=board%20%3D%20%27abc123%27&sort=-last_active%2C-created"
            "&fields=id%2Cbackend&expand=x");
  EXPECT_EQ(requests[2].query, "page=1&perPage=1&skipTotal=1&filter=board%20%3D%20%7B%3Aboard%7D");
}

// A list answer is a page only when it is an object with an `items` array that names no other
// page: anything else is no answer (status 0), never an empty page that reads as "nothing there".
TEST_F(PbRecordsScripted, AnswersOfTheWrongShapeAreNoPage) {
  // records is the page size expected when the answer is accepted; reason is the exact error
  // message when it is refused.
  struct Row {
    std::string body;
    std::optional<std::size_t> records;  // none: refused
    std::string reason;
  };
  // Totals of -1, or real totals, are accepted as long as page matches the asked page. A page
  // given as a string or a fraction counts as no page number, and an empty or non-JSON body counts
  // as not an object.
  const Row rows[] = {
      {R"({"items":[{"id":"a"},{"id":"b"}]})", 2, ""},
      {R"({"page":1,"perPage":20,"totalItems":-1,"totalPages":-1,"items":[]})", 0, ""},
      {R"({"page":1,"perPage":20,"totalItems":3,"totalPages":1,"items":[{"id":"a"}]})", 1, ""},
      {R"({"page":1})", std::nullopt, "the backend's list of cards has no items array"},
      {R"({"items":{"a":1}})", std::nullopt, "the backend's list of cards has no items array"},
      {R"({"items":null})", std::nullopt, "the backend's list of cards has no items array"},
      {R"({"token":5,"record":[]})", std::nullopt, "the backend's list of cards has no items array"},
      {"[1,2]", std::nullopt, "the backend's list of cards is not an object"},
      {"null", std::nullopt, "the backend's list of cards is not an object"},
      {"", std::nullopt, "the backend's list of cards is not an object"},
      {"not JSON", std::nullopt, "the backend's list of cards is not an object"},
      {R"({"page":2,"items":[]})", std::nullopt, "the backend's list of cards answered page 2 for page 1"},
      {R"({"page":"1","items":[]})", std::nullopt, "the backend's list of cards names no page number"},
      {R"({"page":1.5,"items":[]})", std::nullopt, "the backend's list of cards names no page number"},
  };
  auto c = client();
  for (const Row& row : rows) {
    // The body is sent as raw text with a JSON content type so that malformed bodies reach the
    // client unchanged.
    server_.on("GET", "/api/collections/cards/records", test::Reply::text(200, row.body, "application/json"));
    auto page = run_async(list_pb_records(*c, "cards", {}, 1, 20));
    // get_first_pb_record runs against the same answer so its refusal can be checked too; on
    // accepted rows its result is not inspected.
    auto first = run_async(get_first_pb_record(*c, "cards", {}));
    if (row.records) {
      ASSERT_TRUE(page) << row.body << ": " << page.error().display();
      EXPECT_EQ(page->size(), *row.records) << row.body;
      continue;
    }
    ASSERT_FALSE(page) << row.body;
    EXPECT_EQ(page.error().status, 0) << row.body;
    EXPECT_EQ(page.error().message, row.reason) << row.body;
    // The first match is no "not found" either: that would make a caller create the record.
    ASSERT_FALSE(first) << row.body;
    EXPECT_EQ(first.error().status, 0) << row.body;
    // The walk over every page fails with the same message as the single page.
    auto all = run_async(list_all_pb_records(*c, "cards", {}));
    ASSERT_FALSE(all) << row.body;
    EXPECT_EQ(all.error().message, row.reason) << row.body;
  }
}

// The walk's edges. A list that never ends is told apart from a long one by its pages: one that
// names another page, or brings the list's first records again (a backend that ignores `page`),
// ends the walk at once; a list that keeps bringing new records (or records without ids) fails
// past its bound of records. A sound list of exactly the bound is read, and so is one that grows
// ahead of the walk's place while it walks: its later pages then bring some records again, which
// are handed on only once. The endless lists run out after 300 pages, so a walk without a bound
// would end too, after them.
TEST_F(PbRecordsScripted, TheWalksEdges) {
  // How the handler below builds each answer: only sound (with first_again_from_3 up to page 2)
  // serves from the list vector; the other modes make their items up.
  enum class Serve {
    sound,               // the list's records, as the backend pages them
    ignoring_page,       // page 1 whatever page is asked
    first_again_from_3,  // sound, then page 1's records again for page 3 on
    naming_page_1,       // page 1 whatever page is asked, the answer saying "page": 1
    endless_fresh,       // full pages of new records
    endless_without_ids, // full pages of records without ids
  };
  // requests is the exact number of requests the walk makes and read the number of records it
  // returns; rows that give no bounds use the defaults of ListBounds.
  struct Row {
    const char* name;
    Serve serve;
    int records;               // of a sound list
    int created_after_page;    // 0, or the page after which `created` records are made at the list's start
    int created;
    ListBounds bounds;
    std::size_t requests;
    int read;                  // records handed on, when the walk succeeds
    std::string reason;        // empty: the walk succeeds
  };
  // Traces, all at 10 records a page. With 70 records, pages 1–7 are full and the empty page 8
  // ends the walk; with 71, page 8 brings the 71st and the walk fails after 8 requests. One record
  // created after page 2 shifts the list by one: page 3 brings r19 again, and page 5 brings only
  // r39, ending the walk at 5 requests. With 25 created after page 1, pages 2 and 3 bring 15 new
  // records and r0–r9 come again over pages 3 and 4, so 55 distinct records are read in 7
  // requests.
  const Row rows[] = {
      {"exactly the bound", Serve::sound, 70, 0, 0, {.max_records = 70}, 8, 70, ""},
      {"one past the bound", Serve::sound, 71, 0, 0, {.max_records = 70}, 8, 0,
       "the backend's list of cards did not end within 70 records"},
      {"one record created ahead after page 2", Serve::sound, 40, 2, 1, {}, 5, 40, ""},
      {"a page of records created ahead after page 2", Serve::sound, 40, 2, 10, {}, 6, 40, ""},
      {"nine records created ahead after page 2", Serve::sound, 40, 2, 9, {}, 5, 40, ""},
      {"a list that grows ahead by more than a page", Serve::sound, 40, 1, 25, {}, 7, 55, ""},
      // Read twice, records 10 to 19 count twice towards the bound.
      {"a list that grows ahead, at its bound", Serve::sound, 40, 2, 10, {.max_records = 50}, 6, 40, ""},
      {"a list that grows ahead, past its bound", Serve::sound, 40, 2, 10, {.max_records = 49}, 5, 0,
       "the backend's list of cards did not end within 49 records"},
      {"page 1 again for page 2", Serve::ignoring_page, 0, 0, 0, {}, 2, 0,
       "the backend's list of cards brought its first records again for page 2"},
      {"page 1 again for page 3", Serve::first_again_from_3, 40, 0, 0, {}, 3, 0,
       "the backend's list of cards brought its first records again for page 3"},
      {"a page named 1 for page 2", Serve::naming_page_1, 0, 0, 0, {}, 2, 0,
       "the backend's list of cards answered page 1 for page 2"},
      {"new records without end", Serve::endless_fresh, 0, 0, 0, {.max_records = 70}, 8, 0,
       "the backend's list of cards did not end within 70 records"},
      {"records without ids without end", Serve::endless_without_ids, 0, 0, 0, {.max_records = 70}, 8, 0,
       "the backend's list of cards did not end within 70 records"},
  };
  auto c = client();
  for (const Row& row : rows) {
    // Requests are counted per row, so the log of the previous row is cleared first.
    server_.clear_requests();
    std::vector<std::string> list;
    // The sound list is r0, r1, ... in list order; created records are inserted at its front as
    // new0, new1, ..., so the newest comes first.
    for (int i = 0; i < row.records; ++i) list.push_back(fmt::format("r{}", i));
    int created_so_far = 0;
    // The lock keeps each request's read of the list, and any inserts that follow it, together as
    // one step; served counts requests across the handler's calls.
    std::mutex list_mutex;
    std::atomic<int> served{0};
    server_.on("GET", "/api/collections/cards/records", [&](const test::RecordedRequest& request) {
      std::lock_guard lock(list_mutex);
      // Requests are numbered from 1 so that the made-up lists can stop after the 300th.
      const int request_number = ++served;
      const int asked = std::stoi(request.param("page").value_or("0"));
      const int per_page = std::stoi(request.param("perPage").value_or("0"));
      // page is the page actually served, which differs from asked only for the misbehaving modes.
      int page = asked;
      if (row.serve == Serve::ignoring_page || row.serve == Serve::naming_page_1) page = 1;
      if (row.serve == Serve::first_again_from_3 && asked >= 3) page = 1;
      json answer = json::object();
      // Only this mode names a page in its answer, and it names page 1 whatever was asked, so the
      // mismatch shows on page 2.
      if (row.serve == Serve::naming_page_1) answer["page"] = 1;
      answer["items"] = json::array();
      const bool endless = row.serve == Serve::endless_fresh || row.serve == Serve::endless_without_ids;
      if (endless || row.serve == Serve::ignoring_page || row.serve == Serve::naming_page_1) {
        // After 300 requests the made-up pages are empty. ignoring_page and naming_page_1 give ids
        // r0 to r9 on every page, so each of their pages repeats page 1's records.
        for (int i = 0; request_number <= 300 && i < per_page; ++i) {
          json record = {{"text", std::string(10, 'x')}};
          if (row.serve == Serve::endless_fresh) {
            // Ids combine the request number and the position, so no two pages share an id and no
            // repeat can be seen.
            record["id"] = fmt::format("r{}-{}", request_number, i);
          } else if (row.serve != Serve::endless_without_ids) {
            record["id"] = fmt::format("r{}", i);
          }
          answer["items"].push_back(std::move(record));
        }
      } else {
        // Page p of size n serves list indexes (p-1)*n up to p*n, cut at the list's end; page 3 of
        // 10 in a 40-record list is indexes 20 to 29.
        for (int i = (page - 1) * per_page; i < std::min<int>(page * per_page, static_cast<int>(list.size())); ++i) {
          answer["items"].push_back(json{{"id", list[static_cast<std::size_t>(i)]}});
        }
      }
      // Records are created only after this page has been built, so the shift is first seen by the
      // next request.
      if (asked == row.created_after_page) {
        for (int i = 0; i < row.created; ++i) list.insert(list.begin(), fmt::format("new{}", created_so_far++));
      }
      return test::Reply::json(200, answer);
    });
    // Every row walks at 10 records a page.
    auto all = run_async(list_all_pb_records(*c, "cards", {}, 10, row.bounds));
    EXPECT_EQ(server_.requests().size(), row.requests) << row.name;
    if (!row.reason.empty()) {
      EXPECT_FALSE(all) << row.name;
      // If the walk succeeded against the row, error() must not be read, so the row ends after the
      // failed expectation.
      if (all) continue;
      EXPECT_EQ(all.error().status, 0) << row.name;
      EXPECT_EQ(all.error().message, row.reason) << row.name;
      continue;
    }
    // gtest evaluates the streamed message only on failure, so display() is reached only when all
    // holds an error.
    EXPECT_TRUE(all) << row.name << ": " << all.error().display();
    if (!all) continue;
    EXPECT_EQ(all->size(), static_cast<std::size_t>(row.read)) << row.name;
    // Every record that was in the list before the walk is read, and none twice.
    std::set<std::string> read_ids;
    for (const json& record : *all) {
      // insert().second is false when the id was already read, which marks a record handed on
      // twice.
      EXPECT_TRUE(read_ids.insert(record.at("id").get<std::string>()).second) << row.name << " " << record.at("id");
    }
    // Records created during the walk may or may not be read; only the records that were in the
    // list before the walk must all be there.
    for (int i = 0; i < row.records; ++i) EXPECT_TRUE(read_ids.contains(fmt::format("r{}", i))) << row.name << " r" << i;
  }
}

// A sound list is read whatever its length and however wide its records: a page refused for its
// size is asked again in smaller pages from the same place, so every record comes once, in order;
// so does each record of pages that overlap (as when the list gains records at its start).
TEST_F(PbRecordsScripted, SoundListsAreReadWhateverTheirLengthAndWidth) {
  struct Row {
    const char* name;
    int records;
    std::size_t small_bytes;     // of each record before `wide_from`
    int wide_from;               // the first wide record
    std::size_t wide_bytes;      // of each record from there on
    bool overlapping;            // each page after the first starts 3 records early
    std::uint32_t per_page;
    std::vector<int> asked;      // perPage of each request, in order
    std::vector<int> read;       // the records read, by number; empty: each once, in order
    std::string reason;          // empty: the walk succeeds
  };
  const auto numbers = [](int from, int to) {
    std::vector<int> range;
    for (int i = from; i < to; ++i) range.push_back(i);
    return range;
  };
  // Pages of 10 cover records 0–19; then 10 and 5 are refused, and records 20–39 come two at a
  // time in 10 pages, with an 11th, empty page of 2 ending the walk.
  std::vector<int> two_from_record_20(11, 2);
  two_from_record_20.insert(two_from_record_20.begin(), {10, 10, 10, 5});
  // Under a 65,536-byte answer limit the page size is halved by integer division until a page
  // fits. Take 50 records of 5,000 bytes: pages of 500, 250, 125, 62, 31 and 15 are refused and 7
  // (35,000 bytes) is accepted, after which seven more pages of 7 read records 7 to 49. 1,241
  // small records take 124 full pages and a 125th holding one. A record of 70,000 bytes is refused
  // even in a page of 1, and the walk then fails.
  const Row rows[] = {
      {"more pages than a hundred", 1'241, 10, 1'241, 0, false, 10, std::vector<int>(125, 10), {}, ""},
      {"a first page wider than the answer limit", 50, 0, 0, 5'000, false, 500,
       {500, 250, 125, 62, 31, 15, 7, 7, 7, 7, 7, 7, 7, 7}, {}, ""},
      {"wide records after small ones", 40, 100, 20, 20'000, false, 10, two_from_record_20, {}, ""},
      {"pages that overlap a little", 25, 10, 25, 0, true, 10, {10, 10, 10}, {}, ""},
      {"a record wider than the answer limit", 3, 0, 0, 70'000, false, 10, {10, 5, 2, 1}, {},
       "the backend's list of cards holds a record larger than 65536 bytes"},
  };
  for (const Row& row : rows) {
    server_.clear_requests();
    server_.on("GET", "/api/collections/cards/records", [&](const test::RecordedRequest& request) {
      const int page = std::stoi(request.param("page").value_or("0"));
      const int per_page = std::stoi(request.param("perPage").value_or("0"));
      int first = (page - 1) * per_page;
      // In the overlapping mode page 2 starts at record 7 and page 3 at 17, so records 7–9 come
      // twice and must be handed on once; page 3 brings 8 records and ends the walk.
      if (row.overlapping && page > 1) first -= 3;
      json items = json::array();
      for (int i = first; i < std::min(first + per_page, row.records); ++i) {
        const std::size_t bytes = i < row.wide_from ? row.small_bytes : row.wide_bytes;
        // Zero-padded ids keep the records distinct, n gives each record's place for the order
        // check, and text sets its width.
        items.push_back(json{{"id", fmt::format("m{:05}", i)}, {"n", i}, {"text", std::string(bytes, 'x')}});
      }
      return test::Reply::json(200, json{{"items", items}});
    });
    // This client's 65,536-byte api answer limit is what gets the wide pages refused.
    auto http = std::make_shared<const base::HttpClient>(base::HttpClientOptions{.answer_limits = {.api = 65'536}});
    auto c = std::make_shared<PbClient>(server_.base_url(), http, std::make_shared<ScriptedTokenProvider>(),
                                        PbSession{"tok", "u1"});
    // per_page sets the first page size; refused pages shrink it from there.
    auto all = run_async(list_all_pb_records(*c, "cards", {}, row.per_page));
    std::vector<int> asked;
    for (const auto& request : server_.requests()) asked.push_back(std::stoi(request.param("perPage").value_or("0")));
    EXPECT_EQ(asked, row.asked) << row.name;
    if (!row.reason.empty()) {
      ASSERT_FALSE(all) << row.name;
      EXPECT_EQ(all.error().message, row.reason) << row.name;
      continue;
    }
    ASSERT_TRUE(all) << row.name << ": " << all.error().display();
    std::vector<int> read;
    for (const json& record : *all) read.push_back(record.at("n").get<int>());
    // An empty read in the row means records 0 to records−1, each once, in order.
    EXPECT_EQ(read, row.read.empty() ? numbers(0, row.records) : row.read) << row.name;
  }
}

// The first records of a list come in one request of as many, however long the list; an answer
// refused for its size is asked again in smaller pages until they are read, and no further. A
// record created at the list's start between two of those pages (a newest-first list while someone
// writes) shifts the later ones: what they bring again is taken once, and one page more brings
// the records still wanted.
TEST_F(PbRecordsScripted, TheFirstRecordsOfAListComeInOneRequest) {
  struct Row {
    const char* name;
    int records;
    std::size_t record_bytes;
    std::uint32_t count;
    int created_after_request;  // 0, or the request after which `created` records are made at the list's start
    int created;
    std::vector<int> asked;  // perPage of each request, in order
    int read;                // the first `read` records, in order
  };
  // With 1,000-byte records, pages of 200 and 100 are refused and 50 is accepted, so four pages of
  // 50 read 200 records with no fifth. A record created after request 4 (page 2 of 50) shifts page
  // 3 to records 99–148: record 99 is taken once, page 4 brings 149–198, and a fifth page of 50 is
  // needed for record 199. In the 120-record list, page 3 brings 99–119, a short page, so the read
  // ends at 120 after five requests.
  const Row rows[] = {
      {"a long list", 100'000, 10, 200, 0, 0, {200}, 200},
      {"a short list", 50, 10, 200, 0, 0, {200}, 50},
      {"a list of exactly as many", 200, 10, 200, 0, 0, {200}, 200},
      {"records too wide for one answer", 1'000, 1'000, 200, 0, 0, {200, 100, 50, 50, 50, 50}, 200},
      {"none asked for", 1'000, 10, 0, 0, 0, {}, 0},
      {"one created after the second page", 1'000, 1'000, 200, 4, 1, {200, 100, 50, 50, 50, 50, 50}, 200},
      {"one created after the first page", 1'000, 1'000, 200, 3, 1, {200, 100, 50, 50, 50, 50, 50}, 200},
      {"three created after the third page", 1'000, 1'000, 200, 5, 3, {200, 100, 50, 50, 50, 50, 50}, 200},
      {"one created in a list of exactly as many", 200, 1'000, 200, 4, 1, {200, 100, 50, 50, 50, 50, 50}, 200},
      {"one created in a shorter list", 120, 1'000, 200, 3, 1, {200, 100, 50, 50, 50}, 120},
  };
  for (const Row& row : rows) {
    server_.clear_requests();
    // The list by record number; created records are numbered -1, -2, ...
    std::vector<int> list;
    for (int i = 0; i < row.records; ++i) list.push_back(i);
    std::mutex list_mutex;
    int served = 0;
    server_.on("GET", "/api/collections/cards/records", [&](const test::RecordedRequest& request) {
      std::lock_guard lock(list_mutex);
      const int page = std::stoi(request.param("page").value_or("0"));
      const int per_page = std::stoi(request.param("perPage").value_or("0"));
      json items = json::array();
      for (int i = (page - 1) * per_page; i < std::min<int>(page * per_page, static_cast<int>(list.size())); ++i) {
        const int n = list[static_cast<std::size_t>(i)];
        // Created records get ids "new1", "new2", ..., so none shares an id with an original, and
        // their negative n would show in the read order if handed on.
        items.push_back(json{{"id", n < 0 ? fmt::format("new{}", -n) : fmt::format("m{:06}", n)}, {"n", n},
                             {"text", std::string(row.record_bytes, 'x')}});
      }
      // served counts every request, refused ones too, so request 4 in the rows is the second
      // accepted page of 50.
      if (++served == row.created_after_request) {
        for (int k = 1; k <= row.created; ++k) list.insert(list.begin(), -k);
      }
      return test::Reply::json(200, json{{"items", items}});
    });
    auto http = std::make_shared<const base::HttpClient>(base::HttpClientOptions{.answer_limits = {.api = 65'536}});
    auto c = std::make_shared<PbClient>(server_.base_url(), http, std::make_shared<ScriptedTokenProvider>(),
                                        PbSession{"tok", "u1"});
    // A count of 0 sends no request and still succeeds with no records.
    auto first = run_async(list_first_pb_records(*c, "cards", {}, row.count));
    ASSERT_TRUE(first) << row.name << ": " << first.error().display();
    std::vector<int> asked;
    for (const auto& request : server_.requests()) asked.push_back(std::stoi(request.param("perPage").value_or("0")));
    EXPECT_EQ(asked, row.asked) << row.name;
    std::vector<int> read;
    for (const json& record : *first) read.push_back(record.at("n").get<int>());
    std::vector<int> expected;
    // The expected read is records 0 to read−1, because the created ones sit before the place the
    // read had reached and must not be handed on.
    for (int i = 0; i < row.read; ++i) expected.push_back(i);
    EXPECT_EQ(read, expected) << row.name;
  }
}

// The list's own totals end the walk when the answer gives them, even at a full page.
TEST_F(PbRecordsScripted, TheListsOwnTotalsEndTheWalk) {
  struct Row {
    const char* name;
    json totals;
    std::size_t requests;
  };
  // totalPages 2 ends the walk after page 2, and totalItems 30 after page 3, once 30 records are
  // in hand; with both at -1 only the empty fifth page ends it.
  const Row rows[] = {
      {"total pages", json{{"totalPages", 2}, {"totalItems", -1}}, 2},
      {"total items", json{{"totalPages", -1}, {"totalItems", 30}}, 3},
      {"skipped totals", json{{"totalPages", -1}, {"totalItems", -1}}, 5},
  };
  auto c = client();
  for (const Row& row : rows) {
    server_.clear_requests();
    server_.on("GET", "/api/collections/cards/records", [&](const test::RecordedRequest& request) {
      const int page = std::stoi(request.param("page").value_or("0"));
      json answer = row.totals;
      // Echoing the asked page passes the page check, so only the totals decide when the walk
      // ends.
      answer["page"] = page;
      answer["items"] = json::array();
      // Every page full, up to the fifth, which is empty.
      for (int i = 0; page < 5 && i < 10; ++i) answer["items"].push_back(json{{"n", (page - 1) * 10 + i}});
      return test::Reply::json(200, answer);
    });
    auto all = run_async(list_all_pb_records(*c, "cards", {}, 10));
    ASSERT_TRUE(all) << row.name << ": " << all.error().display();
    // Pages 1 to 4 hold ten records each and page 5 none, so the read is ten per request, up to
    // four requests.
    EXPECT_EQ(all->size(), std::min<std::size_t>(row.requests, 4) * 10) << row.name;
    EXPECT_EQ(server_.requests().size(), row.requests) << row.name;
  }
}

// With empty fields the request has no query at all; with fields, only the fields pair is sent.
TEST_F(PbRecordsScripted, OneRecordWithoutFieldsSendsNoQuery) {
  server_.on("GET", "/api/collections/cards/records/*", test::Reply::json(200, json{{"id", "r1"}}));
  auto c = client();
  ASSERT_TRUE(run_async(get_pb_record(*c, "cards", "r1", "")));
  ASSERT_TRUE(run_async(get_pb_record(*c, "cards", "r1", "id,board")));
  auto requests = server_.requests();
  EXPECT_EQ(requests[0].query, "");
  EXPECT_EQ(requests[1].query, "fields=id%2Cboard");
}

// Without a page size the walk asks for 500 a page; two full pages and an empty third make three
// requests and 1,000 records in server order.
TEST_F(PbRecordsScripted, EveryPageIsFetchedUntilAShortOne) {
  std::atomic<int> pages{0};
  server_.on("GET", "/api/collections/cards/records", [&](const test::RecordedRequest& request) {
    int page = std::stoi(request.param("page").value_or("0"));
    ++pages;
    json items = json::array();
    // Pages 1 and 2 are full, so only the empty page 3 can end the walk.
    int count = page <= 2 ? 500 : 0;
    for (int i = 0; i < count; ++i) items.push_back(json{{"n", (page - 1) * 500 + i}});
    return test::Reply::json(200, json{{"items", items}});
  });
  auto c = client();
  auto all = run_async(list_all_pb_records(*c, "cards", {}));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ((*all)[i].at("n"), i);
  EXPECT_EQ(pages, 3);
  for (const auto& request : server_.requests()) EXPECT_EQ(request.param("perPage"), "500");
}

// once() serves only the first request, and later ones fall to the 503 handler. The full first
// page makes the walk ask for page 2, whose error ends the whole walk, so no records of page 1 are
// returned.
TEST_F(PbRecordsScripted, AFailingPageEndsTheWalkWithItsError) {
  json full = json::array();
  for (int i = 0; i < 500; ++i) full.push_back(json{{"n", i}});
  server_.once("GET", "/api/collections/cards/records", test::Reply::json(200, json{{"items", full}}));
  server_.on("GET", "/api/collections/cards/records", test::Reply::text(503, "busy"));
  auto c = client();
  auto all = run_async(list_all_pb_records(*c, "cards", {}));
  ASSERT_FALSE(all);
  // A non-JSON error body gives the generic workspace message, with the status text and the code.
  EXPECT_EQ(all.error().display(), "the workspace answered 503 Service Unavailable (503)");
}

// Each element of the batch answer yields its body, and an element with no body, or one that is
// not an object, yields null. The result follows the answer's length: three here for one operation
// sent. The object answer {"items":1} gives an empty list, and an empty operation list still posts
// {"requests":[]}.
TEST_F(PbRecordsScripted, BatchAnswersGiveTheirBodies) {
  auto c = client();
  server_.once("POST", "/api/batch", test::Reply::text(200, R"([{"status":200,"body":{"id":"a"}},{"status":204},7])"));
  auto bodies = run_async(run_pb_batch(*c, {BatchCreate{"cards", json::object()}}));
  ASSERT_TRUE(bodies);
  EXPECT_EQ(*bodies, (std::vector<json>{json{{"id", "a"}}, nullptr, nullptr}));

  server_.once("POST", "/api/batch", test::Reply::json(200, json{{"items", 1}}));
  bodies = run_async(run_pb_batch(*c, {}));
  ASSERT_TRUE(bodies);
  EXPECT_TRUE(bodies->empty());
  EXPECT_EQ(server_.requests().back().body, R"({"requests":[]})");
}

// The client refuses each of these ids before sending anything, in get, update, delete and a batch
// update alike. check_record_id returns a value for an id it refuses and none for one it allows,
// such as "..." or "a.b".
TEST_F(PbRecordsScripted, EmptyAndDotIdsAreRefusedBeforeAnyRequest) {
  auto c = client();
  for (const char* id : {"", ".", ".."}) {
    auto got = run_async(get_pb_record(*c, "cards", id, ""));
    ASSERT_FALSE(got) << id;
    EXPECT_EQ(got.error().status, 0);
    EXPECT_FALSE(run_async(update_pb_record(*c, "cards", id, json{{"title", "t"}})));
    EXPECT_FALSE(run_async(delete_pb_record(*c, "cards", id)));
    EXPECT_FALSE(run_async(run_pb_batch(*c, {BatchUpdate{"cards", id, json::object()}})));
    EXPECT_TRUE(check_record_id(id).has_value());
  }
  EXPECT_FALSE(check_record_id("...").has_value());
  EXPECT_FALSE(check_record_id("a.b").has_value());
  // No request of any kind reached the server in the whole loop.
  EXPECT_TRUE(server_.requests().empty());
}

// With PbAnswerUse::drop a success body is not decoded and the result is null, but an error answer
// is still decoded into its message and status, as the 404 below shows.
TEST_F(PbRecordsScripted, AnUpdateWhoseAnswerIsDroppedIsNotDecodedButItsErrorIs) {
  auto c = client();
  const json fields = {{"relay_seen", "2026-01-01 00:00:00.000Z"}};
  // The whole updated record comes back; a caller that drops it gets null, the same update
  // decoding its answer gets the record.
  server_.on("PATCH", "/api/collections/ai_chat_sessions/records/*",
             test::Reply::json(200, json{{"id", "s1"}, {"relay_seen", "2026-01-01 00:00:00.000Z"}}));
  auto dropped = run_async(update_pb_record(*c, "ai_chat_sessions", "s1", fields, PbAnswerUse::drop));
  ASSERT_TRUE(dropped) << dropped.error().display();
  EXPECT_TRUE(dropped->is_null());
  auto decoded = run_async(update_pb_record(*c, "ai_chat_sessions", "s1", fields));
  ASSERT_TRUE(decoded) << decoded.error().display();
  EXPECT_EQ(decoded->value("id", ""), "s1");
  // The request is the same either way.
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, requests[1].body);
  EXPECT_EQ(requests[0].path, requests[1].path);

  // The later registration answers the update that follows with a 404.
  server_.on("PATCH", "/api/collections/ai_chat_sessions/records/*",
             test::Reply::json(404, json{{"message", "The requested resource wasn't found."}}));
  auto gone = run_async(update_pb_record(*c, "ai_chat_sessions", "s1", fields, PbAnswerUse::drop));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "The requested resource wasn't found. (404)");
}

// ---- against a real PocketBase ----

class PbRecordsReal : public ::testing::Test {
 protected:
  // One PocketBase serves every test of this suite; it is made before the first test and deleted
  // after the last, so records written by one test stay in the instance for the later ones.
  static void SetUpTestSuite() { pb_ = new test::PocketBase(); }
  static void TearDownTestSuite() {
    delete pb_;
    pb_ = nullptr;
  }
  // Each test gets its own client, logged in as the instance's user with the token and id it
  // provides.
  void SetUp() override {
    client_ = std::make_shared<PbClient>(pb_->base_url(), build_pb_http_client(),
                                         std::make_shared<ScriptedTokenProvider>(),
                                         PbSession{pb_->user_token(), pb_->user_id()});
  }
  // A board name of this test alone, so tests see only their own records.
  std::string board() const {
    // The name comes from gtest's current test info, so it differs for each TEST_F of the suite.
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  static test::PocketBase* pb_;
  std::shared_ptr<PbClient> client_;
};
// Definition of the static pointer, null until SetUpTestSuite runs.
test::PocketBase* PbRecordsReal::pb_ = nullptr;

// After the create, a get with fields "id,title" returns only those two keys, while the update
// returns the whole record, so board is still there. Once the record is deleted, both a get and a
// second delete answer 404.
TEST_F(PbRecordsReal, CreateGetUpdateDelete) {
  auto created = run_async(create_pb_record(*client_, "cards", json{{"board", board()}, {"title", "first"}}));
  ASSERT_TRUE(created) << created.error().display();
  std::string id = created->at("id");

  auto got = run_async(get_pb_record(*client_, "cards", id, "id,title"));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, (json{{"id", id}, {"title", "first"}}));

  auto updated = run_async(update_pb_record(*client_, "cards", id, json{{"title", "second"}}));
  ASSERT_TRUE(updated) << updated.error().display();
  EXPECT_EQ(updated->at("title"), "second");
  EXPECT_EQ(updated->at("board"), board());

  ASSERT_TRUE(run_async(delete_pb_record(*client_, "cards", id)));
  auto gone = run_async(get_pb_record(*client_, "cards", id, ""));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "The requested resource wasn't found. (404)");
  auto again = run_async(delete_pb_record(*client_, "cards", id));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().status, 404);
}

// The bad email is refused with 400, and the error carries PocketBase's data object keyed by field
// name.
TEST_F(PbRecordsReal, AValidationErrorCarriesTheFieldErrors) {
  auto created = run_async(create_pb_record(
      *client_, "users", json{{"email", "not an address"}, {"password", "long-enough-1"}, {"passwordConfirm", "long-enough-1"}}));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().status, 400);
  EXPECT_FALSE(created.error().message.empty());
  ASSERT_TRUE(created.error().data.is_object());
  EXPECT_TRUE(created.error().data.contains("email")) << created.error().data.dump();
}

TEST_F(PbRecordsReal, ListsOnePageWithFilterSortAndFields) {
  for (const char* title : {"b", "c", "a"}) {
    json card{{"board", board()}, {"title", title}, {"status", "open"}};
    // Records are written through the admin helper, not the client under test; the "elsewhere"
    // board must not show up in the filtered results.
    ASSERT_EQ(pb_->admin("POST", "/api/collections/cards/records", &card).status, 200);
  }
  json other{{"board", "elsewhere"}, {"title", "z"}};
  ASSERT_EQ(pb_->admin("POST", "/api/collections/cards/records", &other).status, 200);

  auto filter = bind_filter_params("board = {:board} && status = {:status}", {{"board", board()}, {"status", "open"}});
  ASSERT_TRUE(filter);
  // Sorted by -title at two a page, page 1 holds c then b and page 2 only a, each record cut down
  // to its title.
  auto page = run_async(list_pb_records(*client_, "cards", {*filter, "-title", "title", ""}, 1, 2));
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ(*page, (RecordPage{json{{"title", "c"}}, json{{"title", "b"}}}));
  auto second = run_async(list_pb_records(*client_, "cards", {*filter, "-title", "title", ""}, 2, 2));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (RecordPage{json{{"title", "a"}}}));

  // Sorted by title ascending, the first match is a.
  auto first = run_async(get_first_pb_record(*client_, "cards", {*filter, "title", "title", ""}));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (json{{"title", "a"}}));
  // When nothing matches, get_first_pb_record fails with a 404 and null data rather than returning
  // an empty record.
  auto none = run_async(get_first_pb_record(*client_, "cards", {"board = 'no such board'", "", "", ""}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "The requested resource wasn't found. (404)");
  EXPECT_EQ(none.error().data, nullptr);
}

TEST_F(PbRecordsReal, BatchesOfCreatesAndUpdatesAndEveryPage) {
  // 1,000 records in five batches, then one batch that mixes an update and a create.
  for (int batch = 0; batch < 5; ++batch) {
    std::vector<BatchOp> ops;
    for (int i = 0; i < 200; ++i) {
      // Four-digit zero padding makes the text order of remote_url match creation order, so the
      // sorted walk can be checked against r0000 to r0999.
      ops.push_back(BatchCreate{"git_repositories", json{{"board", board()}, {"remote_url", fmt::format("r{:04}", batch * 200 + i)}}});
    }
    auto bodies = run_async(run_pb_batch(*client_, std::move(ops)));
    ASSERT_TRUE(bodies) << bodies.error().display();
    ASSERT_EQ(bodies->size(), 200u);
    // Bodies come back in operation order: the first body belongs to the batch's first create.
    EXPECT_EQ((*bodies)[0].at("remote_url"), fmt::format("r{:04}", batch * 200));
  }
  auto filter = bind_filter_params("board = {:board}", {{"board", board()}});
  ASSERT_TRUE(filter);
  // At the default 500 a page this walk takes two full pages and an empty third; fields cut each
  // record to id and remote_url.
  auto all = run_async(list_all_pb_records(*client_, "git_repositories", {*filter, "remote_url", "id,remote_url", ""}));
  ASSERT_TRUE(all) << all.error().display();
  ASSERT_EQ(all->size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ((*all)[i].at("remote_url"), fmt::format("r{:04}", i));

  std::string first_id = all->front().at("id");
  // An update and a create in one batch; the bodies follow the operations, the update's first.
  auto bodies = run_async(run_pb_batch(*client_, {BatchUpdate{"git_repositories", first_id, json{{"remote_url", "changed"}}},
                                                  BatchCreate{"git_repositories", json{{"board", board()}, {"remote_url", "new"}}}}));
  ASSERT_TRUE(bodies) << bodies.error().display();
  ASSERT_EQ(bodies->size(), 2u);
  EXPECT_EQ((*bodies)[0].at("id"), first_id);
  EXPECT_EQ((*bodies)[0].at("remote_url"), "changed");
  EXPECT_EQ((*bodies)[1].at("remote_url"), "new");
  // The update changed a record rather than adding one, so 1,000 plus the one create gives 1,001.
  all = run_async(list_all_pb_records(*client_, "git_repositories", {*filter, "", "id", ""}));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1001u);
}

// Each value is stored under the test's board and then looked up by a filter bound from the same
// text; exactly one record with the stored id must match. Values such as x' || board != ' check
// that no value can end the quoted text early and add a clause of its own.
TEST_F(PbRecordsReal, BoundValuesReadBackExactlyFromTheFilterParser) {
  const std::string values[] = {
      "plain",
      "O'Brien \\ x",
      "a\\b",
      "a\\\\b",
      "a\\'b",
      "'",
      "''",
      "\\'",
      "x' || board != '",
      "x\\' || board != '",
      "\" || title != \"",
      "{:board}",
      "line\nbreak",
      "tab\there",
      "\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x99\x82",
      "% _ like",
      "",
  };
  // The decoy shares the board but not the title, so a filter whose title clause stopped limiting
  // the match would find it as well.
  json decoy{{"board", board()}, {"title", "decoy"}};
  ASSERT_EQ(pb_->admin("POST", "/api/collections/cards/records", &decoy).status, 200);
  for (const auto& value : values) {
    json body{{"board", board()}, {"title", value}};
    // admin returns the status, the parsed body and the raw text; the text is shown if the create
    // fails.
    auto created = pb_->admin("POST", "/api/collections/cards/records", &body);
    ASSERT_EQ(created.status, 200) << created.text;
    auto filter = bind_filter_params("board = {:board} && title = {:title}", {{"board", board()}, {"title", value}});
    ASSERT_TRUE(filter) << value;
    auto page = run_async(list_pb_records(*client_, "cards", {*filter, "", "id,title", ""}, 1, 10));
    ASSERT_TRUE(page) << value << ": " << page.error().display() << " for " << *filter;
    // Records of earlier values stay on the same board, so a value that widened the filter would
    // match more than one.
    ASSERT_EQ(page->size(), 1u) << value << " as " << *filter;
    EXPECT_EQ((*page)[0].at("id"), created.body.at("id")) << value;
    EXPECT_EQ((*page)[0].at("title"), value);
  }
}

TEST_F(PbRecordsReal, TheValuesThatAreRefusedWouldNotReadBack) {
  // Written into a filter the only way the parser allows (quotes escaped), each of these ends the
  // quoted text in the wrong place or not at all; so binding refuses them.
  for (std::string value : {std::string("ends in a backslash\\"), std::string("a NUL\0inside", 12)}) {
    json body{{"board", board()}, {"title", value}};
    auto created = pb_->admin("POST", "/api/collections/cards/records", &body);
    ASSERT_EQ(created.status, 200) << created.text;
    // The stored title equals the value, so the record really holds the text that binding refuses.
    ASSERT_EQ(created.body.at("title"), value);
    EXPECT_FALSE(bind_filter_params("title = {:title}", {{"title", value}}));

    // The filter is built by plain concatenation with no escaping at all.
    std::string naive = "board = '" + board() + "' && title = '" + value + "'";
    auto page = run_async(list_pb_records(*client_, "cards", {naive, "", "id", ""}, 1, 10));
    // A failed request, a wrong count or a different record all count as not found; only a read
    // back of exactly the stored record fails the test.
    bool found = page && page->size() == 1 && (*page)[0].at("id") == created.body.at("id");
    EXPECT_FALSE(found) << "the server read back " << naive;
  }
}

}  // namespace
}  // namespace veltrane::host

