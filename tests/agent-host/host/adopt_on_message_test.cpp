// Adopting a chat session on a user message, over a recording backend: which messages start no
// read, when the session is left to another computer, when a kickoff takes it at once, and that a
// failed read (unlike a decision) makes the catch-up feed the message again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "agent-host/src/host/adopt_on_message.hpp"
#include "agent-host/src/host/adoption.hpp"
#include "agent-host/src/host/held_chats.hpp"
#include "agent-host/src/host/state.hpp"
#include "base/async/task_group.hpp"
#include "base/time_format.hpp"
#include "tests/agent-host/chat/testing.hpp"
#include "tests/agent-host/host/state_fixture.hpp"
#include "tests/support/fake_host_backend.hpp"
#include "tests/support/fake_turn_backend.hpp"
#include "tests/support/run_task.hpp"

namespace veltrane::host {
namespace {

using base::Json;
using namespace std::chrono_literals;

constexpr std::int64_t kAdoptNowMs = 1'700'000'000'000;

class AdoptOnMessageTest : public test::HostStateTest<> {
 protected:
  AdoptOnMessageTest() {
    clock_.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(kAdoptNowMs)));
    cache_agents({Json{{"id", "mine"}, {"agent_local_access", true}}});
    // The card cannot be read: an adoption that gets this far asked for it, and holds nothing.
    backend_->answer("get_card_board", std::unexpected(PbError{0, "offline", nullptr}));
  }

  void adopt(Json message) {
    state_->catch_up.update([&](CatchUpState& catch_up) { catch_up.seen_messages[message.value("id", "")] = 1; });
    run(adopt_chat_on_user_message(state_, std::move(message)));
    EXPECT_TRUE(state_->adopting_sessions.get().empty()) << "every adoption leaves the set as it found it";
  }
  // The session record: relayed by dev2 `seen_ago` before now.
  void session_relayed(Json backend, std::chrono::milliseconds seen_ago) {
    backend_->answer("get_session_relay", Json{{"id", "s1"},
                                               {"backend", std::move(backend)},
                                               {"relay_seen", base::format_unix_ms(kAdoptNowMs - seen_ago.count())}});
  }
  bool remembered(const std::string& id) const { return state_->catch_up.get().seen_messages.contains(id); }
  std::vector<std::string> calls() const { return backend_->calls(); }
};

Json message_for(std::string session, std::string role = "user", Json extra = Json::object()) {
  return Json{{"id", "m1"}, {"session", std::move(session)}, {"role", std::move(role)}, {"extra", std::move(extra)}};
}

Json card_backend() { return Json{{"kind", "acp"}, {"device", "dev2"}, {"card", "c1"}, {"agent", "mine"}}; }

TEST_F(AdoptOnMessageTest, OnlyAUserMessageOfASessionStartsARead) {
  adopt(message_for("", "user"));
  adopt(message_for("s1", "assistant"));
  adopt(Json{{"id", "m1"}, {"session", 5}, {"role", "user"}});
  EXPECT_TRUE(calls().empty());
}

TEST_F(AdoptOnMessageTest, ASessionUnderAdoptionIsLeftToThatAdoption) {
  state_->adopting_sessions.update([](auto& adopting) { adopting.insert("s1"); });
  run(adopt_chat_on_user_message(state_, message_for("s1")));
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(state_->adopting_sessions.get(), (std::unordered_set<std::string>{"s1"}));
}

TEST_F(AdoptOnMessageTest, AnotherComputersRecentRelayKeepsTheSessionUnlessAKickoffWasPushed) {
  struct Case {
    const char* name;
    std::chrono::milliseconds seen_ago;
    Json extra;
    bool taken;  // got as far as reading the card
  };
  const std::vector<Case> cases = {
      {"relayed 60 s ago", 60s, Json::object(), false},
      {"relayed 74.999 s ago", 74'999ms, Json::object(), false},
      {"relayed 75 s ago", 75s, Json::object(), true},
      {"relayed 80 s ago", 80s, Json::object(), true},
      {"a pushed kickoff, 10 s ago", 10s, Json{{"kickoff", true}, {"kickoff_push", "k1"}}, true},
      {"a kickoff not pushed, 10 s ago", 10s, Json{{"kickoff", true}, {"kickoff_push", ""}}, false},
  };
  for (const Case& c : cases) {
    const std::size_t before = calls().size();
    session_relayed(card_backend(), c.seen_ago);
    adopt(message_for("s1", "user", c.extra));
    const std::vector<std::string> expected =
        c.taken ? std::vector<std::string>{"get_session_relay s1", "get_card_board c1"}
                : std::vector<std::string>{"get_session_relay s1"};
    const std::vector<std::string> all = calls();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), expected)
        << c.name;
  }
}

TEST_F(AdoptOnMessageTest, AFailedReadForgetsTheMessageADecisionKeepsIt) {
  // The session cannot be read: fed again by the next catch-up.
  backend_->answer("get_session_relay", std::unexpected(PbError{502, "bad gateway", nullptr}));
  adopt(message_for("s1"));
  EXPECT_FALSE(remembered("m1"));

  // The card cannot be read: the same.
  session_relayed(card_backend(), 80s);
  adopt(message_for("s1"));
  EXPECT_FALSE(remembered("m1"));

  // Decisions: a card without a board, a session of another kind, no backend at all, another
  // computer relaying it.
  backend_->answer("get_card_board", Json{{"id", "c1"}, {"board", ""}});
  adopt(message_for("s1"));
  EXPECT_TRUE(remembered("m1")) << "a card without a board";
  session_relayed(Json{{"kind", "model"}}, 80s);
  adopt(message_for("s1"));
  EXPECT_TRUE(remembered("m1")) << "no acp session";
  backend_->answer("get_session_relay", Json{{"id", "s1"}});
  adopt(message_for("s1"));
  EXPECT_TRUE(remembered("m1")) << "no backend object";
  session_relayed(card_backend(), 5s);
  adopt(message_for("s1"));
  EXPECT_TRUE(remembered("m1")) << "relayed elsewhere";
}

TEST_F(AdoptOnMessageTest, AnAgentUnknownHereIsLookedUpOnceMore) {
  Json backend = card_backend();
  backend["agent"] = "new-agent";
  session_relayed(backend, 80s);
  backend_->answer_agents(std::vector<Json>{Json{{"id", "mine"}, {"agent_local_access", true}}});
  adopt(message_for("s1"));
  EXPECT_EQ(backend_->agent_list_calls(), 1);
  EXPECT_THAT(calls(), ::testing::ElementsAre("get_session_relay s1")) << "still not an agent of this computer";

  backend_->answer_agents(std::vector<Json>{Json{{"id", "new-agent"}, {"agent_local_access", true}}});
  adopt(message_for("s1"));
  EXPECT_EQ(backend_->agent_list_calls(), 2);
  EXPECT_THAT(calls(), ::testing::ElementsAre("get_session_relay s1", "get_session_relay s1", "get_card_board c1"));
}

// A session of this computer's agent that dev2 stopped relaying 80 s ago, stored with its
// messages: its own chat (no card) or a card's.
void store_session(test::FakeChatStore& store, Json backend, std::vector<std::string> message_ids) {
  store.set_sessions({Json{{"id", "s1"}, {"user", "user1"}, {"backend", std::move(backend)}}});
  std::vector<Json> messages;
  for (const std::string& id : message_ids) {
    messages.push_back(Json{{"id", id}, {"session", "s1"}, {"role", "user"}, {"content", "hello " + id}});
  }
  store.set_messages(std::move(messages));
}

Json session_backend() { return Json{{"kind", "acp"}, {"device", "dev2"}, {"agent", "mine"}}; }

TEST_F(AdoptOnMessageTest, AnUnheldSessionIsTakenAndItsMessageRelayedOnce) {
  struct Case {
    const char* name;
    Json backend;
  };
  const std::vector<Case> cases = {{"the session's own chat", session_backend()}, {"a card's chat", card_backend()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_->held_chats.clear();
    log_.clear();
    backend_->answer("get_card_board", Json{{"id", "c1"}, {"board", "b1"}});
    session_relayed(c.backend, 80s);
    store_session(*store_, c.backend, {"m1"});
    adopt(message_for("s1"));
    EXPECT_EQ(state_->held_chats.size(), 1u);
    EXPECT_THAT(log_.entries(), ::testing::Contains("intake r_m1"));
    EXPECT_EQ(std::ranges::count(log_.entries(), std::string("intake r_m1")), 1);
    EXPECT_TRUE(remembered("m1")) << "a taken session keeps its message seen";
  }
}

// The message's row is not stored yet when the session is taken, nor after the second pass of
// looks: the message stays unanswered, so the catch-up must feed it again, and its next pass
// (the row stored by then) relays it.
TEST_F(AdoptOnMessageTest, AMessageWhoseRowComesAfterTheLastLookIsFedAgain) {
  session_relayed(session_backend(), 80s);
  store_session(*store_, session_backend(), {"m0"});
  adopt(message_for("s1"));
  EXPECT_EQ(state_->held_chats.size(), 1u);
  EXPECT_THAT(log_.entries(), ::testing::Not(::testing::Contains("intake r_m1")));
  EXPECT_FALSE(remembered("m1")) << "a message not relayed is not kept as seen";

  store_session(*store_, session_backend(), {"m0", "m1"});
  adopt(message_for("s1"));
  EXPECT_EQ(std::ranges::count(log_.entries(), std::string("intake r_m1")), 1);
  EXPECT_TRUE(remembered("m1"));
}

TEST_F(AdoptOnMessageTest, TwoMessagesTogetherTakeTheSessionOnce) {
  session_relayed(session_backend(), 80s);
  store_session(*store_, session_backend(), {"m1", "m2"});
  Json second = message_for("s1");
  second["id"] = "m2";
  auto both = [](std::shared_ptr<HostState> state, Json first, Json second) -> boost::asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (adopt_chat_on_user_message(state, std::move(first)) &&
              adopt_chat_on_user_message(state, std::move(second)));
  };
  run(both(state_, message_for("s1"), std::move(second)));
  EXPECT_TRUE(state_->adopting_sessions.get().empty());
  EXPECT_EQ(state_->held_chats.size(), 1u);
  EXPECT_THAT(calls(), ::testing::ElementsAre("get_session_relay s1")) << "one read, one adoption";
  std::vector<std::string> intakes;
  for (const std::string& entry : log_.entries()) {
    if (entry.starts_with("intake ")) intakes.push_back(entry);
  }
  EXPECT_THAT(intakes, ::testing::ElementsAre("intake r_m1"));
}

TEST_F(AdoptOnMessageTest, ASessionRecordOfAnotherComputersAgentIsNotAdopted) {
  run(adopt_chat_session(state_, Json{{"id", "s1"}, {"backend", Json{{"kind", "server"}}}}));
  run(adopt_chat_session(state_, Json{{"backend", Json{{"kind", "acp"}}}}));
  EXPECT_TRUE(calls().empty());
  // A card's session: the card is read; one without a board holds nothing.
  backend_->answer("get_card_board", Json{{"id", "c1"}, {"board", ""}});
  run(adopt_chat_session(state_, Json{{"id", "s1"}, {"backend", card_backend()}}));
  EXPECT_THAT(calls(), ::testing::ElementsAre("get_card_board c1"));
  EXPECT_TRUE(state_->adopting_sessions.get().empty());
  // While another adoption of the session runs, nothing is read and the set is left alone.
  state_->adopting_sessions.update([](auto& adopting) { adopting.insert("s1"); });
  run(adopt_chat_session(state_, Json{{"id", "s1"}, {"backend", card_backend()}}));
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(state_->adopting_sessions.get(), (std::unordered_set<std::string>{"s1"}));
}

}  // namespace
}  // namespace veltrane::host
