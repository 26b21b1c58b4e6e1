// Opening a held chat: what open_chat_thread wires together, its sync task, and the turn's change
// callback that starts the relay publisher only while the chat is held.
#include "agent-host/src/relay/chat_open.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/src/chat/storing.hpp"
#include "agent-host/src/session/thread_session.hpp"
#include "agent-host/src/turn/turn_state.hpp"
#include "tests/agent-host/host/held_chats_fixture.hpp"
#include "tests/support/eventually.hpp"

namespace veltrane::host {
namespace {

using base::Json;
using ::testing::ElementsAre;

// Fixture over a test HeldChatsHost: each test opens chats through open() and then reads what the
// host's log, store and task group recorded.
class ChatOpenTest : public ::testing::Test {
 protected:
  // Assembles the handles from the host's shared state with no setup. agent_events stays empty
  // unless with_events is set, in which case the sender half of the fixture's channel is passed.
  // The first test expects that sender to show up as the turn's handle.
  ChatThreadHandles handles(bool with_events = false) {
    ChatThreadHandles h{.store = host.state->chat_store,
                        .sessions = host.state->sessions,
                        .setup = nullptr,
                        .turn_backend = host.state->turn_backend,
                        .write_window = host.state->write_window,
                        .agent_events = std::nullopt,
                        .tasks = host.group};
    if (with_events) h.agent_events = events.first;
    return h;
  }
  // Quick sync timings keep the sync task's waits short, so the eventually() checks below settle
  // quickly.
  std::shared_ptr<HeldChat> open(ChatKey key, bool with_events = false) {
    ChatThreadTimings timings;
    timings.sync = test::quick_sync_timings();
    return open_chat_thread(host.state->context, std::move(key), handles(with_events), timings);
  }
  // Keeps only the "publisher" entries of the host log, so the count is the number of publisher
  // starts.
  std::vector<std::string> publishers() {
    std::vector<std::string> out;
    for (auto& entry : host.log.entries())
      if (entry == "publisher") out.push_back(entry);
    return out;
  }

  test::HeldChatsHost host;
  // A fresh channel for each test. Only its sender reaches open_chat_thread, and the receiver is
  // never read here.
  std::pair<AgentEventSender, base::async::ChannelReceiver<AgentEvent>> events =
      base::async::make_channel<AgentEvent>();
};

// Opens a card chat with events and a plain session chat, then checks that both get the same
// wiring. That covers a self weak pointer back to the chat, thread, session and turn pointing at
// each other, and the host's device, language and device name. It also covers level "ask", idle
// flags and the 90 s / 10 s turn limits. Only the key-derived fields differ between the two.
TEST_F(ChatOpenTest, BuildsTheThreadSessionAndTurnOfTheKey) {
  const auto card = open(ChatKey{CardChatKey{"c1", "b1"}}, true);
  const auto chat = open(ChatKey{SessionChatKey{"s1"}});
  for (const auto& held : {card, chat}) {
    EXPECT_EQ(held->self.lock(), held);
    EXPECT_EQ(held->thread->device, "dev1");
    EXPECT_EQ(get_chat_thread(*held->session), held->thread);
    EXPECT_EQ(held->turn->chat_thread, held->thread);
    EXPECT_EQ(held->turn->session, held->session);
    EXPECT_EQ(held->turn->language, "fr");
    EXPECT_EQ(held->turn->device_name, "Desk");
    EXPECT_EQ(snapshot_session(*held->session).level, "ask");
    EXPECT_FALSE(held->adopted);
    EXPECT_FALSE(held->relay_busy.load());
    EXPECT_FALSE(held->publish_wanted.load());
    EXPECT_EQ(held->turn->limits.get().silence_limit, std::chrono::seconds(90));
    EXPECT_EQ(held->turn->limits.get().stall_grace, std::chrono::seconds(10));
  }
  const SessionState card_session = snapshot_session(*card->session);
  EXPECT_EQ((std::pair{card_session.card_id, card_session.board_id}), (std::pair<std::string, std::string>{"c1", "b1"}));
  const SessionState chat_session = snapshot_session(*chat->session);
  EXPECT_EQ((std::pair{chat_session.card_id, chat_session.board_id}), (std::pair<std::string, std::string>{"", ""}));
  // The key's hooks: a card finds its record by the card, a session by its id.
  EXPECT_THAT(card->thread->hooks.session_filter("u1").value_or(""), ::testing::HasSubstr("backend.card = 'c1'"));
  EXPECT_THAT(chat->thread->hooks.session_filter("u1").value_or(""), ::testing::HasSubstr("id = 's1'"));
  // Only the card chat was opened with events, so only its turn carries a handle.
  EXPECT_TRUE(get_turn_handle(*card->turn).has_value()) << "the host's sender goes to the turn";
  EXPECT_FALSE(get_turn_handle(*chat->turn).has_value());
  // A freshly opened session chat has no agent session id yet.
  EXPECT_EQ(host.run(get_thread_agent_session_id(*chat->thread)), "");
}

TEST_F(ChatOpenTest, TheSyncTaskStoresTheThreadOnceItIsAdopted) {
  host.store->set_sessions({Json{{"id", "s1"}, {"user", "user1"}}});
  const auto chat = open(ChatKey{SessionChatKey{"s1"}});
  // Not adopted: signals write nothing.
  host.edit(chat, [](ChatThreadState& s) { s.messages.push_back(Json{{"role", "user"}, {"content", "hi"}}); });
  for (int i = 0; i < 5; ++i) wake_held_chat(*chat->thread);
  // Adopts as "user1", the owner of the session row seeded above. Success means the returned
  // optional holds a value.
  const auto adopted = host.run([](std::shared_ptr<ChatThread> thread) -> boost::asio::awaitable<bool> {
    auto result = co_await adopt_thread_records(thread, "user1");
    co_return result.has_value();
  }(chat->thread));
  ASSERT_TRUE(adopted);
  // Polls because the sync task writes in the background. A create into ai_chat_messages shows the
  // message edited in before adoption was stored once adoption woke the task.
  EXPECT_TRUE(test::eventually([&] {
    for (const auto& call : host.store->writes())
      if (call.op == "create" && call.collection == "ai_chat_messages") return true;
    return false;
  })) << "the adoption's wake-up leads to a store";
}

TEST_F(ChatOpenTest, TurnChangesStartThePublisherOnlyWhileTheChatIsHeld) {
  auto chat = open(ChatKey{SessionChatKey{"s1"}});
  const std::shared_ptr<TurnState> turn = chat->turn;
  // Two changes while the chat is held give two publisher starts, one per change.
  notify_turn_change(*turn);
  notify_turn_change(*turn);
  EXPECT_EQ(publishers().size(), 2u);

  // The turn is copied out first so it outlives the HeldChat. Once the chat is reset, the weak
  // pointer must expire, which shows the turn's callback keeps no strong reference.
  std::weak_ptr<HeldChat> gone = chat;
  chat.reset();
  EXPECT_TRUE(gone.expired()) << "the turn's callback holds the chat weakly";
  notify_turn_change(*turn);
  EXPECT_EQ(publishers().size(), 2u) << "a dropped chat starts no publisher";
}

TEST_F(ChatOpenTest, AClosedTaskGroupStillGivesAChatWithoutASyncTask) {
  // A closed group cannot take the sync task. open() must still return a chat with a turn, and
  // running() stays at 0.
  host.group->close();
  const auto chat = open(ChatKey{CardChatKey{"c1", "b1"}});
  ASSERT_NE(chat, nullptr);
  EXPECT_NE(chat->turn, nullptr);
  EXPECT_EQ(host.group->running(), 0u);
}

TEST_F(ChatOpenTest, DroppingTheChatEndsItsSyncTask) {
  auto chat = open(ChatKey{SessionChatKey{"s1"}});
  // The sync task counts as one running task while the chat is held. Dropping the last HeldChat
  // releases the thread at once, and the task then ends.
  ASSERT_TRUE(test::eventually([&] { return host.group->running() == 1; }));
  std::weak_ptr<ChatThread> thread = chat->thread;
  chat.reset();
  EXPECT_TRUE(thread.expired());
  EXPECT_TRUE(test::eventually([&] { return host.group->running() == 0; }));
}

}  // namespace
}  // namespace veltrane::host
