/*
 * Runs one claimed job on the calling thread from its start to its finish report. run_job reads
 * the job's id, title, requester and action, then builds a JobContext whose progress reporter and
 * stop flag share one `ended` flag. dispatch_job runs the chosen executor while a jthread
 * heartbeat posts empty progress. A 409 answer to either the reporter or the heartbeat sets
 * `ended`; the result is then dropped rather than reported. Otherwise finish_job sends the
 * outcome, and the call is tried again only for unreachable or "not now" answers.
 */
#include "src/jobs/job_runner.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/storage_roots.hpp"
#include "src/actions/actions.hpp"
#include "src/agents/jobs.hpp"
#include "src/apps/apps.hpp"
#include "src/home/log.hpp"

namespace veltrane::helper {

namespace {

// Answers the string under `key`, or `fallback` when `object` is not an object, lacks the key or
// holds a non-string there; a numeric id, for example, gives the empty default.
std::string text_at(const Json& object, const char* key, std::string fallback = {}) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Walks context.requested_by.name; a missing or wrongly typed step at any level gives "someone",
// so a job without context can still be logged.
std::string requester_name(const Json& job) {
  if (!job.is_object()) return "someone";
  auto context = job.find("context");
  if (context == job.end() || !context->is_object()) return "someone";
  auto by = context->find("requested_by");
  if (by == context->end()) return "someone";
  return text_at(*by, "name", "someone");
}

// Only an answered request counts: a transport failure is never read as the job having ended.
bool is_job_ended_answer(const ApiError& error) {
  return error.kind == ApiError::Kind::answered && error.status == 409;
}

// The workspace, or a proxy before it, says "not now" (too many requests, bad gateway, unavailable,
// gateway time-out): a finish answered so is tried again as if the workspace could not be reached,
// rather than the job's result being dropped.
bool is_not_now_answer(const ApiError& error) {
  return error.kind == ApiError::Kind::answered &&
         (error.status == 429 || error.status == 502 || error.status == 503 || error.status == 504);
}

}  // namespace

// A function-local static, so the counter exists on first use whatever order statics are set up
// in.
std::atomic<std::uint32_t>& running_jobs() {
  static std::atomic<std::uint32_t> count{0};
  return count;
}

JobExecutors builtin_job_executors() {
  JobExecutors executors;
  // Each executor is wrapped in a std::function, so a test can hand run_job fakes instead.
  executors.run_action = [](const JobRecord& job, const JobContext& context) { return run_action(job, context); };
  executors.run_agents_action = [](const std::filesystem::path& home, const WorkspaceConfig& config, const JobRecord& job,
                                   const ProgressReporter& reporter) {
    // The system's coding-tool services are added here, since JobExecutors' signature does not
    // carry them.
    return helper::run_agents_action(home, config, job, reporter, system_coding_tool_services());
  };
  executors.open_in_coding_tool = [](const std::filesystem::path& home, const WorkspaceConfig& config,
                                     const JobRecord& job) { return helper::open_in_coding_tool(home, config, job); };
  return executors;
}

// The lambda owns its copies of the client and id and shares `ended` with the heartbeat and the
// context's stop flag; any failure other than 409 answers true, so a lost report never stops the
// job.
ProgressReporter api_progress_reporter(ApiClient client, std::string job_id, std::shared_ptr<std::atomic<bool>> ended) {
  return ProgressReporter([client = std::move(client), job_id = std::move(job_id), ended = std::move(ended)](
                              std::optional<double> progress, std::string_view message) {
    auto posted = client.post_job_progress(job_id, progress, message);
    if (!posted && is_job_ended_answer(posted.error())) {
      ended->store(true);
      return false;
    }
    return true;
  });
}

bool job_heartbeat(std::stop_token end, const ApiClient& client, const std::string& job_id, std::atomic<bool>& ended,
                   const JobTimings& timings) {
  // The mutex and condition variable exist only so the wait can be cut short by the stop token;
  // the predicate is always false, so the wait ends only on timeout or a stop request.
  std::mutex mutex;
  std::condition_variable_any wake;
  for (;;) {
    {
      std::unique_lock lock(mutex);
      // With a 20 s heartbeat, the first post comes 20 s after the start and each later one 20 s
      // after the previous post returns.
      wake.wait_for(lock, end, timings.heartbeat, [] { return false; });
    }
    // Checked after waking, so a stop that comes during the wait posts nothing and answers true.
    if (end.stop_requested()) return true;
    auto posted = client.post_job_progress(job_id, std::nullopt, "");
    // Failures other than 409 are ignored and the loop keeps beating.
    if (!posted && is_job_ended_answer(posted.error())) {
      ended.store(true);
      return false;
    }
  }
}

std::pair<JobOutcome, bool> dispatch_job(const JobInputs& inputs, const JobContext& context,
                                         const std::shared_ptr<std::atomic<bool>>& ended,
                                         const JobExecutors& executors, const JobTimings& timings) {
  // Empty when the job has no string id; the heartbeat then posts with an empty id.
  const std::string id = text_at(inputs.job, "id");
  bool heartbeat_saw_no_end = true;
  JobOutcome outcome;
  {
    // The thread captures by reference; it is joined when the block closes, so
    // heartbeat_saw_no_end is written before it is read below.
    std::jthread heartbeat([&](std::stop_token end) {
      heartbeat_saw_no_end = job_heartbeat(end, inputs.client, id, *ended, timings);
    });
    // Only a string "action" on an object job is matched by name; a missing or non-string action
    // goes to run_action.
    const auto action = inputs.job.is_object() ? inputs.job.find("action") : inputs.job.end();
    const bool text_action = inputs.job.is_object() && action != inputs.job.end() && action->is_string();
    const std::string name = text_action ? action->get<std::string>() : std::string();
    try {
      // A shared helper runs nobody's agents and opens no windows, whatever the workspace sends.
      if (text_action && name.starts_with("agents.")) {
        // The refusal outcome stands in for the executor, which is then never called.
        outcome = context.shared ? refuse_shared_agents_action()
                                 : executors.run_agents_action(inputs.home, inputs.config, inputs.job, context.reporter);
      } else if (text_action && name == "code.open") {
        outcome = context.shared ? refuse_shared_code_open()
                                 : executors.open_in_coding_tool(inputs.home, inputs.config, inputs.job);
      } else {
        // Every other name, unknown ones included, is left to run_action to accept or fail.
        outcome = executors.run_action(inputs.job, context);
      }
    } catch (const std::exception& error) {
      // An action that throws fails its job; the job thread and its loop go on.
      outcome = JobOutcome::failure(error.what());
    } catch (...) {
      // Catches throws that are not std::exception, which have no text of their own.
      outcome = JobOutcome::failure("The action failed unexpectedly.");
    }
    // Asked to stop once the action has returned or thrown; leaving the block then joins the
    // heartbeat, so it posts no more before the finish.
    heartbeat.request_stop();
  }
  // Either path can end the job: an action whose progress report got 409 sets `ended` even though
  // the heartbeat returned true, so still_ours is false.
  const bool still_ours = heartbeat_saw_no_end && !ended->load();
  return {std::move(outcome), still_ours};
}

void run_job(const JobInputs& inputs, const JobExecutors& executors, const JobTimings& timings) {
  const std::string id = text_at(inputs.job, "id");
  const std::string title = text_at(inputs.job, "title");
  const std::string asked_by = requester_name(inputs.job);
  const std::string action = text_at(inputs.job, "action");
  // Quiet jobs get no log lines and no status board entries, but they still run and are reported.
  const bool quiet = action.starts_with("folders.") || action.starts_with("relay.");
  // The workspace's texts as they may stand in a log line: a claimed job may be many MB.
  const std::string shown_id = cut_log_text(id);
  const std::string shown_title = cut_log_text(title);

  if (!quiet) {
    log_message(fmt::format("Running {} for {} (job {}).", shown_title, cut_log_text(asked_by), shown_id));
    if (inputs.board) inputs.board->set_status_job_started(id, title, asked_by);
  }

  auto ended = std::make_shared<std::atomic<bool>>(false);
  JobContext context;
  context.workspace_url = inputs.config.workspace;
  context.helper_id = inputs.helper_id;
  // Empty lists take the place of null pointers, keeping the context's never-null rule.
  context.apps = inputs.offered_apps ? inputs.offered_apps : std::make_shared<const std::vector<App>>();
  if (inputs.computer) context.env = inputs.computer->env;
  context.setup = inputs.setup;
  context.actions = inputs.actions ? inputs.actions : std::make_shared<const PythonActions>();
  // A null JSON is handed to read_storage_roots when the job carries no roots.
  const Json no_roots;
  const auto roots = inputs.job.is_object() ? inputs.job.find("roots") : inputs.job.end();
  context.roots = common::read_storage_roots(inputs.job.is_object() && roots != inputs.job.end() ? *roots : no_roots,
                                             inputs.config.roots);
  // The reporter and `stop` share `ended`, so a 409 seen by a progress report is visible to the
  // action through stopped().
  context.reporter = api_progress_reporter(inputs.client, id, ended);
  context.stop = ended;
  context.shared = inputs.shared;

  auto [outcome, still_ours] = dispatch_job(inputs, context, ended, executors, timings);

  // The board's error is the failure text or the ended note; nullopt marks success.
  if (!quiet && inputs.board) {
    std::optional<std::string> error;
    if (outcome.failed) {
      error = outcome.error;
    } else if (!still_ours) {
      error = "it ended in the workspace";
    }
    inputs.board->set_status_job_ended(id, std::move(error));
  }
  // A job the workspace has already ended gets no finish_job call.
  if (!still_ours) {
    if (!quiet) {
      log_message(fmt::format("Job {} ended in the workspace while it ran here; its result was dropped.", shown_id));
    }
    return;
  }
  if (!quiet) {
    log_message(outcome.failed ? fmt::format("Failed: {}: {}", shown_title, escape_log_text(outcome.error))
                               : fmt::format("Done: {}.", shown_title));
  }
  // Up to four finish calls: with a 5 s finish_retry, retries wait 5, 10 and 15 s, and the fourth
  // failure is logged and given up.
  for (int attempt = 1;; ++attempt) {
    auto finished = inputs.client.finish_job(id, outcome);
    if (finished) return;
    const ApiError& error = finished.error();
    const bool unreachable = error.kind == ApiError::Kind::unreachable;
    // Other answers, such as 409 or 400, are not retried.
    if ((unreachable || is_not_now_answer(error)) && attempt < 4) {
      log_message(fmt::format("Could not report job {} yet ({}); retrying.", shown_id,
                              cut_log_text(unreachable ? error.message : error.text())));
      std::this_thread::sleep_for(timings.finish_retry * attempt);
      continue;
    }
    log_message(fmt::format("Could not report job {}: {}", shown_id, cut_log_text(error.text())));
    return;
  }
}

}  // namespace veltrane::helper
