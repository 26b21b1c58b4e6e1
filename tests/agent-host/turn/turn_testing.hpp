// What the turn tests share: a held chat's thread, session and TurnState over a recording turn
// backend, on a runtime of two threads whose task group the turn's side tasks start in.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent-host/src/chat/thread.hpp"
#include "agent-host/src/session/thread_session.hpp"
#include "agent-host/src/turn/turn_state.hpp"
#include "tests/agent-host/chat/testing.hpp"
#include "tests/support/fake_turn_backend.hpp"

namespace veltrane::test {

// The keys of a JSON object, in order.
inline std::vector<std::string> keys_of(const base::Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Every period of a turn shrunk; the minute of `timeout_min` is 200 ms.
inline host::TurnTimings quick_turn_timings() {
  using namespace std::chrono_literals;
  host::TurnTimings t;
  t.card_heartbeat = 100ms;
  t.wake_throttle = 800ms;
  t.silence_tick = 10ms;
  t.cancel_bound = 100ms;
  t.drain_bound = 100ms;
  t.question_floor = 50ms;
  t.timeout_minute = 200ms;
  return t;
}

struct TurnSetup {
  std::string card_id = "card1";
  std::string agent_id = "agent1";
  std::string agent_name = "Ada";
  std::string device = "desk";
  std::string language = "en";
  host::TurnTimings timings = quick_turn_timings();
  const base::Clock* clock = &base::system_clock();
};

class TurnFixture {
 public:
  explicit TurnFixture(TurnSetup setup = {}) : setup_(std::move(setup)) {
    window_ = std::make_shared<host::ChatWriteWindow>(base::system_clock());
    thread_ = host::new_chat_thread("dev1", store_, host::card_record_hooks(setup_.card_id), window_);
    std::optional<std::pair<std::string, std::string>> card;
    if (!setup_.card_id.empty()) card.emplace(setup_.card_id, "board1");
    session_ = host::new_thread_session(nullptr, nullptr, card);
    if (!setup_.agent_id.empty()) {
      host::set_session_agent(*session_, setup_.agent_name, "claude", setup_.agent_id);
    }
    // The runtime outlives the turn: its end aborts the side tasks still in its group.
    std::shared_ptr<base::async::TaskGroup> group(std::shared_ptr<void>{}, &runtime_.group());
    host::TurnStateParts parts;
    parts.language = setup_.language;
    parts.device_name = setup_.device;
    parts.chat_thread = thread_;
    parts.session = session_;
    parts.backend = backend_;
    parts.tasks = group;
    parts.timings = setup_.timings;
    parts.clock = setup_.clock;
    turn_ = host::new_turn_state(std::move(parts));
  }

  host::TurnState& turn() { return *turn_; }
  const std::shared_ptr<host::TurnState>& turn_handle() { return turn_; }
  host::ThreadSession& session() { return *session_; }
  const std::shared_ptr<host::ChatThread>& thread() { return thread_; }
  FakeTurnBackend& backend() { return *backend_; }
  ChatRuntime& runtime() { return runtime_; }

  // Starts a turn whose message has the cid `cid`, as the driver does.
  void begin(std::string cid, std::int64_t now_ms = 1'700'000'000'000) {
    turn_->data.update([&](host::TurnData& data) { host::begin_turn(data, std::move(cid), now_ms); });
  }

  std::vector<base::Json> messages() {
    std::vector<base::Json> out;
    runtime_.edit(thread_, [&](host::ChatThreadState& state) { out = state.messages; });
    return out;
  }
  void add_messages(std::vector<base::Json> rows) {
    runtime_.edit(thread_, [&](host::ChatThreadState& state) {
      for (auto& row : rows) state.messages.push_back(std::move(row));
    });
  }

  template <class Fn>
  auto with_data(Fn fn) {
    return turn_->data.update(fn);
  }

 protected:
  TurnSetup setup_;
  ChatRuntime runtime_{2};
  std::shared_ptr<FakeChatStore> store_ = std::make_shared<FakeChatStore>();
  std::shared_ptr<host::ChatWriteWindow> window_;
  std::shared_ptr<host::ChatThread> thread_;
  std::shared_ptr<host::ThreadSession> session_;
  std::shared_ptr<FakeTurnBackend> backend_ = std::make_shared<FakeTurnBackend>();
  std::shared_ptr<host::TurnState> turn_;
};

}  // namespace veltrane::test
