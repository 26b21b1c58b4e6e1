#include "src/actions/children.hpp"

#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "tests/support/child_processes.hpp"

namespace veltrane::helper {
namespace {

using namespace std::chrono_literals;
using Ids = std::vector<std::uint32_t>;

TEST(ChildRegistry, AddsAndRemovesIds) {
  ChildRegistry registry;
  for (std::uint32_t pid : {10u, 20u, 10u, 30u}) registry.register_child(pid);
  registry.unregister_child(99);
  EXPECT_EQ(registry.copy(), (Ids{10, 20, 10, 30}));
  registry.unregister_child(10);
  EXPECT_EQ(registry.copy(), (Ids{20, 30}));
}

TEST(KillAllChildren, ReturnsAtOnceWithNothingRegistered) {
  ChildRegistry registry;
  Ids killed;
  const auto start = std::chrono::steady_clock::now();
  kill_all_children(registry, {.second_kill_delay = 60s}, [&](std::uint32_t pid) { killed.push_back(pid); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the minute of a second pass
  EXPECT_TRUE(killed.empty());
}

TEST(KillAllChildren, KillsTwiceAndTheSecondPassTakesAFreshCopy) {
  ChildRegistry registry;
  for (std::uint32_t pid : {11u, 22u}) registry.register_child(pid);
  std::mutex mutex;
  Ids killed;
  kill_all_children(registry, {.second_kill_delay = 50ms}, [&](std::uint32_t pid) {
    std::lock_guard lock(mutex);
    killed.push_back(pid);
    // The run of 11 reaps its child right after the first kill and unregisters it.
    if (pid == 11) registry.unregister_child(11);
  });
  EXPECT_EQ(killed, (Ids{11, 22, 22}));
  EXPECT_EQ(registry.copy(), (Ids{22}));  // not emptied
}

TEST(KillAllChildren, EndsTheWholeTreeOfEveryRegisteredAction) {
  // Each "action" starts a grandchild that would outlive a kill of the action alone.
  std::vector<base::Process> actions;
  std::vector<int> grandchildren;
  for (int i = 0; i < 2; ++i) {
    base::SpawnOptions options;
    options.program = "/bin/sh";
    // The grandchild outlives every wait below unless it is killed.
    options.args = {"-c", "sleep 300 & echo $!; wait"};
    options.stdin_mode = options.stderr_mode = base::StdioMode::null;
    auto child = base::Process::spawn(options);
    ASSERT_TRUE(child.has_value());
    base::PipeReader out(child->take_stdout());
    auto grandchild = out.read_line();
    ASSERT_TRUE(grandchild.has_value());
    grandchildren.push_back(std::stoi(*grandchild));
    actions.push_back(std::move(*child));
  }
  ChildRegistry registry;
  for (const base::Process& action : actions) registry.register_child(action.pid());
  const auto start = std::chrono::steady_clock::now();
  kill_all_children(registry, {.second_kill_delay = 20ms});
  for (base::Process& action : actions) {
    auto ended = action.wait_for(test::settle_limit);
    ASSERT_TRUE(ended.has_value());
    ASSERT_TRUE(ended->has_value());
    EXPECT_EQ((*ended)->signal, 9);
    EXPECT_FALSE(test::is_child(action.pid()));  // reaped by the wait
    registry.unregister_child(static_cast<std::uint32_t>(action.pid()));
  }
  // The grandchildren belong to init now; ended is all this test can see of them.
  for (int pid : grandchildren) EXPECT_TRUE(test::wait_for_end(pid)) << pid;
  // Far sooner than the grandchildren's own end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(registry.copy().empty());
}

}  // namespace
}  // namespace veltrane::helper
