// Waiting in tests for something that another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace veltrane::test {

// Polls `condition` every 10 ms until it holds, for at most `limit`, and looks once more at the
// end. A loaded machine can stall a thread for seconds, so the default limit is generous: a
// passing test returns as soon as the condition holds.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace veltrane::test
