// The keeper of a child's process tree: the stand-in for a Windows job object that kills its
// processes when its last handle closes. A child started with base::SpawnOptions::keep_tree runs
// under a small process of this program (the keeper) that makes itself the reaper of everything
// the child starts, so that the whole tree stays its descendants, also what moved to a session of
// its own. It watches a socket whose other end only this program holds: when that end closes
// (the handle killed or dropped, or this program ended, however: kill -9 and crashes included)
// it kills every process of the tree, and it does the same once the child itself has ended. It
// forwards the stop signals it gets to the child's group and ends as the child ended (its code,
// or its signal), so that its parent sees it as it would see the child. A child that ends after a
// stop signal was passed on leaves the rest of its tree the start's grace (SpawnOptions::
// stop_grace): a wrapper that ends at once does not cut short the program it started. So does a
// stop that reaches the whole tree at once (a service manager's): a stop signal the keeper reads
// with or after the child's end, or the child's end by a stop signal. It is started ahead of
// need and waits for the child to start (base/process.hpp, detail::TreeKeeperRequest): at the
// socket's end before that it just ends.
#pragma once

namespace veltrane::platform {

// The early branch of a program's main, before anything else is set up: when this process was
// started as a keeper (base/process.hpp, detail::kTreeKeeperName), it keeps its child's tree and
// never returns. Otherwise it offers this program as the keeper of the children it starts with
// keep_tree (base::set_tree_keeper("/proc/self/exe")) and returns.
void enter_tree_keeper_or_offer_it(int argc, char** argv);

}  // namespace veltrane::platform
