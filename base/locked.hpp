// Locked<T>: shared state behind a plain mutex, held only to copy or to update.
//
//   Locked<Table> table;
//   auto snapshot = table.get();                       // a copy, taken under the lock
//   table.update([&](Table& t) { t.erase(id); });      // a change, made under the lock
//
// Nothing waits while holding the lock: no I/O, no co_await (the callbacks are plain functions,
// so a coroutine cannot suspend inside them). An exception escaping a callback while the lock is
// held ends the process (std::terminate): the state may be half-changed, and this is the
// program's form of a poisoned lock.
#pragma once

#include <mutex>
#include <type_traits>
#include <utility>

namespace veltrane::base {

// Thread-safe. Not reentrant: a callback must not use the same Locked again.
template <typename T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // A copy of the value.
  T get() const {
    return read([](const T& value) { return value; });
  }

  // Replaces the value; the old one is destroyed after the lock is released.
  void set(T value) {
    update([&](T& current) { std::swap(current, value); });
  }

  // Calls `fn(const T&)` under the lock and returns what it returns (which must not refer into the
  // value).
  template <typename Fn>
  auto read(Fn&& fn) const -> std::invoke_result_t<Fn&, const T&> {
    std::lock_guard lock(mutex_);
    return call(fn, std::as_const(value_));
  }

  // Calls `fn(T&)` under the lock and returns what it returns.
  template <typename Fn>
  auto update(Fn&& fn) -> std::invoke_result_t<Fn&, T&> {
    std::lock_guard lock(mutex_);
    return call(fn, value_);
  }

 private:
  // noexcept: an exception escaping with the lock held terminates the process.
  template <typename Fn, typename V>
  static decltype(auto) call(Fn& fn, V& value) noexcept {
    return fn(value);
  }

  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace veltrane::base
