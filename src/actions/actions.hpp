// The action runner: the one entry through which a claimed job's action runs on this computer.
//
// The job runner calls `run_action` on the job's own thread. It settles the job's folder on the
// storage roots, runs the built-in actions (open, launch, folders.list, folders.pick, relay.fetch),
// and prepares every other action as one of the workspace's Python
// actions: path inputs resolved, the job's roots replaced by this computer's, the claim's run token
// as VELTRANE_API_TOKEN. It keeps no state between jobs; concurrent calls share nothing mutable.
#pragma once

#include "platform/file_opener.hpp"
#include "platform/known_folders.hpp"
#include "src/actions/open_launch.hpp"
#include "src/actions/python_action.hpp"
#include "src/jobs/job.hpp"

namespace veltrane::helper {

// The platform pieces and periods that actions use; tests replace them.
struct ActionServices {
  platform::FileOpener* opener = &platform::system_file_opener();
  const platform::KnownFolders* known_folders = &platform::system_known_folders();
  PythonRunTimings python;
  LaunchTimings launch;
};

// Runs the job's action and answers its outputs or a one-line failure. Blocks until the action
// has answered (a Python action: until its process has ended or was stopped). The runner's own
// failures: "The folder {} does not open on this computer: {why}" (a folder that is a root
// reference, or any folder of a shared helper, that does not resolve), "A shared helper never
// opens windows" (open, launch, folders.pick and interactive Python actions of a shared helper),
// "This helper does not know the action {quoted}", "{input key}: {why}" (a path input that does
// not resolve), and the relay's sentence for a `relay.fetch` job it refused or could not make.
// The job runner hands agents.* and code.open jobs to the agents side; they never come here.
JobOutcome run_action(const JobRecord& job, const JobContext& context,
                      const ActionServices& services = {});

}  // namespace veltrane::helper
