/*
 * Keeps the process-wide list of running Python action processes and ends their trees. Runs add
 * and remove their own ids under the registry's lock. kill_all_children works only on copies, so
 * no kill holds the lock, and a run can unregister while the kill passes are underway.
 */
#include "src/actions/children.hpp"

#include <algorithm>
#include <thread>

#include "platform/process_tree.hpp"

namespace veltrane::helper {

void ChildRegistry::register_child(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  ids_.push_back(pid);
}

void ChildRegistry::unregister_child(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  // std::erase removes every equal id at once, so an id registered twice needs only one call.
  std::erase(ids_, pid);
}

std::vector<std::uint32_t> ChildRegistry::copy() const {
  std::lock_guard lock(mutex_);
  return ids_;
}

ChildRegistry& child_registry() {
  static ChildRegistry registry;
  return registry;
}

void register_child(std::uint32_t pid) { child_registry().register_child(pid); }

void unregister_child(std::uint32_t pid) { child_registry().unregister_child(pid); }

void kill_process_tree(std::uint32_t pid) { platform::kill_process_tree(pid); }

void kill_all_children(ChildRegistry& registry, const ChildTimings& timings,
                       const std::function<void(std::uint32_t)>& kill) {
  const std::vector<std::uint32_t> first = registry.copy();
  if (first.empty()) return;
  for (std::uint32_t pid : first) kill(pid);
  // The pause gives the first pass's kills time to take effect before the second pass hits
  // whatever ids are still registered.
  std::this_thread::sleep_for(timings.second_kill_delay);
  for (std::uint32_t pid : registry.copy()) kill(pid);
}

}  // namespace veltrane::helper
