/*
 * Tests Locked, which runs every access under a lock. get returns a copy, read and update pass the
 * value to a callback and return what it returns, and set replaces the value. An exception thrown
 * inside an update ends the process.
 */
#include "base/locked.hpp"

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace veltrane::base {
namespace {

TEST(Locked, CopiesAndUpdates) {
  Locked<std::map<int, std::string>> table;
  table.update([](auto& t) { t[1] = "one"; });
  auto copy = table.get();
  table.update([](auto& t) { t[2] = "two"; });
  EXPECT_EQ(copy.size(), 1u) << "a copy does not follow later changes";
  EXPECT_EQ(table.read([](const auto& t) { return t.size(); }), 2u);
  const bool erased = table.update([](auto& t) { return t.erase(1) == 1; });
  EXPECT_TRUE(erased);
  table.set({{3, "three"}});
  EXPECT_EQ(table.get(), (std::map<int, std::string>{{3, "three"}}));
}

// Four threads each add 1000 times, so 4000 is reached only if no two updates overlap.
TEST(Locked, UpdatesFromManyThreadsAreNotLost) {
  Locked<int> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) counter.update([](int& n) { ++n; });
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter.get(), 4000);
}

TEST(LockedDeathTest, ExceptionWhileLockedEndsTheProcess) {
  // The threadsafe style runs the death test in a fresh run of the binary rather than a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Locked<int> value(1);
  EXPECT_DEATH(value.update([](int&) -> void { throw std::runtime_error("half done"); }), "");
}

}  // namespace
}  // namespace veltrane::base
