// Waiting on a condition that another thread or process makes true: polls it, and looks once more
// after the limit, so a test fails only when the condition is still false then. The limit is
// generous: a passing test returns as soon as the condition holds, and a loaded machine can stall
// a thread for seconds.
#pragma once

#include <chrono>
#include <thread>

namespace veltrane::test {

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace veltrane::test
