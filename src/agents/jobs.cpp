/*
 * Runs a workspace's agents jobs: linking or unlinking a coding tool, and opening a task in a
 * coding tool or an editor. Linking runs link_coding_tool on its own thread, which pushes progress
 * lines into a LinkLines queue; the job's thread forwards them to the reporter while the link is
 * still running. Opening a task takes each tool's program from the workspace settings and
 * agents.json and maps the launch outcome to a status object. run_agents_action marks the
 * workspace's agents as changed after every link or unlink attempt, whatever its outcome.
 */
#include "src/agents/jobs.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "agent-host/src/tools/task_launch.hpp"
#include "base/text.hpp"
#include "src/actions/texts.hpp"
#include "src/agents/agents.hpp"
#include "src/home/log.hpp"

namespace veltrane::helper {

namespace {

using base::Json;

// The progress lines between the link's threads and the job's thread.
class LinkLines {
 public:
  // The lock is released before notifying, so the woken reader can take it at once.
  void push(std::string line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    wake_.notify_one();
  }
  // Waits up to `limit` for a line.
  std::optional<std::string> pop(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wakeups; a timeout with the queue still empty answers
    // none.
    if (!wake_.wait_for(lock, limit, [&] { return !lines_.empty(); })) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }
  // A zero wait checks once without blocking; it is used to drain whatever lines are left.
  std::optional<std::string> try_pop() { return pop(std::chrono::milliseconds(0)); }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> lines_;
};

std::optional<LinkError> link_on_worker(const std::filesystem::path& helper_home, const WorkspaceConfig& config,
                                        const std::string& tool, const std::string& display,
                                        const ProgressReporter& reporter, const CodingToolServices& services,
                                        const AgentsJobTimings& timings) {
  auto queue = std::make_shared<LinkLines>();
  // The callback runs on the link thread and only pushes lines; the queue is held by a shared
  // pointer, so every copy of the callback keeps it alive.
  SetupProgress progress = [queue](std::string_view phase, const Json& event) {
    queue->push(job_progress_line(phase, event));
  };
  std::optional<LinkError> result;
  // The worker writes it and the loop reads it, hence atomic; `result` itself is read only after
  // join.
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    try {
      result = link_coding_tool(helper_home, config, tool, progress, services);
    } catch (...) {
      result = LinkError{"tool_failed", fmt::format("Linking {} stopped unexpectedly.", display)};
    }
    finished.store(true);
  });
  // Wakes at least once every timings.forward to check `finished`, and forwards each line as it
  // arrives.
  while (!finished.load()) {
    if (auto line = queue->pop(timings.forward)) reporter.report_job_progress(std::nullopt, *line);
  }
  worker.join();
  while (auto line = queue->try_pop()) reporter.report_job_progress(std::nullopt, *line);
  return result;
}

JobOutcome agents_action(const std::filesystem::path& helper_home, const WorkspaceConfig& config,
                         const std::string& action, const std::string& tool, const ProgressReporter& reporter,
                         const CodingToolServices& services, const AgentsJobTimings& timings) {
  const std::string display = coding_tool_display_name(tool);
  if (action == "agents.unlink") {
    if (auto failure = unlink_coding_tool(helper_home, tool)) return JobOutcome::failure(*failure);
    log_agents_line(fmt::format("{} unlinked from Veltrane.", display));
    return JobOutcome::done(Json{{"tool", tool}, {"linked", false}});
  }
  if (action == "agents.link") {
    if (auto failure = link_on_worker(helper_home, config, tool, display, reporter, services, timings)) {
      // The refusal code goes out as a "refused:{code}" progress line before the job fails with
      // the message.
      reporter.report_job_progress(std::nullopt, fmt::format("refused:{}", failure->code));
      return JobOutcome::failure(failure->message);
    }
    log_agents_line(fmt::format("{} linked from Veltrane.", display));
    return JobOutcome::done(Json{{"tool", tool}, {"linked", true}});
  }
  // Any other action, such as "agents.foo", fails and names the action in its quoted form.
  return JobOutcome::failure(fmt::format("{} is not something Veltrane Helper does", quoted_form(action)));
}

std::string text_input(const Json& inputs, std::string_view key) { return base::json_text(base::json_member(inputs, key)); }

// The first choice not blank after trimming, as it stands.
std::string first_program(std::initializer_list<std::string_view> choices, std::string_view fallback) {
  // Choices that are blank are skipped, but the chosen one keeps its own spaces: {"  ",
  // "/opt/claude"} gives "/opt/claude", and all-blank choices give the fallback.
  for (std::string_view choice : choices) {
    if (!base::trim_white_space(choice).empty()) return std::string(choice);
  }
  return std::string(fallback);
}

}  // namespace


std::string job_progress_line(std::string_view phase, const Json& event) {
  // Only the two install phases carry a size: "installing_runtime" with a size of 120 gives
  // "installing_runtime:120"; any other phase, or a missing size, gives the phase alone.
  const auto size = setup_size_mb(event);
  if ((phase == "installing_runtime" || phase == "installing_adapter") && size) return fmt::format("{}:{}", phase, *size);
  return std::string(phase);
}

JobOutcome run_agents_action(const std::filesystem::path& helper_home, const WorkspaceConfig& config,
                             const JobRecord& job, const ProgressReporter& reporter,
                             const CodingToolServices& services, const AgentsJobTimings& timings) {
  const std::string tool = text_input(base::json_member(job, "inputs"), "tool");
  // The tool is checked before the action, so an unknown tool fails whatever the action is.
  if (!is_coding_tool(tool)) {
    return JobOutcome::failure(
        fmt::format("{} is not a coding tool Veltrane Helper runs agents with", quoted_form(tool)));
  }
  const std::string action = text_input(job, "action");
  JobOutcome outcome = agents_action(helper_home, config, action, tool, reporter, services, timings);
  // Marked after every attempt, failed ones included.
  mark_agents_changed(config.workspace);
  return outcome;
}

JobOutcome open_in_coding_tool(const std::filesystem::path& helper_home, const WorkspaceConfig& config,
                               const JobRecord& job, const host::LaunchServices& services) {
  const Json& inputs = base::json_member(job, "inputs");
  // Both files are read for each job, so a change of settings applies to the next open.
  const WorkspaceSettings settings = read_agent_settings(helper_home, config.workspace);
  const AgentsConfig agents = read_agents_file(helper_home);
  common::LaunchPrograms programs;
  // Each program is the workspace's choice, then, for the two CLIs only, the agents.json program,
  // then the bare command: claude with no choices gives "claude".
  auto set = [&](common::LaunchTool tool, std::string program) {
    programs.programs[static_cast<std::size_t>(tool)] = std::move(program);
  };
  set(common::LaunchTool::claude_code,
      first_program({settings.tool_paths.claude_code, agents.programs.claude_code}, "claude"));
  set(common::LaunchTool::codex_cli, first_program({settings.tool_paths.codex_cli, agents.programs.codex_cli}, "codex"));
  set(common::LaunchTool::cursor, first_program({settings.tool_paths.cursor}, "cursor"));
  set(common::LaunchTool::vscode, first_program({settings.tool_paths.vscode}, "code"));
  set(common::LaunchTool::zed, first_program({settings.tool_paths.zed}, "zed"));
  common::CloneSettings clone_settings;
  for (const auto& root : settings.clone_roots) clone_settings.clone_roots.emplace_back(root);
  clone_settings.clone_on_demand = settings.clone_on_demand;

  std::optional<std::string> prompt;
  // A blank prompt counts as no prompt; a non-blank one is passed untrimmed.
  if (const Json& given = base::json_member(inputs, "prompt");
      given.is_string() && !base::trim_white_space(given.get_ref<const std::string&>()).empty()) {
    prompt = given.get<std::string>();
  }
  const std::string url = text_input(inputs, "url");
  const Json& clone = base::json_member(inputs, "clone");
  // Cloning is approved only by a JSON true; a missing value or the text "true" counts as false.
  const bool approved = clone.is_boolean() && clone.get<bool>();

  const host::LaunchOutcome outcome =
      host::launch_task_in_tool(url, prompt, approved, clone_settings, programs, services);
  // Every outcome, a failed launch included, is a done job; the "status" field tells them apart,
  // and "command" stays null unless the failure names one.
  if (std::holds_alternative<host::Launched>(outcome)) return JobOutcome::done(Json{{"status", "ok"}});
  if (const auto* needed = std::get_if<host::CloneRequired>(&outcome)) {
    return JobOutcome::done(Json{{"status", "clone_required"}, {"remote", needed->remote}, {"target", needed->target}});
  }
  const auto& failed = std::get<host::LaunchFailed>(outcome);
  Json out = {{"status", "failed"}, {"message", failed.message}, {"command", nullptr}};
  if (failed.command) out["command"] = *failed.command;
  return JobOutcome::done(std::move(out));
}

JobOutcome open_in_coding_tool(const std::filesystem::path& helper_home, const WorkspaceConfig& config,
                               const JobRecord& job) {
  return open_in_coding_tool(helper_home, config, job, host::system_launch_services());
}

JobOutcome refuse_shared_agents_action() {
  return JobOutcome::failure("A shared helper never runs anyone's agents: pair this computer for yourself to run yours.");
}

JobOutcome refuse_shared_code_open() {
  // Unlike the agents refusal, this is a done job whose result has the same failed shape
  // open_in_coding_tool answers.
  return JobOutcome::done(Json{{"status", "failed"}, {"message", "A shared helper never opens windows"}, {"command", nullptr}});
}

}  // namespace veltrane::helper
