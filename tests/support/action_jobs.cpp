/*
 * Sets up what the action tests share: the real interpreter path, the fixture actions read once, a
 * job context around them, a helper log file opened once, and a reporter that records reports
 * under a mutex. Function-local statics hold the interpreter, actions and log folder for the whole
 * process.
 */
#include "tests/support/action_jobs.hpp"


#include "base/process.hpp"
#include "src/apps/apps.hpp"
#include "src/home/config.hpp"
#include "src/home/log.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::test {

namespace fs = std::filesystem;

// The interpreter itself, not a launcher script in front of it (a version manager's shim adds
// variables of its own to every environment it passes on).
const std::string& real_python() {
  // Asks python3 once for sys.executable; if the run fails, exits non-zero or prints nothing, the
  // bare name python3 is used.
  static const std::string program = [] {
    base::SpawnOptions options;
    options.program = "python3";
    options.args = {"-c", "import sys; sys.stdout.write(sys.executable)"};
    options.stdin_mode = base::StdioMode::null;
    auto run = base::run_process(options);
    return run && run->status.success() && !run->out.empty() ? run->out : std::string("python3");
  }();
  return program;
}

helper::ActionsSetup fixture_actions_setup() {
  helper::ActionsSetup setup;
  setup.python = {real_python()};
  setup.actions_folder = fs::path(VELTRANE_SOURCE_DIR) / "tests" / "fixtures" / "actions" / "jobs";
  setup.package_folder = fs::path(VELTRANE_SOURCE_DIR) / "python";
  return setup;
}

std::shared_ptr<const helper::PythonActions> fixture_actions() {
  static const auto actions = [] {
    auto read = std::make_shared<helper::PythonActions>(
        helper::read_actions(fixture_actions_setup(), helper::ComputerConfig{}));
    return std::shared_ptr<const helper::PythonActions>(std::move(read));
  }();
  return actions;
}

std::string helper_log_text() {
  static const TempFolder home;
  // The comma expression opens the log in the static folder on the first call only; later calls
  // just read helper.log.
  static const bool opened = (helper::open_log_file(home.path(), true), true);
  (void)opened;
  return read_text(home / "helper.log");
}

helper::ProgressReporter RecordingReporter::reporter() {
  // The lambda captures this, so the RecordingReporter must outlive each reporter it hands out; it
  // answers go_on after dropping the lock.
  return helper::ProgressReporter([this](std::optional<double> fraction, std::string_view message) {
    {
      std::lock_guard lock(mutex_);
      reports_.push_back({std::chrono::steady_clock::now(), fraction, std::string(message)});
    }
    return go_on.load();
  });
}

std::vector<RecordingReporter::Report> RecordingReporter::reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

bool RecordingReporter::wait_for(std::size_t count, std::chrono::milliseconds limit) const {
  return eventually([&] { return reports().size() >= count; }, limit);
}

helper::JobContext fixture_job_context(std::vector<common::StorageRoot> roots, bool shared) {
  helper::JobContext context;
  context.workspace_url = "https://studio.example";
  context.helper_id = "h1";
  context.apps = std::make_shared<const std::vector<helper::App>>();
  context.setup = fixture_actions_setup();
  context.actions = fixture_actions();
  context.roots = std::move(roots);
  // A fresh flag per context, so setting one context's flag leaves others alone.
  context.stop = std::make_shared<std::atomic<bool>>(false);
  context.shared = shared;
  return context;
}

std::atomic<bool>& stop_flag(const helper::JobContext& context) {
  // The runner only reads the flag; the test plays the job runner, which sets it.
  return const_cast<std::atomic<bool>&>(*context.stop);
}

}  // namespace veltrane::test
