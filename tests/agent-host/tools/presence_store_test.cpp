#include "agent-host/src/tools/presence_store.hpp"

#include <gtest/gtest.h>

#include "agent-host/src/pb/records.hpp"
#include "tests/agent-host/pb/pb_testing.hpp"
#include "tests/support/pocketbase.hpp"

namespace veltrane::host {
namespace {

using json = nlohmann::ordered_json;
using test::run_async;
using namespace std::chrono_literals;

// Each test signs in as a user of its own, so the preferences records of tests never meet.
class PresenceStoreReal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pb_ = new test::PocketBase(); }
  static void TearDownTestSuite() {
    delete pb_;
    pb_ = nullptr;
  }

  void SetUp() override {
    user_ = new_user();
    client_ = client_for(user_);
  }

  static std::string new_user() {
    static int count = 0;
    return pb_->create_user("presence" + std::to_string(++count) + "@veltrane.test");
  }

  static std::shared_ptr<PbClient> client_for(const std::string& user) {
    return std::make_shared<PbClient>(pb_->base_url(), build_pb_http_client(),
                                      std::make_shared<test::ScriptedTokenProvider>(),
                                      PbSession{pb_->token_for(user, 1h), user});
  }

  // Creates a preferences record as the superuser; answers its id.
  static std::string create_preferences(const std::string& user, json fields) {
    fields["user"] = user;
    auto created = pb_->admin("POST", "/api/collections/preferences/records", &fields);
    EXPECT_EQ(created.status, 200) << created.text;
    return created.body.value("id", "");
  }

  static json stored(const std::string& id) {
    return pb_->admin("GET", "/api/collections/preferences/records/" + id).body;
  }

  static test::PocketBase* pb_;
  std::string user_;
  std::shared_ptr<PbClient> client_;
};
test::PocketBase* PresenceStoreReal::pb_ = nullptr;

TEST_F(PresenceStoreReal, WriteThenReadKeepsMemberOrderAndOtherFields) {
  const std::string id = create_preferences(user_, json{{"locale", "de"}});
  PbPresenceStore store(client_);

  const auto first = run_async(store.read_presence());
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->id, id);
  EXPECT_EQ(first->presence, json::object());

  // Members out of alphabetical order, nested too: the backend must hand them back as written.
  const json presence = *base::parse_json(
      R"({"zeta":{"machine":"Z","seen":"2026-03-04T05:06:07.089Z","brands":{"grok":"missing","claude":"connected"}},)"
      R"("alpha":{"machine":"A","can":["fresh"]}})");
  const auto written = run_async(store.write_presence(id, presence));
  ASSERT_TRUE(written) << written.error().display();

  const auto read = run_async(store.read_presence());
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->id, id);
  EXPECT_EQ(base::dump_json_compact(read->presence), base::dump_json_compact(presence));
  EXPECT_EQ(stored(id).at("locale"), "de");
}

TEST_F(PresenceStoreReal, NoRecordIsNotFound) {
  // Another user's record is there, and readable by that user; ours is not.
  const std::string other = new_user();
  const std::string others_id = create_preferences(other, json{{"desktop_presence", json{{"theirs", json::object()}}}});

  const auto read = run_async(read_presence(*client_));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().status, 404);
  EXPECT_EQ(read.error().message, "The requested resource wasn't found.");
  EXPECT_EQ(read.error().data, nullptr);

  const auto theirs = run_async(read_presence(*client_for(other)));
  ASSERT_TRUE(theirs) << theirs.error().display();
  EXPECT_EQ(theirs->id, others_id);

  // Writing to the other user's record by its id is refused by the backend and changes nothing.
  const auto written = run_async(write_presence(*client_, others_id, json{{"mine", 1}}));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().status, 404);
  EXPECT_EQ(stored(others_id).at("desktop_presence"), (json{{"theirs", json::object()}}));
}

TEST_F(PresenceStoreReal, EveryKindOfValueIsStoredAsItself) {
  const std::string id = create_preferences(user_, json::object());
  for (const char* text : {R"({"b":{"y":[1,"2",null],"x":true},"a":{}})", "[]", R"("{\"a\":1}")", R"("")",
                           "\"null\"", "null", "false", "-12.5", "{}"}) {
    const json value = *base::parse_json(text);
    ASSERT_TRUE(run_async(write_presence(*client_, id, value))) << text;
    EXPECT_EQ(base::dump_json_compact(stored(id).at("desktop_presence")), base::dump_json_compact(value)) << text;
  }
}

TEST_F(PresenceStoreReal, StoredValueOfAnotherKindReadsAsEmptyObject) {
  const std::string id = create_preferences(user_, json::object());
  for (const json& value : {json(nullptr), json("text"), json::array({1, 2}), json(5)}) {
    const json body{{"desktop_presence", value}};
    ASSERT_EQ(pb_->admin("PATCH", "/api/collections/preferences/records/" + id, &body).status, 200);
    const auto read = run_async(read_presence(*client_));
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->id, id) << value.dump();
    EXPECT_EQ(read->presence, json::object()) << value.dump();
  }
}

TEST_F(PresenceStoreReal, FirstOfSeveralRecordsIsRead) {
  const std::string first = create_preferences(user_, json{{"desktop_presence", json{{"a", 1}}}});
  create_preferences(user_, json{{"desktop_presence", json{{"b", 2}}}});
  const auto read = run_async(read_presence(*client_));
  ASSERT_TRUE(read) << read.error().display();
  // The backend lists without a sort in its own order; whichever comes first is answered whole.
  if (read->id == first) {
    EXPECT_EQ(read->presence, (json{{"a", 1}}));
  } else {
    EXPECT_EQ(read->presence, (json{{"b", 2}}));
  }
}

TEST_F(PresenceStoreReal, UserIdTheFilterCannotHoldIsRefused) {
  // A session whose user id ends in a backslash cannot be written as a filter text that reads back
  // exactly: nothing is asked of the backend.
  auto client = std::make_shared<PbClient>(pb_->base_url(), build_pb_http_client(),
                                           std::make_shared<test::ScriptedTokenProvider>(),
                                           PbSession{pb_->token_for(user_, 1h), "abc\\"});
  const auto read = run_async(read_presence(*client));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().status, 0);
  // A quote in it is escaped, so it matches nothing instead of widening the filter.
  auto quoted = std::make_shared<PbClient>(pb_->base_url(), build_pb_http_client(),
                                           std::make_shared<test::ScriptedTokenProvider>(),
                                           PbSession{pb_->token_for(user_, 1h), "x' || user != '"});
  create_preferences(user_, json::object());
  const auto widened = run_async(read_presence(*quoted));
  ASSERT_FALSE(widened);
  EXPECT_EQ(widened.error().status, 404);
}

}  // namespace
}  // namespace veltrane::host
