// What the chat-thread tests share: a recording chat store that answers like the backend (ids for
// created records) and fails on demand, and a thread built on it.
#pragma once

#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "agent-host/src/chat/sync.hpp"
#include "agent-host/src/chat/thread.hpp"
#include "base/async/notifier.hpp"
#include "base/async/run.hpp"
#include "base/async/task_group.hpp"

namespace veltrane::test {

using base::Json;

struct StoreCall {
  std::string op;          // "sessions", "messages", "create", "update", "delete", "batch"
  std::string collection;
  std::string id;
  Json body;               // create/update body; for a batch the list of {method, id, body}
  std::chrono::steady_clock::time_point at;
};

class FakeChatStore : public host::ChatStore {
 public:
  // A failure for the next call of `op` (one per push).
  void fail_next(std::string op, host::PbError error) {
    std::lock_guard lock(mutex_);
    failures_.emplace_back(std::move(op), std::move(error));
  }
  // Every call of `op` fails while set.
  void fail_always(std::string op, std::optional<host::PbError> error) {
    std::lock_guard lock(mutex_);
    if (error) always_[op] = *error; else always_.erase(op);
  }
  void set_sessions(std::vector<Json> sessions) {
    std::lock_guard lock(mutex_);
    sessions_ = std::move(sessions);
  }
  void set_messages(std::vector<Json> messages) {
    std::lock_guard lock(mutex_);
    messages_ = std::move(messages);
  }
  // Drops the "id" of the answers to creates while set.
  void answer_without_ids(bool on) {
    std::lock_guard lock(mutex_);
    no_ids_ = on;
  }
  // The next batch, once noted, waits for release_batch() (given before or after it arrives).
  void hold_next_batch() {
    std::lock_guard lock(mutex_);
    hold_batch_ = true;
  }
  void release_batch() { batch_gate_.notify_one(); }
  std::vector<StoreCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<StoreCall> writes() const {
    std::vector<StoreCall> out;
    for (auto& call : calls()) {
      if (call.op != "sessions" && call.op != "messages") out.push_back(call);
    }
    return out;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  host::StoreResult<std::vector<Json>> list_chat_sessions(std::string filter) override {
    if (auto error = note("sessions", "", "", filter)) co_return std::unexpected(*error);
    std::lock_guard lock(mutex_);
    co_return sessions_;
  }
  host::StoreResult<std::vector<Json>> list_chat_messages(std::string session_id) override {
    if (auto error = note("messages", "", session_id, nullptr)) co_return std::unexpected(*error);
    std::lock_guard lock(mutex_);
    co_return messages_;
  }
  host::StoreResult<Json> create_chat_record(std::string collection, Json body) override {
    if (auto error = note("create", collection, "", body)) co_return std::unexpected(*error);
    co_return created(body);
  }
  host::StoreResult<Json> update_chat_record(std::string collection, std::string id, Json body) override {
    if (auto error = note("update", collection, id, body)) co_return std::unexpected(*error);
    Json answer = body;
    answer["id"] = id;
    co_return answer;
  }
  host::StoreResult<void> delete_chat_record(std::string collection, std::string id) override {
    if (auto error = note("delete", collection, id, nullptr)) co_return std::unexpected(*error);
    co_return std::expected<void, host::PbError>{};
  }
  host::StoreResult<std::vector<Json>> write_chat_batch(std::vector<host::BatchWrite> writes) override {
    Json list = Json::array();
    for (const auto& write : writes) {
      if (const auto* create = std::get_if<host::BatchCreate>(&write)) {
        list.push_back(Json{{"method", "POST"}, {"id", ""}, {"body", create->body}});
      } else {
        const auto& update = std::get<host::BatchUpdate>(write);
        list.push_back(Json{{"method", "PATCH"}, {"id", update.id}, {"body", update.body}});
      }
    }
    if (auto error = note("batch", "ai_chat_messages", "", list)) co_return std::unexpected(*error);
    bool held = false;
    {
      std::lock_guard lock(mutex_);
      held = std::exchange(hold_batch_, false);
    }
    if (held) co_await batch_gate_.async_wait();
    std::vector<Json> answers;
    for (const auto& entry : list) {
      if (entry["method"] == "POST") {
        answers.push_back(created(entry["body"]));
      } else {
        Json answer = entry["body"];
        answer["id"] = entry["id"];
        answers.push_back(answer);
      }
    }
    co_return answers;
  }

 private:
  std::optional<host::PbError> note(std::string op, std::string collection, std::string id, Json body) {
    std::lock_guard lock(mutex_);
    calls_.push_back({op, std::move(collection), std::move(id), std::move(body), std::chrono::steady_clock::now()});
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
      if (it->first == op) {
        auto error = it->second;
        failures_.erase(it);
        return error;
      }
    }
    if (auto found = always_.find(op); found != always_.end()) return found->second;
    return std::nullopt;
  }
  Json created(Json body) {
    std::lock_guard lock(mutex_);
    if (!no_ids_) body["id"] = fmt::format("rec{}", ++next_id_);
    return body;
  }

  mutable std::mutex mutex_;
  std::vector<StoreCall> calls_;
  std::deque<std::pair<std::string, host::PbError>> failures_;
  std::map<std::string, host::PbError> always_;
  bool hold_batch_ = false;
  base::async::Notifier batch_gate_;
  std::vector<Json> sessions_;
  std::vector<Json> messages_;
  bool no_ids_ = false;
  int next_id_ = 0;
};

// An io_context run on threads of its own, with the task group that sync tasks start in. Its end
// shuts the group down (every task aborted and joined) before the threads stop.
class ChatRuntime {
 public:
  explicit ChatRuntime(int threads = 1) {
    for (int i = 0; i < threads; ++i) runners_.emplace_back([this] { io_.run(); });
  }
  ~ChatRuntime() {
    call([&]() -> boost::asio::awaitable<void> { co_await group_.shutdown(); });
    work_.reset();
    io_.stop();
  }
  ChatRuntime(const ChatRuntime&) = delete;
  ChatRuntime& operator=(const ChatRuntime&) = delete;

  base::async::TaskGroup& group() { return group_; }

  // Runs a coroutine made by `fn` on the runtime and waits for it.
  template <class Fn>
  void call(Fn fn) {
    std::promise<void> done;
    boost::asio::co_spawn(io_, fn(), [&](std::exception_ptr e) {
      if (e) done.set_exception(e); else done.set_value();
    });
    done.get_future().get();
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::promise<T> done;
    boost::asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T value) {
      if (e) done.set_exception(e); else done.set_value(std::move(value));
    });
    return done.get_future().get();
  }
  // Changes the thread under its lock (no wake-up).
  void edit(const std::shared_ptr<host::ChatThread>& thread, const std::function<void(host::ChatThreadState&)>& fn) {
    call([&]() -> boost::asio::awaitable<void> {
      auto state = co_await host::lock_chat_thread(*thread);
      fn(*state);
    });
  }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  base::async::TaskGroup group_{io_.get_executor()};
  std::vector<std::jthread> runners_;
};

// The sync task's periods shrunk for tests: 50 ms debounce, 300 ms window pause, a retry table of
// 20 ms to 600 ms.
inline host::ChatSyncTimings quick_sync_timings() {
  using namespace std::chrono_literals;
  host::ChatSyncTimings t;
  t.debounce = 50ms;
  t.held_back_pause = 300ms;
  t.again_pause = 50ms;
  t.retry_pauses = {20ms, 40ms, 80ms, 160ms, 320ms, 600ms};
  return t;
}

inline host::PbError server_error() { return host::PbError{500, "Something went wrong.", nullptr}; }

inline host::PbError not_unique_error() {
  return host::PbError{400, "Failed to create record.",
                       Json{{"seq", {{"code", "validation_not_unique"}, {"message", "Value must be unique."}}}}};
}

}  // namespace veltrane::test
