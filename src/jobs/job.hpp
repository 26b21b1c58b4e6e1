// What passes between the job runner and the actions side with every job: the job's surroundings
// (`JobContext`), the way a running job reports progress (`ProgressReporter`) and what every action
// answers (`JobOutcome`).
//
// The job itself travels as the claimed JSON object (`JobRecord`), with the claim's `run_token` and
// `roots` merged in. A context is built by the job runner for one job and lives until the action has
// returned; the actions side only reads it. Everything in it is a copy or a shared read-only value,
// so an action may hand parts of it to threads of its own.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/storage_roots.hpp"
#include "src/actions/scripts.hpp"

namespace veltrane::helper {

// One app of this computer's app list (the apps side defines it).
struct App;

// A claimed job as the workspace sent it.
using JobRecord = nlohmann::ordered_json;

// How a job ended: its outputs (any JSON value; every built-in action answers an object), or a
// one-line error for a person.
struct JobOutcome {
  bool failed = false;
  nlohmann::ordered_json outputs;
  std::string error;

  static JobOutcome done(nlohmann::ordered_json outputs) { return JobOutcome{false, std::move(outputs), {}}; }
  static JobOutcome failure(std::string error) { return JobOutcome{true, nullptr, std::move(error)}; }
};

// Where a running job's progress goes. `report_job_progress` answers true to go on, false once the
// job has ended in the workspace (the job's `stop` flag is then set too). Progress is best effort:
// a report that does not get through never stops a job by itself. Copies share the destination;
// calls may come from any thread.
class ProgressReporter {
 public:
  // progress: a fraction from 0 to 1 when the action gave one.
  using Sink = std::function<bool(std::optional<double> progress, std::string_view message)>;

  // Reports nowhere and always answers true.
  ProgressReporter() = default;
  explicit ProgressReporter(Sink sink) : sink_(std::make_shared<const Sink>(std::move(sink))) {}

  bool report_job_progress(std::optional<double> progress, std::string_view message) const {
    return !sink_ || !*sink_ || (*sink_)(progress, message);
  }
  bool operator()(std::optional<double> progress, std::string_view message) const {
    return report_job_progress(progress, message);
  }

 private:
  std::shared_ptr<const Sink> sink_;
};

// A job's surroundings as the job runner hands them to the actions side.
struct JobContext {
  std::string workspace_url;  // the workspace's address (VELTRANE_URL)
  std::string helper_id;      // this helper's id in the workspace, as the workspace answered it
  // The apps this computer offers, as the run loop last listed them (never null when built by the
  // job runner).
  std::shared_ptr<const std::vector<App>> apps;
  std::map<std::string, std::string> env;  // the computer configuration's `env`
  ActionsSetup setup;                      // the workspace's Python setup
  // The workspace's last reading of its Python actions (never null when built by the job runner).
  std::shared_ptr<const PythonActions> actions;
  // The job's own `roots`, read for this system with the workspace configuration's overrides.
  std::vector<common::StorageRoot> roots;
  ProgressReporter reporter;
  // Set (never cleared) by the job runner once the workspace says the job has ended; an action
  // that sees it stops early. Never null when built by the job runner.
  std::shared_ptr<const std::atomic<bool>> stop;
  // A shared helper (as the workspace decided): it reaches nothing outside the roots and opens no
  // windows.
  bool shared = false;

  bool stopped() const { return stop && stop->load(); }
};

}  // namespace veltrane::helper
