// What happens to one job after the run loop has claimed it: on a thread of its own the job is
// logged and entered in the workspace's status, its action runs while a heartbeat tells the
// workspace the job is alive, and its outcome is recorded and reported to the workspace.
//
// The actions themselves are run by executors (the actions side, the agents side) that the job
// runner is given, so it can be run against fakes.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "src/actions/scripts.hpp"
#include "src/home/config.hpp"
#include "src/home/status.hpp"
#include "src/home/workspace_config.hpp"
#include "src/jobs/job.hpp"
#include "src/workspace/api.hpp"

namespace veltrane::helper {

// The process-wide count of running jobs of every workspace; an update is applied only while it is 0.
std::atomic<std::uint32_t>& running_jobs();

struct JobTimings {
  // Between the end of one heartbeat and the next; the first comes this long after the start.
  std::chrono::milliseconds heartbeat{std::chrono::seconds(20)};
  // A finish that could not reach the workspace is tried again after this times the try's number.
  std::chrono::milliseconds finish_retry{std::chrono::seconds(5)};
};

// Who runs an action. Each answers the job's outcome and may block until the action has ended.
struct JobExecutors {
  // The workspace's Python actions and the helper's own actions.
  std::function<JobOutcome(const JobRecord& job, const JobContext& context)> run_action;
  // "agents." actions: link or unlink a coding tool.
  std::function<JobOutcome(const std::filesystem::path& home, const WorkspaceConfig& config, const JobRecord& job,
                           const ProgressReporter& reporter)>
      run_agents_action;
  // "code.open": open a task's repository in a coding tool.
  std::function<JobOutcome(const std::filesystem::path& home, const WorkspaceConfig& config, const JobRecord& job)>
      open_in_coding_tool;
};

// The executors of this build: run_action for the actions side, the agents jobs and code.open for
// the agents side.
JobExecutors builtin_job_executors();

// Everything a job thread is handed by its run loop.
struct JobInputs {
  ApiClient client;
  JobRecord job;
  WorkspaceConfig config;
  std::filesystem::path home;
  std::string helper_id;  // as the workspace answered it
  // Taken from the computer's offer under its lock when the job was claimed.
  std::shared_ptr<const std::vector<App>> offered_apps;
  std::shared_ptr<const PythonActions> actions;
  std::shared_ptr<const ComputerConfig> computer;
  ActionsSetup setup;
  bool shared = false;
  std::shared_ptr<StatusBoard> board;
};

// The reporter that posts a job's progress; an answer 409 (the job ended in the workspace) sets
// `ended` and answers false, every other failure answers true.
ProgressReporter api_progress_reporter(ApiClient client, std::string job_id, std::shared_ptr<std::atomic<bool>> ended);

// The heartbeat of a running job: every `timings.heartbeat` until `end` is requested, an empty
// progress post. True when the action finished; false when the workspace answered 409 (the job
// ended there), which also sets `ended`.
bool job_heartbeat(std::stop_token end, const ApiClient& client, const std::string& job_id, std::atomic<bool>& ended,
                   const JobTimings& timings);

// Runs the job's action with its heartbeat beside it and answers the outcome and whether the job
// is still this helper's.
std::pair<JobOutcome, bool> dispatch_job(const JobInputs& inputs, const JobContext& context,
                                         const std::shared_ptr<std::atomic<bool>>& ended,
                                         const JobExecutors& executors, const JobTimings& timings);

// The whole life of a claimed job on the calling thread, up to its finish report.
void run_job(const JobInputs& inputs, const JobExecutors& executors, const JobTimings& timings = {});

}  // namespace veltrane::helper
