// Storing a thread and adopting stored records, against a recording fake store.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <future>

#include "agent-host/src/chat/history.hpp"
#include "agent-host/src/chat/storing.hpp"
#include "tests/agent-host/chat/testing.hpp"
#include "tests/agent-host/pb/pb_testing.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_server.hpp"

using namespace veltrane::host;
using namespace veltrane::test;
using namespace std::chrono_literals;

namespace {

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return veltrane::base::async::run_to_completion(io, std::move(task));
}

class ChatStoring : public testing::Test {
 protected:
  void SetUp() override {
    window_ = std::make_shared<ChatWriteWindow>(clock_);
    thread_ = new_chat_thread("dev1", store_, card_record_hooks("card1"), window_);
  }

  // Adopts with nothing stored: the thread becomes ready without a record.
  void make_ready() { ASSERT_TRUE(run(load_thread_records(thread_, "u1"))); }

  void add(std::vector<Json> rows) {
    run([&]() -> boost::asio::awaitable<void> {
      auto state = co_await lock_chat_thread(*thread_);
      for (auto& row : rows) state->messages.push_back(row);
    }());
  }

  template <class Fn>
  auto with_state(Fn fn) {
    return run([&]() -> boost::asio::awaitable<decltype(fn(std::declval<ChatThreadState&>()))> {
      auto state = co_await lock_chat_thread(*thread_);
      co_return fn(*state);
    }());
  }

  std::expected<bool, PbError> store() { return run(store_chat_thread(thread_)); }

  veltrane::base::TestClock clock_;
  std::shared_ptr<FakeChatStore> store_ = std::make_shared<FakeChatStore>();
  std::shared_ptr<ChatWriteWindow> window_;
  std::shared_ptr<ChatThread> thread_;
};

Json user(std::string text) { return Json{{"role", "user"}, {"content", std::move(text)}}; }
Json assistant(std::string text) { return Json{{"role", "assistant"}, {"content", std::move(text)}}; }

TEST_F(ChatStoring, NothingWhileNotReadyOrEmpty) {
  add({user("hi")});
  EXPECT_EQ(store(), false);  // not adopted yet
  EXPECT_TRUE(store_->writes().empty());
  thread_ = new_chat_thread("dev1", store_, card_record_hooks("card1"), window_);
  make_ready();
  EXPECT_EQ(store(), false);  // neither a record nor rows
  EXPECT_TRUE(store_->writes().empty());
}

TEST_F(ChatStoring, ANewThreadCreatesItsSessionThenOneBatch) {
  make_ready();
  add({user("Fix the login"), assistant("On it"), assistant("Done")});
  ASSERT_EQ(store(), false);
  auto writes = store_->writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].op, "create");
  EXPECT_EQ(writes[0].collection, "ai_chat_sessions");
  EXPECT_EQ(json_to_text(writes[0].body["backend"]), R"({"kind":"acp","card":"card1"})");
  EXPECT_EQ(writes[0].body["user"], "u1");
  EXPECT_TRUE(writes[0].body["last_active"].is_string());
  EXPECT_EQ(writes[1].op, "batch");
  ASSERT_EQ(writes[1].body.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const Json& body = writes[1].body[i]["body"];
    EXPECT_EQ(body["seq"], i + 1);
    EXPECT_EQ(body["session"], "rec1");
    EXPECT_EQ(body["device"], "dev1");
    EXPECT_FALSE(body.contains("cid"));
  }
  EXPECT_EQ(writes[2].op, "update");
  EXPECT_EQ(writes[2].body, (Json{{"title", "Fix the login"}}));
  EXPECT_EQ(chat_writes_in_window(*window_), 4u);
  // Every row got a text cid, and what was written is remembered.
  with_state([](ChatThreadState& s) {
    EXPECT_EQ(s.stored.size(), 3u);
    EXPECT_EQ(s.last_seq, 3u);
    EXPECT_EQ(s.title, "Fix the login");
    for (const auto& m : s.messages) EXPECT_TRUE(m["cid"].is_string() && m["cid"].get<std::string>().starts_with("h"));
    return 0;
  });

  // Nothing changed: nothing is sent.
  store_->clear_calls();
  ASSERT_EQ(store(), false);
  EXPECT_TRUE(store_->writes().empty());

  // One changed row: one PATCH, not counted in the window.
  with_state([](ChatThreadState& s) { s.messages[2]["content"] = "Done, really"; return 0; });
  ASSERT_EQ(store(), false);
  writes = store_->writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].op, "update");
  EXPECT_EQ(writes[0].body["content"], "Done, really");
  EXPECT_EQ(writes[0].body["device"], "dev1");
  EXPECT_EQ(chat_writes_in_window(*window_), 4u);

  // A removed row is deleted; a 404 counts as deleted.
  store_->clear_calls();
  std::string gone_id = with_state([](ChatThreadState& s) {
    std::string id = s.stored.at(s.messages[1]["cid"]).id;
    s.messages.erase(s.messages.begin() + 1);
    return id;
  });
  store_->fail_next("delete", PbError{404, "The requested resource wasn't found.", nullptr});
  ASSERT_EQ(store(), false);
  writes = store_->writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].op, "delete");
  EXPECT_EQ(writes[0].id, gone_id);
  EXPECT_EQ(with_state([](ChatThreadState& s) { return s.stored.size(); }), 2u);
}

// The store keeps a digest of each written text, not the text: every change still has to tell,
// the smallest too, and a text changed back to what was written before is written again.
TEST_F(ChatStoring, EveryChangeOfAWrittenRowIsWrittenAndNoRepeat) {
  make_ready();
  add({assistant("On it, step 1 of 9")});
  ASSERT_EQ(store(), false);
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    bool written;
  };
  const std::vector<Case> cases = {
      {"one character, same length", [](Json& m) { m["content"] = "On it, step 2 of 9"; }, true},
      {"the same text again", [](Json& m) { m["content"] = "On it, step 2 of 9"; }, false},
      {"back to the text written before", [](Json& m) { m["content"] = "On it, step 1 of 9"; }, true},
      {"a number for a text of it", [](Json& m) { m["done"] = "1"; }, true},
      {"the text for the number", [](Json& m) { m["done"] = 1; }, true},
      {"nothing", [](Json&) {}, false},
      {"a key removed", [](Json& m) { m.erase("done"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_->clear_calls();
    with_state([&](ChatThreadState& s) { c.change(s.messages[0]); return 0; });
    ASSERT_EQ(store(), false);
    const auto writes = store_->writes();
    ASSERT_EQ(writes.size(), c.written ? 1u : 0u);
    if (c.written) {
      EXPECT_EQ(writes[0].op, "update");
      Json expected = with_state([](ChatThreadState& s) {
        return compact_message(s.messages[0], kStandardTotalBudget, kStandardItemBudget, false);
      });
      expected["device"] = "dev1";
      EXPECT_EQ(json_to_text(writes[0].body), json_to_text(expected));
    }
  }
}

TEST(ChatTextDigest, TellsTextsApart) {
  EXPECT_EQ(text_digest(R"({"a":1})"), text_digest(R"({"a":1})"));
  EXPECT_NE(text_digest(R"({"a":1})"), text_digest(R"({"a":2})"));
  EXPECT_NE(text_digest(""), text_digest(std::string(1, '\0')));
  EXPECT_NE(text_digest(std::string(4096, 'x')), text_digest(std::string(4095, 'x') + "y"));
}

TEST_F(ChatStoring, RowsBeingCreatedAreKnownBySeqUntilTheirIdsAre) {
  make_ready();
  add({user("a")});
  ASSERT_EQ(store(), false);
  add({assistant("b"), assistant("c")});
  store_->hold_next_batch();
  auto storing = std::async(std::launch::async, [&] { return store(); });
  const auto batches = [&] {
    std::size_t n = 0;
    for (const auto& call : store_->writes()) n += call.op == "batch";
    return n;
  };
  ASSERT_TRUE(eventually([&] { return batches() == 1; }));
  with_state([](ChatThreadState& s) {
    EXPECT_EQ(s.creating, (std::unordered_map<std::uint64_t, std::string>{{2, s.messages[1]["cid"]},
                                                                            {3, s.messages[2]["cid"]}}));
    EXPECT_EQ(s.stored.size(), 1u);
    return 0;
  });
  store_->release_batch();
  ASSERT_EQ(storing.get(), false);
  with_state([](ChatThreadState& s) {
    EXPECT_TRUE(s.creating.empty());
    EXPECT_EQ(s.stored.size(), 3u);
    return 0;
  });
}

TEST_F(ChatStoring, TheWindowHoldsNewRowsBack) {
  make_ready();
  std::vector<Json> rows;
  for (int i = 0; i < 20; ++i) rows.push_back(assistant(fmt::format("m{}", i)));
  add(rows);
  ASSERT_EQ(store(), true);
  auto writes = store_->writes();
  ASSERT_GE(writes.size(), 2u);
  ASSERT_EQ(writes[1].body.size(), 14u);  // the session create took one of 15
  store_->clear_calls();
  clock_.advance(5200ms);
  ASSERT_EQ(store(), false);
  writes = store_->writes();
  ASSERT_EQ(writes.size(), 1u);
  ASSERT_EQ(writes[0].body.size(), 6u);
  EXPECT_EQ(writes[0].body[0]["body"]["seq"], 21);
  EXPECT_EQ(writes[0].body[5]["body"]["seq"], 26);
}

TEST_F(ChatStoring, TheSessionCreateWaitsForTheWindowToo) {
  make_ready();
  add({user("hello")});
  record_chat_writes(*window_, 15);
  EXPECT_EQ(store(), true);
  EXPECT_TRUE(store_->writes().empty());
}

TEST_F(ChatStoring, FailedWritesRecordNothing) {
  make_ready();
  add({user("a"), user("b")});
  store_->fail_next("batch", server_error());
  auto failed = store();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 500);
  EXPECT_EQ(chat_writes_in_window(*window_), 1u);  // the session; the batch's slots came back
  EXPECT_TRUE(with_state([](ChatThreadState& s) { return s.stored.empty(); }));
  ASSERT_EQ(store(), false);
  auto batch = store_->writes()[2];
  ASSERT_EQ(batch.op, "batch");
  EXPECT_EQ(batch.body[0]["body"]["seq"], 3);  // numbers of the failed write are not reused
}

TEST_F(ChatStoring, StreamingRowsUseSmallBudgetsBetweenFullStores) {
  make_ready();
  Json streaming = assistant("x");
  streaming["streaming"] = true;
  streaming["thinking"] = std::string(40000, 't');
  add({streaming});
  ASSERT_TRUE(store());  // the first store of a streaming row is a full one
  auto thinking_of = [](const StoreCall& call) { return call.body["extra"]["thinking"].get<std::string>(); };
  EXPECT_EQ(thinking_of(store_->writes()[1]).size(), 40000u);
  EXPECT_EQ(json_to_text(store_->writes()[1].body["extra"]).size() <= 190000, true);

  auto grow = [&](std::string more) {
    with_state([&](ChatThreadState& s) { s.messages[0]["thinking"] = s.messages[0]["thinking"].get<std::string>() + more; return 0; });
  };
  store_->clear_calls();
  clock_.advance(10s);
  grow("u");
  ASSERT_TRUE(store());
  EXPECT_LT(thinking_of(store_->writes()[0]).size(), 40000u);  // small budgets
  store_->clear_calls();
  clock_.advance(6s);  // 16 s since the full store, and a tool call finished
  thread_->tool_call_finished = true;
  grow("v");
  ASSERT_TRUE(store());
  EXPECT_EQ(thinking_of(store_->writes()[0]).size(), 40002u);
  EXPECT_FALSE(thread_->tool_call_finished.load());
  // A row whose streaming is false, 0, "" or null is always stored whole.
  for (Json off : {Json(false), Json(0), Json(""), Json(nullptr)}) {
    store_->clear_calls();
    with_state([&](ChatThreadState& s) { s.messages[0]["streaming"] = off; return 0; });
    grow("w");
    ASSERT_TRUE(store());
    EXPECT_GT(thinking_of(store_->writes()[0]).size(), 40000u);
  }
}

TEST_F(ChatStoring, RowsWithoutATextCidGetOne) {
  make_ready();
  Json numbered = user("a");
  numbered["cid"] = 7;
  Json empty = user("b");
  empty["cid"] = "";
  add({numbered, empty});
  ASSERT_TRUE(store());
  with_state([](ChatThreadState& s) {
    EXPECT_TRUE(s.messages[0]["cid"].is_string());
    EXPECT_NE(s.messages[0]["cid"], s.messages[1]["cid"]);
    EXPECT_FALSE(s.messages[1]["cid"].get<std::string>().empty());
    return 0;
  });
}

TEST_F(ChatStoring, ACreateAnswerWithoutIdIsAFailureAndAdoptsFirst) {
  make_ready();
  add({user("a")});
  store_->answer_without_ids(true);
  auto failed = store();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, kMissingRecordId);
  with_state([](ChatThreadState& s) {
    EXPECT_TRUE(s.session_id.empty());
    EXPECT_FALSE(s.ready);
    EXPECT_TRUE(s.adoption_owed);
    return 0;
  });
  EXPECT_EQ(store(), false);  // nothing more is created before the adoption
  EXPECT_EQ(store_->writes().size(), 1u);
}

// ---- adoption ----

Json record(std::string id, int seq, std::string content, std::string role = "assistant") {
  return Json{{"id", std::move(id)}, {"session", "S"}, {"seq", seq}, {"role", std::move(role)}, {"kind", ""},
              {"content", std::move(content)}, {"tool_log", nullptr}, {"actions", nullptr}, {"extra", nullptr}};
}

// Records m1..mN with seq 1..N and texts "text 1".."text N".
std::vector<Json> numbered_records(int count) {
  std::vector<Json> records;
  for (int i = 1; i <= count; ++i) records.push_back(record(fmt::format("m{}", i), i, fmt::format("text {}", i)));
  return records;
}

TEST_F(ChatStoring, AdoptingARecordMadeElsewhere) {
  store_->set_sessions({Json{{"id", "S"}, {"title", "Old"}, {"backend", {{"kind", "acp"}, {"card", "card1"}}}}});
  store_->set_messages({record("m1", 1, "one"), record("m2", 5, "two")});
  add({user("local, never stored")});
  ASSERT_TRUE(run(load_thread_records(thread_, "u1")));
  with_state([](ChatThreadState& s) {
    EXPECT_TRUE(s.ready);
    EXPECT_EQ(s.session_id, "S");
    EXPECT_EQ(s.title, "Old");
    EXPECT_EQ(s.last_seq, 5u);
    EXPECT_EQ((*s.session_record)["backend"]["card"], "card1");
    EXPECT_EQ(s.messages.size(), 3u);
    EXPECT_EQ(s.messages[0]["cid"], "r_m1");
    EXPECT_EQ(s.messages[1]["cid"], "r_m2");
    EXPECT_EQ(s.messages[2]["content"], "local, never stored");
    EXPECT_EQ(s.stored.size(), 2u);
    return 0;
  });
  // The next store writes only the local row, with the next seq.
  ASSERT_EQ(store(), false);
  auto writes = store_->writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].op, "create");
  EXPECT_EQ(writes[0].body["seq"], 6);
}

TEST_F(ChatStoring, MergeKeepsLocalChangesAndTakesBackendOnes) {
  // Stored once from here, then changed on both sides in various ways.
  make_ready();
  add({assistant("a"), assistant("b"), assistant("c"), assistant("d"), assistant("e")});
  ASSERT_TRUE(store());
  auto ids = with_state([](ChatThreadState& s) {
    std::vector<std::string> out;
    for (auto& m : s.messages) out.push_back(s.stored.at(m["cid"]).id);
    return out;
  });
  const std::string session = with_state([](ChatThreadState& s) { return s.session_id; });
  with_state([](ChatThreadState& s) {
    s.messages[0]["content"] = "a local";       // both changed: local wins
    s.messages[2]["content"] = "c local";       // local only
    s.messages[3]["state"] = "pending";         // backend changed, local has a live state
    s.messages[3]["kind"] = "ask";
    s.messages[3]["turn"] = true;
    return 0;
  });
  store_->set_sessions({Json{{"id", session}, {"backend", {{"kind", "acp"}, {"card", "card1"}}}}});
  Json changed_d = record(ids[3], 4, "d backend");
  changed_d["kind"] = "ask";
  changed_d["extra"] = Json{{"turn", true}};
  store_->set_messages({record(ids[0], 1, "a backend"), record(ids[1], 2, "b backend"), record(ids[2], 3, "c"),
                        changed_d});  // e was deleted in the backend
  ASSERT_TRUE(run(load_thread_records(thread_, "u1")));
  with_state([&](ChatThreadState& s) {
    EXPECT_EQ(s.messages.size(), 4u);
    EXPECT_EQ(s.messages[0]["content"], "a local");
    EXPECT_EQ(s.messages[1]["content"], "b backend");
    EXPECT_EQ(s.messages[2]["content"], "c local");
    EXPECT_EQ(s.messages[3]["content"], "d");
    EXPECT_FALSE(s.messages[1]["cid"].get<std::string>().starts_with("r_"));
    // The recorded text is the backend's, so the kept local rows are written next.
    EXPECT_EQ(s.stored.at(s.messages[0]["cid"]).digest,
              text_digest(message_json_text(message_from_record(record(ids[0], 1, "a backend")))));
    return 0;
  });
  store_->clear_calls();
  ASSERT_EQ(store(), false);
  auto writes = store_->writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].op, "batch");
  EXPECT_EQ(writes[0].body.size(), 3u);  // a, c and d updated; nothing deleted or created
}

// More rows to write than a batch takes (every adopted row changed, and new ones): several batches,
// creates first; a batch that fails keeps what the ones before it wrote, and the next store sends
// only the rest.
TEST_F(ChatStoring, ManyWritesGoAsSeveralBatches) {
  store_->set_sessions({Json{{"id", "S"}, {"backend", {{"kind", "acp"}, {"card", "card1"}}}}});
  store_->set_messages(numbered_records(120));
  ASSERT_TRUE(run(load_thread_records(thread_, "u1")));
  with_state([](ChatThreadState& s) {
    for (auto& row : s.messages) row["content"] = row["content"].get<std::string>() + ", edited";
    return 0;
  });
  add({assistant("new 1"), assistant("new 2"), assistant("new 3")});
  const auto batches = [&] {
    std::vector<Json> out;
    for (const auto& call : store_->writes()) {
      if (call.op == "batch") out.push_back(call.body);
    }
    return out;
  };

  store_->hold_next_batch();
  auto storing = std::async(std::launch::async, [&] { return store(); });
  ASSERT_TRUE(eventually([&] { return batches().size() == 1; }));
  store_->fail_next("batch", server_error());
  store_->release_batch();
  ASSERT_FALSE(storing.get());
  auto sent = batches();
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(sent[0].size(), kBatchWriteLimit);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(sent[0][i]["method"], "POST");
  EXPECT_EQ(sent[0][0]["body"]["seq"], 121);
  EXPECT_EQ(sent[0][3]["method"], "PATCH");
  EXPECT_EQ(sent[0][3]["id"], "m1");
  with_state([](ChatThreadState& s) {
    EXPECT_EQ(s.stored.size(), 123u);
    EXPECT_TRUE(s.creating.empty());
    return 0;
  });

  store_->clear_calls();
  ASSERT_EQ(store(), false);
  sent = batches();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].size() + sent[1].size(), 120u - (kBatchWriteLimit - 3));
  EXPECT_EQ(sent[0][0]["id"], fmt::format("m{}", kBatchWriteLimit - 3 + 1));
  for (const auto& batch : sent) {
    EXPECT_LE(batch.size(), kBatchWriteLimit);
    for (const auto& write : batch) EXPECT_EQ(write["method"], "PATCH");
  }
  EXPECT_EQ(chat_writes_in_window(*window_), 3u);
  store_->clear_calls();
  ASSERT_EQ(store(), false);
  EXPECT_TRUE(store_->writes().empty());
}

TEST_F(ChatStoring, TheRowLimitKeepsTheCutRecordsInTheBackend) {
  store_->set_sessions({Json{{"id", "S"}, {"backend", {{"kind", "acp"}, {"card", "card1"}}}}});
  store_->set_messages(numbered_records(250));
  ASSERT_TRUE(run(load_thread_records(thread_, "u1")));
  with_state([](ChatThreadState& s) {
    EXPECT_EQ(s.messages.size(), 200u);
    EXPECT_EQ(s.messages.front()["content"], "text 51");
    EXPECT_EQ(s.stored.size(), 200u);
    EXPECT_EQ(s.last_seq, 250u);
    return 0;
  });
  ASSERT_EQ(store(), false);
  EXPECT_TRUE(store_->writes().empty());  // no deletions of the cut rows
}

// A long history adopted through the chat store over the backend client, from a scripted backend
// that pages and sorts as PocketBase does: only the records that stay are read, in one request,
// and the thread holds what adopting the whole history gives (its last rows, its highest seq, then
// its unsaved local rows).
TEST_F(ChatStoring, ALongHistoryIsAdoptedFromItsNewestEnd) {
  const std::vector<Json> history = numbered_records(1'000);
  const Json session = Json{{"id", "S"}, {"backend", {{"kind", "acp"}, {"card", "card1"}}}};
  HttpServer backend;
  backend.on("GET", "/api/collections/ai_chat_sessions/records", Reply::json(200, Json{{"items", {session}}}));
  std::atomic<std::size_t> records_served{0};
  backend.on("GET", "/api/collections/ai_chat_messages/records", [&](const RecordedRequest& request) {
    const std::string sort = request.param("sort").value_or("");
    const bool newest_first = sort.starts_with("-");
    EXPECT_EQ(sort, newest_first ? "-seq,-created" : "seq,created");
    const std::size_t page = std::stoul(request.param("page").value_or("1"));
    const std::size_t per_page = std::stoul(request.param("perPage").value_or("1"));
    Json items = Json::array();
    for (std::size_t i = (page - 1) * per_page; i < std::min(page * per_page, history.size()); ++i) {
      items.push_back(history[newest_first ? history.size() - 1 - i : i]);
    }
    records_served += items.size();
    return Reply::json(200, Json{{"items", std::move(items)}});
  });
  auto client = std::make_shared<PbClient>(backend.base_url(), build_pb_http_client(),
                                           std::make_shared<ScriptedTokenProvider>(), PbSession{"tok", "u1"});
  thread_ = new_chat_thread("dev1", make_pb_chat_store(client), card_record_hooks("card1"), window_);
  add({user("local, never stored")});
  ASSERT_TRUE(run(load_thread_records(thread_, "u1")));
  EXPECT_EQ(backend.requests("GET", "/api/collections/ai_chat_messages/records").size(), 1u);
  EXPECT_EQ(records_served, 200u);
  const auto adopted = with_state([](ChatThreadState& s) {
    EXPECT_TRUE(s.ready);
    EXPECT_EQ(s.last_seq, 1'000u);
    EXPECT_EQ(s.messages.size(), 200u);
    EXPECT_EQ(get_record_cid(s.messages.front()), "r_m802");
    EXPECT_EQ(get_record_cid(s.messages[198]), "r_m1000");
    EXPECT_EQ(veltrane::base::text_at(s.messages.back(), "content"), "local, never stored");
    EXPECT_EQ(s.stored.size(), 199u);
    return std::make_pair(s.messages, s.stored);
  });

  // The same as adopting the whole history read at once.
  store_->set_sessions({session});
  store_->set_messages(history);
  thread_ = new_chat_thread("dev1", store_, card_record_hooks("card1"), window_);
  add({user("local, never stored")});
  ASSERT_TRUE(run(load_thread_records(thread_, "u1")));
  with_state([&](ChatThreadState& s) {
    EXPECT_EQ(s.last_seq, 1'000u);
    EXPECT_EQ(s.messages, adopted.first);
    EXPECT_EQ(s.stored.size(), adopted.second.size());
    for (const auto& [cid, row] : s.stored) {
      if (adopted.second.find(cid) == adopted.second.end()) {
        ADD_FAILURE() << cid << " is stored only when the whole history is read";
        continue;
      }
      EXPECT_EQ(adopted.second.at(cid).id, row.id) << cid;
      EXPECT_EQ(adopted.second.at(cid).seq, row.seq) << cid;
      EXPECT_TRUE(adopted.second.at(cid).digest == row.digest) << cid;
    }
    return 0;
  });
}

// The newest messages, too wide to come in one answer, are read in pages while another writer
// adds a message: the pages after it shift by one and bring a message read before. The thread
// adopts each message once (one row per cid), and still the newest 200 that were there when the
// adoption began.
TEST_F(ChatStoring, AMessageWrittenWhileTheNewestArePagedIsAdoptedOnce) {
  std::vector<Json> history;
  for (int i = 1; i <= 1'000; ++i) history.push_back(record(fmt::format("m{}", i), i, std::string(1'000, 'x')));
  const Json session = Json{{"id", "S"}, {"backend", {{"kind", "acp"}, {"card", "card1"}}}};
  HttpServer backend;
  backend.on("GET", "/api/collections/ai_chat_sessions/records", Reply::json(200, Json{{"items", {session}}}));
  std::mutex history_mutex;
  int served = 0;
  backend.on("GET", "/api/collections/ai_chat_messages/records", [&](const RecordedRequest& request) {
    std::lock_guard lock(history_mutex);
    EXPECT_EQ(request.param("sort").value_or(""), "-seq,-created");
    const std::size_t page = std::stoul(request.param("page").value_or("1"));
    const std::size_t per_page = std::stoul(request.param("perPage").value_or("1"));
    Json items = Json::array();
    for (std::size_t i = (page - 1) * per_page; i < std::min(page * per_page, history.size()); ++i) {
      items.push_back(history[history.size() - 1 - i]);
    }
    // Asked 200, then 100 (both answers refused for their size), then pages of 50: the message
    // comes between the second and the third of those.
    if (++served == 4) history.push_back(record("m1001", 1'001, "written meanwhile"));
    return Reply::json(200, Json{{"items", std::move(items)}});
  });
  auto http = std::make_shared<const veltrane::base::HttpClient>(
      veltrane::base::HttpClientOptions{.answer_limits = {.api = 65'536}});
  auto client = std::make_shared<PbClient>(backend.base_url(), http, std::make_shared<ScriptedTokenProvider>(),
                                           PbSession{"tok", "u1"});
  thread_ = new_chat_thread("dev1", make_pb_chat_store(client), card_record_hooks("card1"), window_);
  ASSERT_TRUE(run(load_thread_records(thread_, "u1")));
  std::vector<std::string> asked;
  for (const auto& request : backend.requests("GET", "/api/collections/ai_chat_messages/records")) {
    asked.push_back(request.param("perPage").value_or(""));
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"200", "100", "50", "50", "50", "50", "50"}));
  with_state([](ChatThreadState& s) {
    EXPECT_TRUE(s.ready);
    EXPECT_EQ(s.last_seq, 1'000u);
    EXPECT_EQ(s.stored.size(), 200u);
    EXPECT_EQ(s.messages.size(), 200u);
    std::vector<std::string> cids;
    std::vector<std::string> newest;
    for (const Json& row : s.messages) cids.push_back(get_record_cid(row));
    for (int i = 801; i <= 1'000; ++i) newest.push_back(fmt::format("r_m{}", i));
    EXPECT_EQ(cids, newest);
    return 0;
  });
}

TEST_F(ChatStoring, AdoptionEdgeCases) {
  // seq missing, negative or a fraction counts 0.
  Json no_seq = record("a", 0, "x");
  no_seq.erase("seq");
  store_->set_sessions({Json{{"id", "S"}, {"backend", {{"kind", "acp"}, {"card", "card1"}}}}});
  store_->set_messages({no_seq, record("b", -3, "y"), Json{{"id", "c"}, {"seq", 2.5}}});
  ASSERT_TRUE(run(load_thread_records(thread_, "u1")));
  EXPECT_EQ(with_state([](ChatThreadState& s) { return s.last_seq; }), 0u);

  // A record without messages while the thread named another: stored emptied, rows stay.
  with_state([](ChatThreadState& s) { s.session_id = "OTHER"; return 0; });
  store_->set_messages({});
  ASSERT_TRUE(run(load_thread_records(thread_, "u1")));
  with_state([](ChatThreadState& s) {
    EXPECT_EQ(s.session_id, "S");
    EXPECT_TRUE(s.stored.empty());
    EXPECT_EQ(s.messages.size(), 3u);
    return 0;
  });

  // No record found, or the pick not accepted: a fresh start that keeps the rows.
  store_->set_sessions({Json{{"id", "T"}, {"backend", {{"kind", "acp"}, {"card", "another"}}}}});
  ASSERT_TRUE(run(load_thread_records(thread_, "u2")));
  with_state([](ChatThreadState& s) {
    EXPECT_TRUE(s.ready);
    EXPECT_TRUE(s.session_id.empty());
    EXPECT_EQ(s.user, "u2");
    EXPECT_EQ(s.messages.size(), 3u);
    EXPECT_FALSE(s.session_record.has_value());
    return 0;
  });

  // A failed listing leaves ready false and the rows untouched.
  store_->fail_next("sessions", server_error());
  auto failed = run(load_thread_records(thread_, "u1"));
  ASSERT_FALSE(failed);
  with_state([](ChatThreadState& s) {
    EXPECT_FALSE(s.ready);
    EXPECT_EQ(s.messages.size(), 3u);
    return 0;
  });
}

TEST_F(ChatStoring, AdoptWaitsForTheGateAndWakes) {
  auto permit = thread_->store_gate.try_acquire();
  ASSERT_TRUE(permit);
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    auto result = co_await adopt_thread_records(thread_, "u1");
    done = result.has_value();
  }, boost::asio::detached);
  io.run_for(50ms);
  EXPECT_FALSE(done);
  EXPECT_TRUE(store_->calls().empty());
  permit.reset();
  io.restart();
  io.run_for(200ms);
  EXPECT_TRUE(done);
  EXPECT_TRUE(thread_->changed->has_pending());
  EXPECT_FALSE(thread_->store_gate.is_taken());
}

TEST(ChatKeys, CardsCompareByCardOnly) {
  EXPECT_EQ((ChatKey{CardChatKey{"c1", "b1"}}), (ChatKey{CardChatKey{"c1", "b2"}}));
  EXPECT_FALSE((ChatKey{CardChatKey{"c1", "b1"}}) == (ChatKey{CardChatKey{"c2", "b1"}}));
  EXPECT_FALSE((ChatKey{CardChatKey{"s1", ""}}) == (ChatKey{SessionChatKey{"s1"}}));
  EXPECT_EQ((ChatKey{SessionChatKey{"s1"}}), (ChatKey{SessionChatKey{"s1"}}));
}

TEST(ChatKeys, HooksFollowTheKey) {
  auto card = record_hooks_for(ChatKey{CardChatKey{"c1", "b1"}});
  EXPECT_EQ(json_to_text(card.new_session_body()), R"({"backend":{"kind":"acp","card":"c1"}})");
  auto session = record_hooks_for(ChatKey{SessionChatKey{"s1"}});
  EXPECT_EQ(*session.session_filter("u"), "user = 'u' && id = 's1'");
}

// Adopted rows are what a held chat keeps longest (200 of them): each keeps room for its keys
// and nothing more, its cid included.
TEST_F(ChatStoring, AdoptedRowsKeepNoSpareRoom) {
  store_->set_sessions({Json{{"id", "S"}, {"title", "Old"}, {"backend", {{"kind", "acp"}, {"card", "card1"}}}}});
  Json claimed = record("m1", 1, "a question", "user");
  claimed["extra"] = Json{{"relay_claim", {{"device", "dev1"}, {"at", "2026-01-01T00:00:00.000Z"}}}};
  Json question = record("m3", 3, "may I?");
  question["kind"] = "ask";
  store_->set_messages({claimed, record("m2", 2, "an answer"), question, record("m4", 4, "")});
  ASSERT_TRUE(run(load_thread_records(thread_, "u1")));
  with_state([](ChatThreadState& s) {
    EXPECT_EQ(s.messages.size(), 4u);
    for (const Json& row : s.messages) {
      const auto& keys = row.get_ref<const Json::object_t&>();
      EXPECT_EQ(keys.capacity(), keys.size()) << json_to_text(row);
      EXPECT_TRUE(row.contains("cid"));
    }
    return 0;
  });
}

// The rows and their stored entries keep little room beyond what was adopted: none for the records
// cut by the row limit, and a row stored after the adoption adds an eighth, not a second history's
// worth.
TEST_F(ChatStoring, AdoptionKeepsNoRoomBeyondItsRows) {
  store_->set_sessions({Json{{"id", "S"}, {"backend", {{"kind", "acp"}, {"card", "card1"}}}}});
  store_->set_messages(numbered_records(250));
  ASSERT_TRUE(run(load_thread_records(thread_, "u1")));
  with_state([](ChatThreadState& s) {
    EXPECT_EQ(s.messages.capacity(), adopted_rows_room(200));
    EXPECT_EQ(s.stored.capacity(), 200u);
    return 0;
  });
  add({assistant("one more")});
  ASSERT_EQ(store(), false);
  with_state([](ChatThreadState& s) {
    EXPECT_EQ(s.messages.capacity(), adopted_rows_room(200));
    EXPECT_EQ(s.stored.size(), 201u);
    EXPECT_LE(s.stored.capacity(), 240u);
    return 0;
  });
}

TEST(ChatStoredRows, FindsAddsAndDropsByCid) {
  StoredRows rows({{"c", StoredRow{"1", {}, 1}}, {"a", StoredRow{"2", {}, 2}}, {"c", StoredRow{"3", {}, 3}}});
  ASSERT_EQ(rows.size(), 2u);  // of two entries for "c" the later counts
  EXPECT_EQ(rows.capacity(), 2u);
  EXPECT_EQ(rows.at("c").id, "3");
  EXPECT_EQ(rows.at("a").seq, 2u);
  EXPECT_THROW(rows.at("b"), std::out_of_range);
  EXPECT_EQ(rows.find("b"), rows.end());
  rows["b"].id = "4";  // added in its place
  rows["c"].seq = 9;   // changed in place
  std::vector<std::string> order;
  for (const auto& [cid, row] : rows) order.push_back(cid + "=" + row.id + "/" + std::to_string(row.seq));
  EXPECT_EQ(order, (std::vector<std::string>{"a=2/2", "b=4/0", "c=3/9"}));
  EXPECT_TRUE(rows.contains("b"));
  EXPECT_EQ(rows.erase("b"), 1u);
  EXPECT_EQ(rows.erase("b"), 0u);
  EXPECT_FALSE(rows.contains("b"));
  rows.clear();
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(rows.capacity(), 0u);
}

// A free thread lock is taken without a pass through the executor: a handler queued before the
// lock has not run when the lock is held.
TEST(ChatThreadBasics, AFreeLockIsTakenWithoutAHandOff) {
  auto thread = new_chat_thread("d", std::make_shared<FakeChatStore>(), card_record_hooks("c"),
                                std::make_shared<ChatWriteWindow>());
  boost::asio::io_context io;
  const bool others_ran = veltrane::base::async::run_to_completion(io, [&]() -> boost::asio::awaitable<bool> {
    bool ran = false;
    boost::asio::post(io, [&] { ran = true; });
    auto state = co_await lock_chat_thread(*thread);
    const bool before = ran;
    state.unlock();
    // A held lock is still waited for, first come first served.
    auto held = co_await lock_chat_thread(*thread);
    bool second = false;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
      auto guard = co_await lock_chat_thread(*thread);
      second = true;
    }, boost::asio::detached);
    co_await boost::asio::post(io, boost::asio::use_awaitable);
    EXPECT_FALSE(second);
    held.unlock();
    for (int i = 0; i < 4 && !second; ++i) co_await boost::asio::post(io, boost::asio::use_awaitable);
    EXPECT_TRUE(second);
    co_return before;
  }());
  EXPECT_FALSE(others_ran);
}

TEST(ChatThreadBasics, SessionIdIsEmptyBeforeTheRecord) {
  auto thread = new_chat_thread("d", std::make_shared<FakeChatStore>(), card_record_hooks("c"),
                                std::make_shared<ChatWriteWindow>());
  EXPECT_EQ(run(get_thread_agent_session_id(*thread)), "");
  auto held = make_held_chat(ChatKey{CardChatKey{"c", "b"}}, nullptr, thread);
  EXPECT_EQ(held->self.lock(), held);
  EXPECT_FALSE(held->relay_busy.load());
  EXPECT_TRUE(held->relay_book.relay_cids.empty());
}

}  // namespace
