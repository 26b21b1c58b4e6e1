/*
 * Checks the ChatRecordHooks built by card_record_hooks and session_record_hooks. session_filter
 * turns a user id and the hooks' key into filter text with both as single-quoted literals, or
 * fails with an error naming the placeholder it could not fill. pick_session takes the first
 * listed record whose backend.card (card hooks) or id (session hooks) equals the key as text, and
 * accept_session must agree with that pick. The last test sends the filters to a live backend and
 * picks from its answer.
 */
#include "agent-host/src/chat/record_hooks.hpp"

#include <gtest/gtest.h>

#include "agent-host/src/pb/records.hpp"
#include "tests/agent-host/pb/pb_testing.hpp"
#include "tests/support/json_parse.hpp"
#include "tests/support/pocketbase.hpp"

namespace veltrane::host {
namespace {

using base::Json;
using test::run_async;

using veltrane::test::parse;

// Each row pairs hooks and a user id with the exact filter text. A single quote in either value is
// escaped with a backslash, and a key that looks like a placeholder stays as written.
TEST(RecordHooks, FiltersBindTheUserAndTheKeyAsQuotedTexts) {
  struct Row {
    const char* name;
    ChatRecordHooks hooks;
    std::string user;
    std::string filter;
  };
  for (const Row& row : {
           Row{"card", card_record_hooks("c1"), "u1", "user = 'u1' && backend.card = 'c1'"},
           Row{"session", session_record_hooks("s1"), "u1", "user = 'u1' && id = 's1'"},
           Row{"quote_escaped", card_record_hooks("c'1"), "o'neil", R"(user = 'o\'neil' && backend.card = 'c\'1')"},
           Row{"braces_not_rebound", session_record_hooks("{:uid}"), "u1", "user = 'u1' && id = '{:uid}'"},
       }) {
    auto filter = row.hooks.session_filter(row.user);
    ASSERT_TRUE(filter) << row.name;
    EXPECT_EQ(*filter, row.filter) << row.name;
  }
}

TEST(RecordHooks, AUserIdThatCannotBeBoundSafelyFailsTheFilter) {
  // A trailing backslash would escape the closing quote; the filter is refused, not sent.
  for (const ChatRecordHooks& hooks : {card_record_hooks("c1"), session_record_hooks("s1")}) {
    // The user id ends in one backslash. The error message names the {:uid} placeholder.
    auto filter = hooks.session_filter("u1\\");
    ASSERT_FALSE(filter);
    EXPECT_NE(filter.error().message.find("{:uid}"), std::string::npos) << filter.error().message;
  }
  // Built with an explicit length so the key holds a NUL character, which is reported under
  // {:card}.
  auto by_key = card_record_hooks(std::string("c\0", 2)).session_filter("u1");
  ASSERT_FALSE(by_key);
  EXPECT_NE(by_key.error().message.find("{:card}"), std::string::npos) << by_key.error().message;
}

// Only exact card text inside an object backend matches. A number, a longer text, a top-level card
// or a non-object backend never counts, and non-object records are skipped. Among matches the
// earliest wins.
TEST(RecordHooks, CardHooksPickTheFirstRecordNamingTheCardAsText) {
  const ChatRecordHooks hooks = card_record_hooks("1");
  struct Row {
    const char* name;
    std::string sessions;
    std::optional<std::string> picked_id;
  };
  for (const Row& row : {
           Row{"first_of_two_wins", R"([{"id": "a", "backend": {"card": "1"}}, {"id": "b", "backend": {"card": "1"}}])", "a"},
           Row{"number_never_matches", R"([{"id": "a", "backend": {"card": 1}}, {"id": "b", "backend": {"card": "1"}}])", "b"},
           Row{"other_card", R"([{"id": "a", "backend": {"card": "10"}}])", std::nullopt},
           Row{"no_backend", R"([{"id": "a"}, {"id": "b", "backend": null}])", std::nullopt},
           Row{"backend_not_object", R"([{"id": "a", "backend": ["1"]}, {"id": "b", "backend": "1"}])", std::nullopt},
           Row{"card_at_top_level_only", R"([{"id": "a", "card": "1", "backend": {}}])", std::nullopt},
           Row{"non_object_records_skipped", R"(["1", null, {"id": "c", "backend": {"card": "1"}}])", "c"},
           Row{"empty_list", "[]", std::nullopt},
       }) {
    const Json sessions = parse(row.sessions);
    const std::vector<Json> list(sessions.begin(), sessions.end());
    std::optional<Json> picked = hooks.pick_session(list);
    ASSERT_EQ(picked.has_value(), row.picked_id.has_value()) << row.name;
    if (picked) {
      EXPECT_EQ(base::text_at(*picked, "id"), *row.picked_id) << row.name;
      // Whatever pick_session chooses, accept_session must also accept.
      EXPECT_TRUE(hooks.accept_session(*picked)) << row.name;
    }
  }
}

// Id comparison is exact: other case, a trailing blank, a numeric id or an id inside backend do
// not match. The first of two exact matches is returned.
TEST(RecordHooks, SessionHooksPickTheRecordWithTheIdByteForByte) {
  const ChatRecordHooks hooks = session_record_hooks("abc");
  const Json sessions = parse(R"([{"id": "ABC"}, {"id": "abc "}, {"id": 5}, {"backend": {"id": "abc"}},
                                 {"id": "abc", "title": "mine"}, {"id": "abc", "title": "later"}])");
  const std::vector<Json> list(sessions.begin(), sessions.end());
  std::optional<Json> picked = hooks.pick_session(list);
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked, parse(R"({"id": "abc", "title": "mine"})"));
  EXPECT_TRUE(hooks.accept_session(*picked));
  // The first four records hold no exact match, so the pick is empty.
  EXPECT_FALSE(hooks.pick_session(std::span(list).first(4)));
}

// Each call builds a new object, so editing one body leaves the next unchanged. Card hooks add the
// card after kind, while session hooks give kind alone.
TEST(RecordHooks, NewSessionBodiesAreFreshObjectsInKeyOrder) {
  const ChatRecordHooks card = card_record_hooks("c9");
  Json first = card.new_session_body();
  EXPECT_EQ(base::dump_json_compact(first), R"({"backend":{"kind":"acp","card":"c9"}})");
  first["backend"]["card"] = "changed";
  first["user"] = "u1";
  EXPECT_EQ(base::dump_json_compact(card.new_session_body()), R"({"backend":{"kind":"acp","card":"c9"}})");
  EXPECT_EQ(base::dump_json_compact(session_record_hooks("s1").new_session_body()), R"({"backend":{"kind":"acp"}})");
}

// The hooks keep their own copy of the key: the source string ends with the block, yet the copy's
// filter still holds its text.
TEST(RecordHooks, CopiesOutliveTheKeyTheyWereBuiltFrom) {
  std::optional<ChatRecordHooks> copy;
  {
    std::string card = "card-" + std::string(40, 'x');
    ChatRecordHooks hooks = card_record_hooks(card);
    copy = hooks;
  }
  auto filter = copy->session_filter("u");
  ASSERT_TRUE(filter);
  EXPECT_EQ(*filter, "user = 'u' && backend.card = 'card-" + std::string(40, 'x') + "'");
}

// The filters as the backend reads them: the user's own records of the card or the session, and
// no one else's.
TEST(RecordHooksReal, TheBackendAnswersTheFiltersWithTheThreadsRecords) {
  test::PocketBase pb;
  const std::string other_user = pb.create_user("other@example.test");
  auto create = [&](const std::string& user, Json backend) {
    Json body{{"user", user}, {"backend", std::move(backend)}};
    test::PbReply reply = pb.admin("POST", "/api/collections/ai_chat_sessions/records", &body);
    EXPECT_EQ(reply.status, 200) << reply.text;
    return std::string(base::text_at(reply.body, "id"));
  };
  // Only this record is the user's with text card c'1. The others differ by card text, card type
  // or owner, so a single result shows the escaping and the user term both hold on the backend.
  const std::string mine = create(pb.user_id(), Json{{"kind", "acp"}, {"card", "c'1"}});
  create(pb.user_id(), Json{{"kind", "acp"}, {"card", "c2"}});
  create(pb.user_id(), Json{{"kind", "acp"}, {"card", 1}});
  create(other_user, Json{{"kind", "acp"}, {"card", "c'1"}});

  PbClient client(pb.base_url(), build_pb_http_client(), std::make_shared<test::ScriptedTokenProvider>(),
                  PbSession{pb.user_token(), pb.user_id()});
  auto list = [&](const ChatRecordHooks& hooks) {
    auto filter = hooks.session_filter(pb.user_id());
    EXPECT_TRUE(filter);
    auto page = run_async(list_pb_records(client, "ai_chat_sessions", {*filter, "", "", ""}, 1, 20));
    EXPECT_TRUE(page) << page.error().display();
    return *page;
  };

  RecordPage by_card = list(card_record_hooks("c'1"));
  ASSERT_EQ(by_card.size(), 1u);
  std::optional<Json> picked = card_record_hooks("c'1").pick_session(by_card);
  ASSERT_TRUE(picked);
  EXPECT_EQ(base::text_at(*picked, "id"), mine);

  // However the backend compares the number 1 with the text, the number is never picked.
  EXPECT_FALSE(card_record_hooks("1").pick_session(list(card_record_hooks("1"))));

  RecordPage by_id = list(session_record_hooks(mine));
  ASSERT_EQ(by_id.size(), 1u);
  EXPECT_TRUE(session_record_hooks(mine).pick_session(by_id));
}

}  // namespace
}  // namespace veltrane::host
