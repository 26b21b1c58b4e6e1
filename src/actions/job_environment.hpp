// The environment of a program started for a job: the base environment, the computer's
// configured variables, an app's own variables, and the job's variables through which an action
// or a launched app learns which workspace, job, task, board and folder it serves.
//
// The map is handed whole to the child, whose environment is cleared first. Pure functions over
// their arguments and the base environment; any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/storage_roots.hpp"
#include "platform/known_folders.hpp"
#include "src/actions/environment.hpp"
#include "src/jobs/job.hpp"

namespace veltrane::helper {

// Defined with the storage roots, which the agent host shares.
using common::expand_home;

// Sets `name` to `value` when it is a non-empty text, with every NUL removed; any other value
// (null, a number, an object, "") leaves the map as it was, so an earlier setting stays.
void set_job_variable(EnvironmentMap& environment, std::string_view name,
                      const nlohmann::ordered_json& value);

// The base environment, then the context's `env`, then `extra` (each replacing earlier entries of
// a name), then VELTRANE_URL, VELTRANE_HELPER_ID, VELTRANE_JOB_ID, VELTRANE_REQUESTED_BY, the
// task's VELTRANE_TASK_ID/KEY/TITLE and VELTRANE_BOARD_ID/NAME, the board's own id and name
// (which win when they are filled), and VELTRANE_FOLDER from the job's `folder` (trimmed, "~"
// expanded). Never fails.
EnvironmentMap build_job_environment(
    const JobRecord& job, const JobContext& context, const EnvironmentMap& extra,
    const platform::KnownFolders& folders = platform::system_known_folders());

}  // namespace veltrane::helper
