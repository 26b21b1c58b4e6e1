// Chat threads against the real test backend (PocketBase), through the chat store over the
// backend client.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include "agent-host/src/chat/sync.hpp"
#include "tests/agent-host/chat/testing.hpp"
#include "tests/agent-host/pb/pb_testing.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/pocketbase.hpp"

using namespace veltrane::host;
using namespace veltrane::test;
using namespace std::chrono_literals;
using veltrane::base::Json;

namespace {

// Every test gets a fresh client, store, write window and thread over one PocketBase server shared
// by the suite. Tests keep their sessions apart through card(), which the seeded sessions and the
// thread's record hooks both use.
class ChatWire : public testing::Test {
 protected:
  static void SetUpTestSuite() { pb_ = new PocketBase(); }
  static void TearDownTestSuite() {
    delete pb_;
    pb_ = nullptr;
  }
  void SetUp() override {
    // The client acts as the test user, not the superuser, so store calls go through that user's
    // access.
    auto client = std::make_shared<PbClient>(pb_->base_url(), build_pb_http_client(),
                                             std::make_shared<ScriptedTokenProvider>(),
                                             PbSession{pb_->user_token(), pb_->user_id()});
    store_ = make_pb_chat_store(client);
    window_ = std::make_shared<ChatWriteWindow>(veltrane::base::system_clock(), ChatWriteWindowTimings{300ms, 15});
    // "dev1" is the device that later shows in each stored message's "device" field.
    thread_ = new_chat_thread("dev1", store_, card_record_hooks(card()), window_);
  }
  // The card is the running test's name, so each test sees only its own sessions.
  std::string card() const { return testing::UnitTest::GetInstance()->current_test_info()->name(); }

  template <class T>
  T run(boost::asio::awaitable<T> task) { return runtime_.run(std::move(task)); }
  template <class Fn>
  void call(Fn fn) { runtime_.call(fn); }
  void edit(std::function<void(ChatThreadState&)> fn) { runtime_.edit(thread_, fn); }
  // The thread is locked inside the runtime and fn runs under that lock. *out assumes the
  // coroutine has finished by the time call returns.
  template <class R>
  R read(std::function<R(ChatThreadState&)> fn) {
    std::optional<R> out;
    call([&]() -> boost::asio::awaitable<void> {
      auto state = co_await lock_chat_thread(*thread_);
      out = fn(*state);
    });
    return *out;
  }

  // A session of this test's card, made "elsewhere" (by the superuser), with `n` messages.
  std::string seed_session(int n) {
    // The session belongs to the test user and carries this test's card, so load_thread_records
    // can adopt it, as the adoption test checks.
    Json session{{"user", pb_->user_id()}, {"title", "seeded"}, {"backend", {{"kind", "acp"}, {"card", card()}}}};
    auto made = pb_->admin("POST", "/api/collections/ai_chat_sessions/records", &session);
    EXPECT_EQ(made.status, 200) << made.text;
    std::string id = made.body["id"];
    // Messages go in batches of at most 200. For n = 250 that is seq 1..200, then 201..250, and n
    // = 0 makes no batch.
    for (int start = 0; start < n; start += 200) {
      Json requests = Json::array();
      for (int i = start; i < std::min(n, start + 200); ++i) {
        requests.push_back(Json{{"method", "POST"}, {"url", "/api/collections/ai_chat_messages/records"},
                                {"body", {{"session", id}, {"seq", i + 1}, {"role", "assistant"}, {"content", fmt::format("m{}", i + 1)}}}});
      }
      Json batch{{"requests", requests}};
      auto reply = pb_->admin("POST", "/api/batch", &batch);
      EXPECT_EQ(reply.status, 200) << reply.text.substr(0, 400);
    }
    return id;
  }
  // A failed listing fails the test and returns an empty list. An unknown session is expected to
  // list as empty without an error.
  std::vector<Json> stored_messages(const std::string& session) {
    auto all = run(store_->list_chat_messages(session));
    EXPECT_TRUE(all) << all.error().display();
    return all ? *all : std::vector<Json>{};
  }

  static PocketBase* pb_;
  std::shared_ptr<ChatStore> store_;
  std::shared_ptr<ChatWriteWindow> window_;
  std::shared_ptr<ChatThread> thread_;
  ChatRuntime runtime_;
  // runtime_ is declared before group_, so it exists when group_ binds to its task group.
  veltrane::base::async::TaskGroup& group_ = runtime_.group();
};
PocketBase* ChatWire::pb_ = nullptr;

// The quick sync timings with give_up_at overridden, for the tests that start the background sync.
ChatSyncTimings quick() {
  ChatSyncTimings t = quick_sync_timings();
  t.give_up_at = 100;
  return t;
}

// A row has no cid. One is added before storing, since the tests look up s.stored by a message's
// "cid" afterwards.
Json row(std::string role, std::string text) { return Json{{"role", std::move(role)}, {"content", std::move(text)}}; }

TEST_F(ChatWire, ListsEveryMessageInPages) {
  std::string session = seed_session(1234);
  auto all = stored_messages(session);
  ASSERT_EQ(all.size(), 1234u);
  for (int i = 0; i < 1234; ++i) ASSERT_EQ(all[i]["seq"], i + 1);
  auto sessions = run(store_->list_chat_sessions(""));
  ASSERT_TRUE(sessions) << sessions.error().display();
  // One page of sessions here holds at most 20, even though the user may have more.
  EXPECT_LE(sessions->size(), 20u);
  EXPECT_TRUE(stored_messages("no such session").empty());
}

TEST_F(ChatWire, StoresCreatesUpdatesAndDeletes) {
  ASSERT_TRUE(run(load_thread_records(thread_, pb_->user_id())));
  edit([](ChatThreadState& s) {
    s.messages = {row("user", "Plan the *release*"), row("assistant", "a"), row("assistant", "b")};
  });
  auto first = run(store_chat_thread(thread_));
  ASSERT_TRUE(first) << first.error().display();
  std::string session = read<std::string>([](ChatThreadState& s) { return s.session_id; });
  auto stored = stored_messages(session);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0]["content"], "Plan the *release*");
  EXPECT_EQ(stored[0]["device"], "dev1");
  auto record = pb_->admin("GET", "/api/collections/ai_chat_sessions/records/" + session);
  // The title comes from the first user message with its markdown asterisks taken out.
  EXPECT_EQ(record.body["title"], "Plan the release");
  EXPECT_EQ(record.body["backend"]["card"], card());

  // A new row and a changed one go as one batch; a long content is kept whole.
  const std::string long_text(90000, 'x');
  // All the changes happen under one lock. The removed message's record id is read from s.stored
  // by its cid before the message is erased.
  std::string gone = read<std::string>([&](ChatThreadState& s) {
    s.messages[1]["content"] = long_text;
    s.messages.push_back(row("assistant", "c"));
    std::string id = s.stored.at(s.messages[2]["cid"]).id;
    s.messages.erase(s.messages.begin() + 2);
    return id;
  });
  // Deleted already by someone else: the 404 counts as done.
  ASSERT_EQ(pb_->admin("DELETE", "/api/collections/ai_chat_messages/records/" + gone).status, 204);
  auto second = run(store_chat_thread(thread_));
  ASSERT_TRUE(second) << second.error().display();
  stored = stored_messages(session);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[1]["content"], long_text);
  EXPECT_EQ(stored[2]["content"], "c");
  // The new row gets seq 4 even though seq 3 is gone: seqs are not reused.
  EXPECT_EQ(stored[2]["seq"], 4);
  // The deleted row is dropped from s.stored as well.
  EXPECT_EQ(read<std::size_t>([](ChatThreadState& s) { return s.stored.size(); }), 3u);
}

TEST_F(ChatWire, NotUniqueLeadsToAdoptionThenStoredRows) {
  std::string session = seed_session(0);
  ASSERT_TRUE(run(load_thread_records(thread_, pb_->user_id())));
  ASSERT_EQ(read<std::string>([](ChatThreadState& s) { return s.session_id; }), session);
  // Another device writes seq 1 after the adoption: this thread's single create collides.
  Json theirs{{"session", session}, {"seq", 1}, {"role", "user"}, {"content", "theirs"}};
  ASSERT_EQ(pb_->admin("POST", "/api/collections/ai_chat_messages/records", &theirs).status, 200);
  // From here on rows are written by the background sync, so the checks poll with eventually.
  ASSERT_TRUE(start_chat_sync(group_, thread_, quick()));
  edit([](ChatThreadState& s) { s.messages.push_back(row("assistant", "mine")); });
  wake_held_chat(*thread_);
  ASSERT_TRUE(eventually([&] { return stored_messages(session).size() == 2; }, 20s));
  auto stored = stored_messages(session);
  EXPECT_EQ(stored[0]["content"], "theirs");
  EXPECT_EQ(stored[1]["content"], "mine");
  // After the collision on seq 1 the thread's row moves on to seq 2 and is written.
  EXPECT_EQ(stored[1]["seq"], 2);

  // The same in a batch: two rows, the first of which collides.
  Json again{{"session", session}, {"seq", 3}, {"role", "user"}, {"content", "theirs again"}};
  // Seq 3 is taken, so the first row of the next two-row batch collides. Both rows still land
  // after it.
  ASSERT_EQ(pb_->admin("POST", "/api/collections/ai_chat_messages/records", &again).status, 200);
  edit([](ChatThreadState& s) {
    s.messages.push_back(row("assistant", "x"));
    s.messages.push_back(row("assistant", "y"));
  });
  wake_held_chat(*thread_);
  ASSERT_TRUE(eventually([&] { return stored_messages(session).size() == 5; }, 20s));
  stored = stored_messages(session);
  EXPECT_EQ(stored[2]["content"], "theirs again");
  EXPECT_EQ(stored[3]["content"], "x");
  EXPECT_EQ(stored[4]["content"], "y");
}

TEST_F(ChatWire, AdoptingMoreThanTheRowLimitDeletesNothing) {
  std::string session = seed_session(250);
  ASSERT_TRUE(run(load_thread_records(thread_, pb_->user_id())));
  // Only 200 of the 250 rows are loaded into the thread.
  EXPECT_EQ(read<std::size_t>([](ChatThreadState& s) { return s.messages.size(); }), 200u);
  edit([](ChatThreadState& s) { s.messages.push_back(row("assistant", "new")); });
  auto stored = run(store_chat_thread(thread_));
  ASSERT_TRUE(stored) << stored.error().display();
  auto all = stored_messages(session);
  // The 50 rows that were not loaded stay, and the new row follows them with seq 251.
  ASSERT_EQ(all.size(), 251u);
  EXPECT_EQ(all.back()["seq"], 251);
}

TEST_F(ChatWire, FailuresBackOffWhileTheServerIsDownAndRowsLandAfter) {
  ASSERT_TRUE(run(load_thread_records(thread_, pb_->user_id())));
  ASSERT_TRUE(start_chat_sync(group_, thread_, quick()));
  edit([](ChatThreadState& s) { s.messages.push_back(row("user", "first")); });
  wake_held_chat(*thread_);
  ASSERT_TRUE(eventually([&] { return !read<std::string>([](ChatThreadState& s) { return s.session_id; }).empty(); }, 20s));
  std::string session = read<std::string>([](ChatThreadState& s) { return s.session_id; });
  ASSERT_TRUE(eventually([&] { return stored_messages(session).size() == 1; }, 20s));

  // Five rows are queued while the server is down. The 700 ms pause lets several writes fail and
  // back off before the restart.
  pb_->stop();
  for (int i = 0; i < 5; ++i) {
    edit([i](ChatThreadState& s) { s.messages.push_back(row("assistant", fmt::format("while down {}", i))); });
    wake_held_chat(*thread_);
  }
  std::this_thread::sleep_for(700ms);
  pb_->start();
  // Six rows means the first one plus the five written while down, kept in order.
  ASSERT_TRUE(eventually([&] { return stored_messages(session).size() == 6; }, 30s));
  auto all = stored_messages(session);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(all[i + 1]["content"], fmt::format("while down {}", i));
}

}  // namespace
