#include "base/async/wait_core.hpp"

#include <algorithm>

namespace veltrane::base::async::detail {
namespace {

// Lives as long as its execution context; hands out the shared registry state that primitives and
// task handles keep, so they can tell afterwards that the context is gone.
class WaitRegistry final : public asio::execution_context::service {
 public:
  using key_type = WaitRegistry;
  static asio::execution_context::id id;

  explicit WaitRegistry(asio::execution_context& ctx)
      : service(ctx), state_(std::make_shared<RegistryState>()) {}

  const std::shared_ptr<RegistryState>& state() const { return state_; }

 private:
  void shutdown() override {
    const asio::execution_context* ctx = &context();
    std::vector<std::shared_ptr<CoreBase>> cores;
    {
      std::lock_guard lock(state_->mutex);
      state_->shut_down = true;
      for (auto& weak : state_->cores) {
        if (auto core = weak.lock()) cores.push_back(std::move(core));
      }
      state_->cores.clear();
    }
    // Outside the registry's lock: destroying a handler frees a coroutine frame, whose guards
    // release other primitives, which may register with this context again.
    for (auto& core : cores) core->shutdown(ctx);
  }

  std::shared_ptr<RegistryState> state_;
};

asio::execution_context::id WaitRegistry::id;

}  // namespace

std::shared_ptr<RegistryState> registry_of(asio::execution_context& ctx) {
  return asio::use_service<WaitRegistry>(ctx).state();
}

bool registry_alive(const std::shared_ptr<RegistryState>& registry) {
  std::lock_guard lock(registry->mutex);
  return !registry->shut_down;
}

void WaitList::push_back(WaitNode* node) {
  node->prev = tail_;
  node->next = nullptr;
  if (tail_) {
    tail_->next = node;
  } else {
    head_ = node;
  }
  tail_ = node;
  node->linked = true;
}

void WaitList::remove(WaitNode* node) {
  if (!node->linked) return;
  if (node->prev) {
    node->prev->next = node->next;
  } else {
    head_ = node->next;
  }
  if (node->next) {
    node->next->prev = node->prev;
  } else {
    tail_ = node->prev;
  }
  node->prev = node->next = nullptr;
  node->linked = false;
}

WaitNode* WaitList::pop_front() {
  WaitNode* node = head_;
  if (node) remove(node);
  return node;
}

void CoreBase::attach(asio::execution_context& ctx) {
  auto known = std::find_if(attachments_.begin(), attachments_.end(),
                            [&](const Attachment& a) { return a.context == &ctx; });
  // A registry found shut down belonged to an earlier context at the same address.
  if (known != attachments_.end() && registry_alive(known->registry)) return;
  auto registry = registry_of(ctx);
  if (known != attachments_.end()) {
    known->registry = registry;
  } else {
    std::erase_if(attachments_, [](const Attachment& a) { return !registry_alive(a.registry); });
    attachments_.push_back({&ctx, registry});
  }
  std::lock_guard lock(registry->mutex);
  if (registry->shut_down) return;
  auto& cores = registry->cores;
  // Drop entries of primitives that are gone, so the list stays as long as the live ones.
  if (cores.size() >= 64 && cores.size() == cores.capacity()) {
    std::erase_if(cores, [](const std::weak_ptr<CoreBase>& weak) { return weak.expired(); });
  }
  cores.push_back(weak_from_this());
}

void CoreBase::shutdown(const asio::execution_context* ctx) noexcept {
  std::vector<WaitNode*> nodes;
  {
    std::lock_guard lock(mutex_);
    for (WaitNode* node = waiters_.front(); node;) {
      WaitNode* next = node->next;
      if (node->context == ctx) {
        waiters_.remove(node);
        node->stage = WaitNode::Stage::done;
        nodes.push_back(node);
      }
      node = next;
    }
  }
  for (WaitNode* node : nodes) node->dispose();
}

void CoreBase::abort_waiters() {
  std::lock_guard lock(mutex_);
  while (WaitNode* node = waiters_.pop_front()) {
    node->stage = WaitNode::Stage::aborted;
    node->schedule();
  }
}

}  // namespace veltrane::base::async::detail
