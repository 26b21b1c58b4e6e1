#include "src/actions/python_action.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/locked.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "src/actions/children.hpp"
#include "src/actions/job_environment.hpp"
#include "src/actions/texts.hpp"
#include "src/home/log.hpp"
#include "src/jobs/workers.hpp"

namespace veltrane::helper {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

// How many lines of standard error are kept for the failure text.
constexpr std::size_t kTailLines = 6;

std::string text_or_empty(const json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

void log_child_line(std::string_view text) { log_message(fmt::format("  {}", escape_log_text(text))); }

// Lines from the reader of standard output to the runner. Thread-safe.
class LineQueue {
 public:
  void push(std::string line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    changed_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_one();
  }
  // A line, or none after `timeout`; `closed` is set once the queue is empty and closed.
  std::optional<std::string> pop_for(std::chrono::milliseconds timeout, bool& closed) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return !lines_.empty() || closed_; });
    closed = lines_.empty() && closed_;
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

// Reads one pipe line by line until its end, a read error, or `wake` turning readable. Bytes that
// are not UTF-8 are replaced, never the end of the reading: a reader that stopped early would
// leave the child blocked on a full pipe.
void read_lines(int fd, int wake, const std::function<void(std::string)>& on_line) {
  base::LineSplitter splitter;
  char buffer[8192];
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    splitter.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
    while (auto line = splitter.next_line()) on_line(base::to_valid_utf8(*line));
  }
  if (auto rest = splitter.take_rest()) on_line(base::to_valid_utf8(*rest));
}

// What the runner keeps of the answers.
struct Answers {
  struct Progress {
    std::optional<double> fraction;
    std::string message;
  };
  std::optional<Progress> pending;
  std::optional<std::string> error;
  std::optional<json> outputs;
};

void handle_line(const std::string& line, Answers& answers) {
  auto parsed = base::parse_json_fast(line);
  if (!parsed) {
    log_child_line(line);
    return;
  }
  const json& type = base::json_member(*parsed, "type");
  if (!type.is_string()) return;
  const std::string& kind = type.get_ref<const std::string&>();
  if (kind == "progress") {
    const json& fraction = base::json_member(*parsed, "progress");
    answers.pending = Answers::Progress{
        fraction.is_number() ? std::optional<double>(fraction.get<double>()) : std::nullopt,
        text_or_empty(base::json_member(*parsed, "message"))};
  } else if (kind == "log") {
    log_child_line(text_or_empty(base::json_member(*parsed, "message")));
  } else if (kind == "error") {
    answers.error = text_or_empty(base::json_member(*parsed, "message"));
  } else if (kind == "result") {
    answers.outputs = base::json_member(*parsed, "outputs");
  }
}

// One started child with its two readers. Whatever way the run ends, the child is reaped (killed
// first when it still runs), its id leaves the registry, and both readers are ended and joined.
class ActionRun {
 public:
  ActionRun(base::Process process, const PythonRunTimings& timings)
      : process_(std::move(process)), timings_(timings), pid_(process_.pid()) {
    register_child(static_cast<std::uint32_t>(pid_));
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  }

  ~ActionRun() {
    if (!process_.status()) process_.kill_tree();
    unregister_child(static_cast<std::uint32_t>(pid_));
    if (!process_.status()) (void)process_.wait();
    if (wake_) {
      const std::uint64_t one = 1;
      (void)!::write(wake_.get(), &one, sizeof one);
    }
    if (err_reader_.joinable()) err_reader_.join();
    if (out_reader_.joinable()) out_reader_.join();
  }

  JobOutcome run(const json& action_job, const ProgressReporter& reporter,
                 const std::shared_ptr<const std::atomic<bool>>& stop) {
    // Both readers run before the job is written: a child that answers before it has read all
    // of its input must never find its output pipes full.
    err_fd_ = process_.take_stderr();
    out_fd_ = process_.take_stdout();
    err_reader_ = spawn_tagged_thread([this] {
      read_lines(err_fd_.get(), wake_.get(), [this](std::string line) {
        log_child_line(line);
        tail_.update([&](std::deque<std::string>& tail) {
          tail.push_back(std::move(line));
          if (tail.size() > kTailLines) tail.pop_front();
        });
      });
      {
        std::lock_guard lock(err_mutex_);
        err_done_ = true;
      }
      err_changed_.notify_all();
    });
    out_reader_ = std::thread([this] {
      read_lines(out_fd_.get(), wake_.get(), [this](std::string line) { lines_.push(std::move(line)); });
      lines_.close();
    });
    {
      base::UniqueFd input = process_.take_stdin();
      // A child that ended early does not read; that is no failure of the run.
      (void)base::write_all(input.get(), base::dump_json_compact(action_job));
    }

    Answers answers;
    bool go_on = true;
    bool reported = false;
    Clock::time_point last_report;
    while (true) {
      if (!go_on || (stop && stop->load())) return cancel();
      bool closed = false;
      if (auto line = lines_.pop_for(timings_.poll, closed)) handle_line(*line, answers);
      if (closed) break;
      if (answers.pending &&
          (!reported || Clock::now() - last_report >= timings_.progress_interval)) {
        go_on = reporter.report_job_progress(answers.pending->fraction, answers.pending->message);
        answers.pending.reset();
        reported = true;
        last_report = Clock::now();
      }
    }

    // The output has ended; the child ends with it, or is stopped like a running one.
    while (!ended(timings_.poll)) {
      if (stop && stop->load()) return cancel();
    }
    unregister_child(static_cast<std::uint32_t>(pid_));
    auto status = process_.wait();
    if (!status) return JobOutcome::failure(fmt::format("Lost the action: {}", status.error().message()));
    // A program the action started may hold standard error open for as long as it runs.
    {
      std::unique_lock lock(err_mutex_);
      err_changed_.wait_for(lock, timings_.stderr_grace, [&] { return err_done_; });
    }
    const std::deque<std::string> tail = tail_.get();

    if (answers.error) return JobOutcome::failure(*answers.error);
    if (answers.outputs && status->success()) return JobOutcome::done(std::move(*answers.outputs));
    if (tail.empty()) {
      return JobOutcome::failure(
          fmt::format("The action ended without an answer ({})", exit_status_text(*status)));
    }
    return JobOutcome::failure(fmt::format("The action ended without an answer ({}): {}",
                                           exit_status_text(*status), tail.back()));
  }

 private:
  // Whether the child has ended, waiting at most `timeout`. It is not reaped here, so its id
  // cannot name another process while the registry still holds it.
  bool ended(std::chrono::milliseconds timeout) {
    pollfd exit_fd = {process_.exit_fd(), POLLIN, 0};
    const int ready = ::poll(&exit_fd, 1, static_cast<int>(timeout.count()));
    return ready > 0 || (ready < 0 && errno != EINTR);
  }

  JobOutcome cancel() {
    process_.kill_tree();
    if (!ended(timings_.second_kill_after)) process_.kill_tree();
    unregister_child(static_cast<std::uint32_t>(pid_));
    (void)process_.wait();
    return JobOutcome::failure("Stopped: the job ended in the workspace");
  }

  base::Process process_;
  PythonRunTimings timings_;
  pid_t pid_;
  base::UniqueFd wake_;
  // Read by the reader threads; closed after they are joined.
  base::UniqueFd err_fd_;
  base::UniqueFd out_fd_;
  LineQueue lines_;
  base::Locked<std::deque<std::string>> tail_;
  std::mutex err_mutex_;
  std::condition_variable err_changed_;
  bool err_done_ = false;
  std::thread err_reader_;
  std::thread out_reader_;
};

}  // namespace

JobOutcome run_python_action(const ActionsSetup& setup, const PythonActions& actions,
                             const JobRecord& job, const EnvironmentMap& environment,
                             const ProgressReporter& reporter,
                             const std::shared_ptr<const std::atomic<bool>>& stop,
                             const PythonRunTimings& timings,
                             const platform::KnownFolders& known_folders) {
  const std::string action = text_or_empty(base::json_member(job, "action"));
  auto entry = actions.index.find(action);
  if (entry == actions.index.end()) {
    return JobOutcome::failure(
        fmt::format("This helper does not know the action {}", quoted_form(action)));
  }
  auto interpreter = choose_interpreter(setup.python, setup.interpreters, entry->second.interpreter);
  if (!interpreter) return JobOutcome::failure(interpreter.error());

  fs::path working_folder = setup.actions_folder;
  std::string folder;
  if (const json& given = base::json_member(job, "folder"); given.is_string()) {
    const std::string_view trimmed = base::trim_white_space(given.get_ref<const std::string&>());
    if (!trimmed.empty()) {
      working_folder = expand_home(trimmed, known_folders);
      std::error_code error;
      if (!fs::is_directory(working_folder, error)) {
        return JobOutcome::failure(fmt::format("The folder {} is not on this computer", trimmed));
      }
      folder = base::path_text(working_folder);
    }
  }

  const std::vector<std::string> command = package_command(
      *interpreter, {"run", (setup.actions_folder / entry->second.file).native(), action});
  EnvironmentMap child_environment = environment;
  child_environment.insert_or_assign("PYTHONDONTWRITEBYTECODE", "1");
  base::SpawnOptions options;
  options.program = command.front();
  options.args.assign(command.begin() + 1, command.end());
  options.working_dir = working_folder;
  options.environment = environment_entries(child_environment);
  options.kill_on_drop = true;
  // An action never outlives the job thread that waits for it, even when the helper is killed.
  options.parent_death_signal = true;
  auto started = base::Process::spawn(options);
  if (!started) {
    return JobOutcome::failure(
        fmt::format("Could not start {}: {}", options.program, started.error().text()));
  }

  const json action_job = {{"id", base::json_member(job, "id")},
                           {"action", action},
                           {"inputs", base::json_member(job, "inputs")},
                           {"context", base::json_member(job, "context")},
                           {"roots", base::json_member(job, "roots")},
                           {"folder", folder}};
  ActionRun run(std::move(*started), timings);
  return run.run(action_job, reporter, stop);
}

}  // namespace veltrane::helper
