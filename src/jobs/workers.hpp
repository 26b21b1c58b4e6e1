// The helper's worker threads and the computer's name.
//
// Helper threads (run loops, watchers, job threads, script threads) are plain threads started
// through `spawn_tagged_thread`, which carries the starting thread's log tag into the new thread,
// so every line a job logs names the workspace it works for.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/environment.hpp"
#include "src/home/home.hpp"
#include "src/home/workspace_config.hpp"
#include "src/jobs/job_runner.hpp"

namespace veltrane::helper {

// Starts `work` on a new thread whose log tag is the calling thread's tag as it is now (a thread
// without a tag starts one without a tag). Returns the thread's join handle. A thread that cannot
// be created throws std::system_error, which ends the starting thread.
std::thread spawn_tagged_thread(std::function<void()> work);

// A claimed job's thread: runs the job, then lowers `jobs_in_flight` and running_jobs() by one on
// every way out (the caller raised both). Nothing escapes the thread.
std::thread spawn_job_thread(JobInputs inputs, JobExecutors executors, JobTimings timings,
                             std::shared_ptr<std::atomic<std::uint32_t>> jobs_in_flight);

// Starts the agents thread of a personal workspace with copies of what it needs; the thread shares
// the run loop's stop flag and status board. The first call hands the helper's log to the agent
// host.
std::thread start_agents_thread(const WorkspaceFolder& folder, const WorkspaceConfig& config, const std::string& secret,
                                std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<StatusBoard> board);

// The computer's name: what the `hostname` program prints (trimmed; its exit status not looked at),
// else COMPUTERNAME, else HOSTNAME (each taken as it stands when set and valid text, even empty),
// else "this computer". Runs the program on every call.
std::string get_computer_name(const platform::Environment& environment = platform::process_environment(),
                              const std::string& hostname_program = "hostname");

}  // namespace veltrane::helper
