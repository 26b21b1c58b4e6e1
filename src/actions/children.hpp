// The running Python actions' processes, and ending their process trees.
//
// Only the children of Python action runs are registered: the short manifest runs, launched apps
// and the agents' processes are not. A job whose workspace ends it kills its own child's tree;
// Ctrl-C and the service's stop kill every registered tree with kill_all_children.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace veltrane::helper {

// A locked list of process ids. The lock is held only to add, remove or copy, never while a
// process is killed. Thread-safe.
class ChildRegistry {
 public:
  // Appends `pid` (duplicates are kept and removed together).
  void register_child(std::uint32_t pid);
  // Removes every occurrence of `pid`, keeping the order of the others; an id that is not
  // registered changes nothing.
  void unregister_child(std::uint32_t pid);
  // A copy of the ids, in order.
  std::vector<std::uint32_t> copy() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> ids_;
};

// The process-wide registry of running Python actions.
ChildRegistry& child_registry();
void register_child(std::uint32_t pid);
void unregister_child(std::uint32_t pid);

// Ends `pid` and everything it started (its process group here; `taskkill /T /F` on Windows).
// Answers nothing: a process already gone, or one we may not end, is ignored.
void kill_process_tree(std::uint32_t pid);

struct ChildTimings {
  // Between the two passes of kill_all_children.
  std::chrono::milliseconds second_kill_delay{std::chrono::seconds(3)};
};

// Kills the tree of every registered id, waits `second_kill_delay` and kills the trees of the ids
// registered then once more; returns at once when nothing was registered. The second pass takes
// a fresh copy of the registry: an action that ended meanwhile was unregistered by its run, and
// its id may already name an unrelated process. The registry is not emptied; the runs remove
// their own ids. `kill` replaces kill_process_tree in tests.
void kill_all_children(ChildRegistry& registry = child_registry(), const ChildTimings& timings = {},
                       const std::function<void(std::uint32_t)>& kill = kill_process_tree);

}  // namespace veltrane::helper
