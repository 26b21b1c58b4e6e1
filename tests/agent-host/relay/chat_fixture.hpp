// A held chat as the relay tests need it: a thread over a recording chat store, a session whose
// agent calls are recorded, a turn whose task group runs on the test's own io_context, and a host
// context over a recording host backend whose relay operations record what they are asked.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/host/state.hpp"
#include "agent-host/src/session/agent_sessions.hpp"
#include "agent-host/src/session/thread_session.hpp"
#include "agent-host/src/turn/turn_state.hpp"
#include "base/async/task_group.hpp"
#include "tests/agent-host/chat/testing.hpp"
#include "tests/support/fake_host_backend.hpp"
#include "tests/support/fake_turn_backend.hpp"

namespace veltrane::test {

// Records the agent calls the relay makes; every call succeeds.
class RelayRecordingSessions : public host::AgentSessions {
 public:
  // Returns a copy taken under the lock, since calls are noted from coroutines while tests read
  // them.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The texts of the prompts, in order.
  std::vector<std::string> prompt_texts() const {
    std::lock_guard lock(mutex_);
    return prompt_texts_;
  }
  std::vector<std::string> steer_texts() const {
    std::lock_guard lock(mutex_);
    return steer_texts_;
  }
  // Notes the call before storing the text; each prompt answers with an empty object.
  boost::asio::awaitable<std::expected<base::Json, std::string>> prompt(std::string key, std::string text,
                                                                        host::AgentKey) override {
    note("prompt " + key);
    {
      std::lock_guard lock(mutex_);
      prompt_texts_.push_back(std::move(text));
    }
    co_return base::Json::object();
  }
  // The outcome is read under the same lock that stores the text, so a test may set steer_outcome
  // between calls.
  boost::asio::awaitable<std::expected<base::Json, std::string>> steer(std::string key, std::string text) override {
    note("steer " + key);
    std::string outcome;
    {
      std::lock_guard lock(mutex_);
      steer_texts_.push_back(std::move(text));
      outcome = steer_outcome;
    }
    if (outcome.empty()) co_return base::Json::object();
    co_return base::Json{{"outcome", outcome}};
  }
  boost::asio::awaitable<std::expected<void, std::string>> cancel(std::string key) override {
    note("cancel " + key);
    co_return std::expected<void, std::string>{};
  }
  boost::asio::awaitable<std::expected<void, std::string>> answer_permission(std::string key, std::string request,
                                                                             std::optional<std::string> option) override {
    note("answer_permission " + key + " " + request + " " + option.value_or("-"));
    co_return std::expected<void, std::string>{};
  }
  boost::asio::awaitable<std::expected<void, std::string>> answer_question(std::string key, std::string question,
                                                                           base::Json answer) override {
    note("answer_question " + key + " " + question + " " + answer.dump());
    // Only this request id fails, with "gone"; every other answer succeeds after being noted.
    if (question == fail_question) co_return std::unexpected(std::string("gone"));
    co_return std::expected<void, std::string>{};
  }
  boost::asio::awaitable<std::expected<void, std::string>> release_request(std::uint64_t adapter, std::string request,
                                                                           bool permission) override {
    // The entry ends in " permission" or " question", according to the flag.
    note("release " + std::to_string(adapter) + " " + request + (permission ? " permission" : " question"));
    co_return std::expected<void, std::string>{};
  }
  boost::asio::awaitable<std::expected<base::Json, std::string>> set_mode(std::string key, std::string mode) override {
    note("set_mode " + key + " " + mode);
    // The call is noted before the failure, so failed calls appear in calls() too.
    if (!fail_mode.empty()) co_return std::unexpected(fail_mode);
    co_return base::Json::object();
  }
  boost::asio::awaitable<void> close_session(std::string key) override {
    note("close " + key);
    co_return;
  }
  // Every key counts as held, and the call is not noted.
  boost::asio::awaitable<bool> holds_session(std::string) override { co_return true; }

  std::string fail_mode;  // set_mode fails with this text when not empty
  std::string steer_outcome;  // the steering answer's "outcome"; none when empty
  std::string fail_question;  // answer_question fails for this request id

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::string> prompt_texts_;
  std::vector<std::string> steer_texts_;
};

// The relay operations of the host, recorded: "intake <cid> [<batch cids>...]", "publisher",
// "publish", "choice <brand>|<model>|<effort>" ("-" for none).
class RelayOperationLog {
 public:
  // Each callback captures this, so the log must outlive the HostContext that holds these
  // operations.
  host::RelayOperations operations() {
    host::RelayOperations ops;
    ops.spawn_message_intake = [this](std::shared_ptr<host::HeldChat>, base::Json row,
                                      std::optional<std::vector<base::Json>> batch) {
      // Each entry names the row's cid and, for a batch, every batch cid followed by a comma
      // inside brackets.
      std::string entry = "intake " + std::string(base::text_at(row, "cid"));
      if (batch) {
        entry += " [";
        for (const auto& r : *batch) entry += std::string(base::text_at(r, "cid")) + ",";
        entry += "]";
      }
      note(std::move(entry));
    };
    ops.spawn_relay_publisher = [this](std::shared_ptr<host::HeldChat>) { note("publisher"); };
    ops.publish_relay_now = [this](std::shared_ptr<host::HeldChat>) -> boost::asio::awaitable<void> {
      note("publish");
      co_return;
    };
    ops.apply_agent_choice = [this](std::shared_ptr<host::HeldChat> held, std::optional<std::string> brand,
                                    std::optional<std::string> model,
                                    std::optional<std::string> effort) -> boost::asio::awaitable<void> {
      note("choice " + brand.value_or("-") + "|" + model.value_or("-") + "|" + effort.value_or("-"));
      // What the real choice does to the session, so later comparisons see it.
      host::set_session_agent_choice(*held->session, model, effort, brand.has_value(), brand);
      co_return;
    };
    return ops;
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  void note(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

struct RelayChatSetup {
  // The defaults give a session chat "sess1" on device "dev1" for user "user1", timed by the
  // system clock.
  std::string device = "dev1";
  std::string user = "user1";
  host::ChatKey key{host::SessionChatKey{"sess1"}};
  const base::Clock* clock = &base::system_clock();
  // The chat's store; the fixture's recording one when none is given.
  std::shared_ptr<host::ChatStore> chat_store;
  // The host's backend; the fixture's recording one when none is given.
  std::shared_ptr<host::HostBackend> host_backend;
};

class RelayChatFixture {
 public:
  // The HostContext is built first because the relay registry, the thread and the held chat all
  // refer to it. The held chat is made last and then given the session and turn, which do not
  // exist when make_held_chat runs.
  explicit RelayChatFixture(RelayChatSetup setup = {}) {
    auto context = std::make_shared<host::HostContext>();
    context->device_id = setup.device;
    context->user_id = setup.user;
    context->locale = "en";
    // Falls back to the fixture's own FakeHostBackend, which is then the one tests can script.
    context->host_backend = setup.host_backend ? setup.host_backend : backend;
    context->relay_operations = log.operations();
    context->clock = setup.clock;
    // The callback captures this and reads capacity under capacity_mutex, so a test may change the
    // report between admissions.
    context->relay = host::new_relay_registry([this]() -> boost::asio::awaitable<host::CapacityReport> {
      std::lock_guard lock(capacity_mutex);
      co_return capacity;
    });
    this->context = context;
    // The write window always runs on the system clock, not on setup.clock.
    window = std::make_shared<host::ChatWriteWindow>(base::system_clock());
    std::shared_ptr<host::ChatStore> chat_store = setup.chat_store ? setup.chat_store : store;
    thread = host::new_chat_thread(setup.device, chat_store, host::record_hooks_for(setup.key), window);
    std::optional<std::pair<std::string, std::string>> card;
    // Only a card chat key yields the card and board ids the session is given; any other key gives
    // none.
    if (const auto* c = std::get_if<host::CardChatKey>(&setup.key.value)) card.emplace(c->card_id, c->board_id);
    session = host::new_thread_session(sessions, nullptr, card);
    host::TurnStateParts parts;
    parts.language = "en";
    parts.device_name = "Desk";
    parts.chat_thread = thread;
    parts.session = session;
    parts.backend = turn_backend;
    // The turn's tasks run in group, which is on io, so run() also drives the tasks a turn starts.
    parts.tasks = group;
    parts.clock = setup.clock;
    turn = host::new_turn_state(std::move(parts));
    held = host::make_held_chat(setup.key, this->context, thread);
    held->session = session;
    held->turn = turn;
  }
  // Aborts the group's tasks first, so none is left running against members that are being
  // destroyed.
  ~RelayChatFixture() { group->abort_all(); }

  // Runs `task` and every task it starts in the chat's group, to their ends.
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    // use_future makes the task's value or exception reach future.get(). restart() is needed
    // because io stopped when it ran out of work on the previous call.
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.restart();
    io.run();
    return future.get();
  }

  // Replaces the thread's rows and session record.
  void set_thread(std::vector<base::Json> rows, std::optional<base::Json> record = std::nullopt) {
    // The rows and record are replaced under the thread's lock. A given record also sets the
    // thread's session id from its "id".
    run([](std::shared_ptr<host::ChatThread> t, std::vector<base::Json> r,
           std::optional<base::Json> rec) -> boost::asio::awaitable<void> {
      auto guard = co_await host::lock_chat_thread(*t);
      guard->messages = std::move(r);
      if (rec) {
        guard->session_id = std::string(base::text_at(*rec, "id"));
        guard->session_record = std::move(rec);
      }
    }(thread, std::move(rows), std::move(record)));
  }
  std::vector<base::Json> rows() {
    return run([](std::shared_ptr<host::ChatThread> t) -> boost::asio::awaitable<std::vector<base::Json>> {
      auto guard = co_await host::lock_chat_thread(*t);
      co_return guard->messages;
    }(thread));
  }
  // Returns a copy taken under relay_mutex, so checks compare a consistent book.
  host::RelayBook book() {
    std::lock_guard lock(held->relay_mutex);
    return held->relay_book;
  }

  // What the relay registry's capacity callback answers.
  std::mutex capacity_mutex;
  // Starts value-initialised; tests set it under capacity_mutex to shape admissions.
  host::CapacityReport capacity;
  boost::asio::io_context io;
  // Bound to io's executor, so every task spawned in the group runs only while run() drives io.
  std::shared_ptr<base::async::TaskGroup> group = std::make_shared<base::async::TaskGroup>(io.get_executor());
  std::shared_ptr<FakeHostBackend> backend = std::make_shared<FakeHostBackend>();
  std::shared_ptr<FakeChatStore> store = std::make_shared<FakeChatStore>();
  std::shared_ptr<RelayRecordingSessions> sessions = std::make_shared<RelayRecordingSessions>();
  std::shared_ptr<FakeTurnBackend> turn_backend = std::make_shared<FakeTurnBackend>();
  RelayOperationLog log;
  std::shared_ptr<const host::HostContext> context;
  std::shared_ptr<host::ChatWriteWindow> window;
  std::shared_ptr<host::ChatThread> thread;
  std::shared_ptr<host::ThreadSession> session;
  std::shared_ptr<host::TurnState> turn;
  std::shared_ptr<host::HeldChat> held;
};

}  // namespace veltrane::test
