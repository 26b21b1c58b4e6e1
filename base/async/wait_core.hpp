// The machinery behind every waiting primitive in base/async (mutex, read/write lock, gate,
// notifiers, channel, one-shot): a FIFO of parked completion handlers.
//
// A wait is an Asio asynchronous operation, so it works with any completion token
// (`use_awaitable`, `deferred`, `as_tuple`, callbacks) and with per-operation cancellation,
// which is what `awaitable_operators` (`a || timer`) and task abortion use. Its life:
//
//   queued   parked in the primitive's list; a cancellation unlinks it and completes it with
//            `operation_aborted` without disturbing anybody else;
//   granted  the primitive handed it its value (a lock, a permit, an item) and posted its
//            completion to the handler's executor; a cancellation arriving before the handler
//            runs gives the value back to the primitive (so an abandoned waiter never swallows a
//            lock, a wake-up or an item) and completes with `operation_aborted` instead;
//   done     the handler has been called, or destroyed.
//
// Completion handlers are never called inside the initiating function nor under a primitive's
// lock: they are always posted to the handler's associated executor (deferred, as a continuation
// of the current handler, where the grant comes from a thread about to return to its loop). Every pending wait keeps
// outstanding work on that executor, like Asio's own operations. A primitive has no executor of
// its own to fall back on, so a handler must name one (a coroutine's does; bind a callback with
// `bind_executor`): one that does not is refused at compile time. Asio's fallback, the system
// executor, would run it on a thread of its own, racing the waiter and its cancellation.
//
// Shutdown: a primitive registers with the execution context of each of its waiters. When such a
// context shuts down (io_context destroyed) the handlers queued from it are destroyed without
// being called, which frees the coroutine frames waiting in them; handlers already posted are
// destroyed by the context itself, and what they were given goes back to the primitive. So
// pending waiters never leak nor run after their context is gone.
//
// Thread-safety: primitives built on this are safe to use from any thread. As Asio requires,
// cancellation of one wait must be emitted in step with the wait's own executor. With an
// io_context run by several threads this means: a coroutine that races waits (`a || b`) must run
// on a strand (spawn_task starts every task on one). On a bare multi-threaded executor the two
// halves of `||` run in parallel, and Asio may emit the cancellation while the wait completes on
// another thread, which is a data race inside Asio and can drop the wait's result.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>

namespace veltrane::base::async {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace detail {

class CoreBase;

// One execution context's list of the primitives that have had waiters from it.
struct RegistryState {
  std::mutex mutex;
  bool shut_down = false;
  std::vector<std::weak_ptr<CoreBase>> cores;
};

// The registry of `ctx` (created on first use). Stays valid after the context is gone.
std::shared_ptr<RegistryState> registry_of(asio::execution_context& ctx);

// True until `ctx`'s registry has seen the context shut down.
bool registry_alive(const std::shared_ptr<RegistryState>& registry);

// One parked wait. Fields are guarded by the owning primitive's mutex.
class WaitNode {
 public:
  enum class Stage : std::uint8_t { queued, granted, aborted, done };

  virtual ~WaitNode() = default;
  // Posts the completion to the handler's executor. Called under the primitive's lock.
  virtual void schedule() = 0;
  // Destroys the handler without calling it. Called without the lock, after unlinking.
  virtual void dispose() noexcept = 0;

  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  bool linked = false;
  Stage stage = Stage::queued;
  std::uint64_t tag = 0;  // what the primitive needs to know of a waiter (reader or writer, epoch)
  // The grant comes from a thread that goes back to its loop next (the waiter's own, as it starts
  // waiting, or a sender that asks for it): the completion is queued behind that thread's current
  // handler instead of waking another thread for it.
  bool continuation = false;
  const asio::execution_context* context = nullptr;  // of the handler's executor
};

// Intrusive FIFO of nodes; the primitive's mutex guards it.
class WaitList {
 public:
  bool empty() const { return head_ == nullptr; }
  WaitNode* front() const { return head_; }
  void push_back(WaitNode* node);
  void remove(WaitNode* node);
  WaitNode* pop_front();

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

// The untyped half of a primitive's shared state.
class CoreBase : public std::enable_shared_from_this<CoreBase> {
 public:
  virtual ~CoreBase() = default;

  // `ctx` is shutting down: destroy the handlers queued from it without calling them.
  void shutdown(const asio::execution_context* ctx) noexcept;
  // The primitive's owner is going away: complete every queued wait with operation_aborted.
  void abort_waiters();

  std::mutex mutex_;

 protected:
  // Registers with `ctx` unless already registered there. Under mutex_.
  void attach(asio::execution_context& ctx);

  WaitList waiters_;

 private:
  struct Attachment {
    const asio::execution_context* context;
    std::shared_ptr<RegistryState> registry;
  };
  std::vector<Attachment> attachments_;  // nearly always one
};

template <typename Value>
using Stored = std::conditional_t<std::is_void_v<Value>, std::monostate, Value>;

template <typename Value>
struct SignatureOf {
  using type = void(error_code, Value);
};
template <>
struct SignatureOf<void> {
  using type = void(error_code);
};

template <typename Value>
class ValueNode : public WaitNode {
 public:
  std::optional<Stored<Value>> value;
};

// The typed half: what a primitive implements, and the wait operation it gets in return.
template <typename Value>
class Core : public CoreBase {
 public:
  using Node = ValueNode<Value>;
  using Signature = typename SignatureOf<Value>::type;

  // Cancellation of one wait (from its slot). Under no lock.
  void cancel(Node& node) {
    std::lock_guard lock(mutex_);
    switch (node.stage) {
      case WaitNode::Stage::queued:
        waiters_.remove(&node);
        node.stage = WaitNode::Stage::aborted;
        on_removed();
        node.schedule();
        break;
      case WaitNode::Stage::granted:
        // Given but not yet delivered: hand it back so that nobody loses it.
        node.stage = WaitNode::Stage::aborted;
        give_back(std::move(*node.value));
        node.value.reset();
        break;
      default:
        break;
    }
  }

  // Starts a wait. `start(node)` runs under the lock and either calls `grant` or leaves the node
  // to be queued at the back.
  template <typename Token, typename Start>
  auto async_wait(Token&& token, Start start);

 protected:
  // Gives `node` its value and posts its completion. Under mutex_.
  void grant(Node& node, Stored<Value> value) {
    if (node.linked) waiters_.remove(&node);
    node.value.emplace(std::move(value));
    node.stage = WaitNode::Stage::granted;
    node.schedule();
  }
  Node* front_waiter() const { return static_cast<Node*>(waiters_.front()); }

  // A granted waiter was cancelled or destroyed before its handler ran: take the value back.
  // Under mutex_.
  virtual void give_back(Stored<Value> value) = 0;
  // A queued waiter left without being granted. Under mutex_.
  virtual void on_removed() {}

  template <typename V, typename H>
  friend class WaitOp;
};

// Stands in for "no executor" when asking a handler for its own.
struct NoExecutor {};

template <typename Handler>
inline constexpr bool kNamesItsExecutor =
    !std::is_same_v<asio::associated_executor_t<Handler, NoExecutor>, NoExecutor>;

template <typename Value, typename Handler>
class WaitOp final : public ValueNode<Value> {
  static_assert(kNamesItsExecutor<Handler>,
                "a wait's completion handler must name the executor it runs on: co_await the "
                "wait, or wrap the callback in asio::bind_executor");
  using Executor = asio::associated_executor_t<Handler>;
  using Stage = WaitNode::Stage;

 public:
  WaitOp(Handler handler, std::shared_ptr<Core<Value>> core)
      : handler_(std::move(handler)),
        work_(asio::make_work_guard(asio::get_associated_executor(handler_))),
        core_(std::move(core)) {}

  asio::execution_context& executor_context() {
    return asio::query(work_.get_executor(), asio::execution::context);
  }

  // Connects per-operation cancellation. Under the primitive's lock, before anyone can grant.
  void install_slot() {
    slot_ = asio::get_associated_cancellation_slot(handler_);
    if (slot_.is_connected()) slot_.template emplace<CancelHandler>(core_.get(), this);
  }

  void schedule() override {
    if (this->continuation) {
      asio::defer(work_.get_executor(), Delivery{this});
    } else {
      asio::post(work_.get_executor(), Delivery{this});
    }
  }

  void dispose() noexcept override {
    clear_slot();
    delete this;
  }

 private:
  struct CancelHandler {
    Core<Value>* core;
    WaitOp* op;
    void operator()(asio::cancellation_type type) {
      using asio::cancellation_type;
      if ((type & (cancellation_type::terminal | cancellation_type::partial |
                   cancellation_type::total)) != cancellation_type::none) {
        core->cancel(*op);
      }
    }
  };

  // The posted completion. Destroyed unrun (its executor shut down): the waiter's value goes back.
  struct Delivery {
    WaitOp* op;
    explicit Delivery(WaitOp* o) : op(o) {}
    Delivery(Delivery&& other) noexcept : op(std::exchange(other.op, nullptr)) {}
    Delivery& operator=(Delivery&&) = delete;
    ~Delivery() {
      if (op) op->drop();
    }
    void operator()() { std::exchange(op, nullptr)->deliver(); }
  };

  void deliver() {
    error_code ec;
    Stored<Value> value{};
    {
      std::lock_guard lock(core_->mutex_);
      if (this->stage == Stage::granted) {
        value = std::move(*this->value);
      } else {
        ec = asio::error::operation_aborted;
      }
      this->value.reset();
      this->stage = Stage::done;
    }
    clear_slot();
    Handler handler = std::move(handler_);
    auto work = std::move(work_);
    auto core = std::move(core_);
    delete this;
    if constexpr (std::is_void_v<Value>) {
      std::move(handler)(ec);
    } else {
      std::move(handler)(ec, std::move(value));
    }
  }

  void drop() noexcept {
    {
      std::lock_guard lock(core_->mutex_);
      if (this->stage == Stage::granted) core_->give_back(std::move(*this->value));
      this->value.reset();
      this->stage = Stage::done;
    }
    clear_slot();
    delete this;
  }

  void clear_slot() {
    if (slot_.is_connected()) slot_.clear();
  }

  Handler handler_;
  asio::executor_work_guard<Executor> work_;
  std::shared_ptr<Core<Value>> core_;
  asio::cancellation_slot slot_;
};

template <typename Value>
template <typename Token, typename Start>
auto Core<Value>::async_wait(Token&& token, Start start) {
  auto self = std::static_pointer_cast<Core<Value>>(shared_from_this());
  return asio::async_initiate<Token, Signature>(
      [](auto handler, std::shared_ptr<Core<Value>> core, Start start) {
        using Op = WaitOp<Value, std::decay_t<decltype(handler)>>;
        auto* op = new Op(std::move(handler), core);
        std::lock_guard lock(core->mutex_);
        core->attach(op->executor_context());
        op->context = &op->executor_context();
        op->install_slot();
        op->continuation = true;  // granted now: this thread is about to suspend the waiter
        start(static_cast<Node&>(*op));
        op->continuation = false;
        if (op->stage == WaitNode::Stage::queued) core->waiters_.push_back(op);
      },
      token, std::move(self), std::move(start));
}

}  // namespace detail
}  // namespace veltrane::base::async
