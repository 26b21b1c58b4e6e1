/*
 * Runs the `agents` command family and the linking, unlinking, listing and remote switching behind
 * it. agents_handler chooses a subcommand. The link path goes through link_coding_tool, which
 * starts a two-thread io_context, runs run_tool_setup there as a coroutine and blocks on its
 * future; only after that does it record the flag in agents.json. Status and listing read the
 * local status and agents files and ask the injected `check` about each tool. On and off send a
 * PUT to the workspace, authorised with its pairing secret.
 */
#include "src/agents/commands.hpp"

#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent-host/src/agent/pool.hpp"
#include "agent-host/src/agent/sessions.hpp"
#include "base/async/channel.hpp"
#include "base/async/task_group.hpp"
#include "base/overloaded.hpp"
#include "base/text.hpp"
#include "src/agents/agents.hpp"
#include "src/agents/host.hpp"
#include "src/home/status.hpp"

namespace veltrane::helper {

namespace {

namespace asio = boost::asio;

// Maps a tool name to its flag in `linked`. Getters and setters both go through this one function,
// so each tool name has one place to find its field.
bool* linked_flag(Linked& linked, std::string_view tool) {
  if (tool == "claude") return &linked.claude;
  if (tool == "codex") return &linked.codex;
  if (tool == "cursor") return &linked.cursor;
  if (tool == "grok") return &linked.grok;
  if (tool == "antigravity") return &linked.antigravity;
  // Any name outside these five gives nullptr. set_tool_linked then does nothing, and
  // is_tool_linked answers false.
  return nullptr;
}

// The pool's adapters are shut down whatever the preparation gave.
asio::awaitable<std::optional<LinkError>> run_tool_setup(std::filesystem::path data_folder,
                                                         std::shared_ptr<host::HostInterface> host_interface,
                                                         std::string tool, SetupProgress progress,
                                                         const CodingToolServices& services) {
  // The pool, its task group and the setup all run on the caller's executor, which is the runtime
  // that link_coding_tool starts.
  auto executor = co_await asio::this_coro::executor;
  auto [events, unread] = base::async::make_channel<host::AgentEvent>();
  auto tasks = std::make_shared<base::async::TaskGroup>(executor);
  // The pool is handed the sending end of the event channel and the shared task group. The task
  // group is drained at the end, so nothing the pool started outlives this coroutine.
  auto pool = host::new_agent_pool(std::move(data_folder), std::move(events), tasks);
  // Each call is made before its co_await: g++ 12 destroys twice the temporaries of an expression
  // that awaits.
  auto preparing = services.prepare(pool, std::move(host_interface), std::move(tool), std::move(progress));
  auto result = co_await std::move(preparing);
  // The adapters are stopped only after the preparation has finished. Its result is held until
  // then and returned afterwards.
  auto stopping = host::shutdown_adapters(pool);
  co_await std::move(stopping);
  // The task group is shut down last, once the adapters are stopped.
  co_await tasks->shutdown();
  co_return result;
}

// The checks are made in order, so `linked` wins even when the program is missing. A signed_in of
// `unknown` falls through to "not linked", just as `yes` does.
std::string tool_state(const ProgramEntry& entry) {
  if (entry.linked) return "linked";
  if (!entry.installed) return "not on this computer";
  if (entry.signed_in == SignedIn::no) return "not signed in";
  return "not linked";
}

std::string workspace_state(const PairedWorkspace& workspace) {
  // Shared workspaces are answered without reading any status file.
  if (workspace.config.mode == "shared") return "never here: this computer runs the team's jobs for it";
  auto status = read_status_file(workspace.folder);
  // A missing status file, a helper that is not running and a status with no agents section all
  // get the same hint.
  if (!status || !is_helper_running(*status) || !status->agents) {
    return "not running: start the helper (veltrane-helper run)";
  }
  const AgentsStatus& agents = *status->agents;
  // For example, with 2 tasks on device "c01" this prints "running here, 2 task(s) now (device
  // c01)".
  if (agents.state == "running") return fmt::format("running here, {} task(s) now (device {})", agents.tasks, agents.device);
  // For other states, the status message is shown if there is one; otherwise the state text itself
  // is shown.
  if (!agents.message.empty()) return agents.message;
  return agents.state;
}

int agents_status(const CommandContext& context, const CodingToolServices& services) {
  auto workspaces = workspaces_for_command(context);
  // When the workspaces cannot be found, their error code is returned as the exit code, and
  // nothing is printed here.
  if (!workspaces) return workspaces.error();
  for (const auto& workspace : *workspaces) {
    // The workspace name is padded to 28 columns so the states line up. The program list after the
    // blank line uses 12 columns with a two-space indent.
    context.out << base::pad_end(workspace.config.workspace, 28) << " " << workspace_state(workspace) << "\n";
  }
  context.out << "\n";
  for (const auto& entry : list_agent_programs(context.home, services)) {
    context.out << "  " << base::pad_end(entry.display_name, 12) << " " << tool_state(entry) << "\n";
  }
  return 0;
}

bool check_coding_tool_name(const CommandContext& context, std::string_view tool) {
  if (is_coding_tool(tool)) return true;
  // Lists kCodingTools in their order, joined by ", ".
  context.err << fmt::format("Name one of: {}.", fmt::join(kCodingTools, ", ")) << "\n";
  return false;
}

int agents_link(const CommandContext& context, const std::string& tool, const CodingToolServices& services) {
  if (!check_coding_tool_name(context, tool)) return 1;
  // The mutex and the last printed phase are held in a shared_ptr, so every copy of `progress`
  // shares them. The lock is needed because progress may arrive from either runtime thread.
  auto printer = std::make_shared<std::pair<std::mutex, std::string>>();
  std::ostream& out = context.out;
  // Capturing `out` by reference works because link_coding_tool blocks until setup is over, and
  // `context` outlives the call.
  SetupProgress progress = [printer, &out](std::string_view phase, const base::Json& event) {
    std::lock_guard lock(printer->first);
    // Repeated events of the same phase print only once. For example, several "installing_adapter"
    // events in a row give a single line.
    if (phase == printer->second) return;
    printer->second = phase;
    out << describe_setup_progress(phase, event) << "...\n" << std::flush;
  };
  // Uses the first personal workspace, or a default config when there is none.
  const WorkspaceConfig config = first_personal_workspace(load_paired_workspaces(context.home)).value_or(WorkspaceConfig{});
  if (auto failure = link_coding_tool(context.home, config, tool, std::move(progress), services)) {
    context.err << failure->message << "\n";
    return 1;
  }
  context.out << "Linked. Your agents can run with it here.\n";
  return 0;
}

int agents_unlink(const CommandContext& context, const std::string& tool) {
  if (!check_coding_tool_name(context, tool)) return 1;
  if (auto failure = unlink_coding_tool(context.home, tool)) {
    context.err << *failure << "\n";
    return 1;
  }
  context.out << "Unlinked. Your agents no longer run with it here.\n";
  return 0;
}

int agents_switch(const CommandContext& context, bool on, const SecretReader& read_secret) {
  auto chosen = workspace_with_secret(context, read_secret);
  if (!chosen) return chosen.error();
  const auto& [workspace, secret] = *chosen;
  // A shared helper is refused locally, before any request reaches the workspace.
  if (workspace.config.mode == "shared") {
    context.err << "A shared helper never runs anyone's agents: pair this computer for yourself to run yours.\n";
    return 1;
  }
  if (auto failure = set_run_my_agents_here(workspace.config.workspace, secret, on)) {
    context.err << "Could not change Run my agents here: " << *failure << "\n";
    return 1;
  }
  if (on) {
    context.out << fmt::format(
        "Run my agents here is on for this computer in {}: a running helper starts them in a moment.\n",
        workspace.config.workspace);
  } else {
    context.out << fmt::format("Run my agents here is off for this computer in {}.\n", workspace.config.workspace);
  }
  return 0;
}

}  // namespace

std::string coding_tool_display_name(std::string_view tool) {
  // Tools the host does not know are shown under their own name.
  return host::tool_display_name(tool).value_or(std::string(tool));
}

bool is_coding_tool(std::string_view tool) {
  return std::find(kCodingTools.begin(), kCodingTools.end(), tool) != kCodingTools.end();
}

bool is_tool_linked(const Linked& linked, std::string_view tool) {
  // linked_flag needs a mutable record, so it is given a copy; `linked` itself is never changed.
  Linked copy = linked;
  const bool* flag = linked_flag(copy, tool);
  return flag && *flag;
}

void set_tool_linked(Linked& linked, std::string_view tool, bool value) {
  if (bool* flag = linked_flag(linked, tool)) *flag = value;
}

// Accepts only integer JSON numbers. For example, 120 gives 120, while -5, 1.5 and a missing
// member all give none.
std::optional<std::uint64_t> setup_size_mb(const base::Json& event) {
  const base::Json& size = base::json_member(event, "size_mb");
  if (!size.is_number_integer()) return std::nullopt;
  if (size.is_number_unsigned()) return size.get<std::uint64_t>();
  // A signed integer counts only when it is 0 or more.
  const auto value = size.get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

std::string describe_setup_progress(std::string_view phase, const base::Json& event) {
  // When the size is missing or invalid it shows as 0 MB. Phases that are not listed here are
  // printed as their raw name.
  const std::uint64_t mb = setup_size_mb(event).value_or(0);
  if (phase == "checking_auth") return "Checking it is signed in";
  if (phase == "installing_runtime") return fmt::format("Getting the Node.js it runs on (about {} MB, once)", mb);
  if (phase == "installing_adapter") return fmt::format("Installing its agent adapter (about {} MB, once)", mb);
  if (phase == "starting_adapter") return "Starting its agent adapter";
  return std::string(phase);
}

std::optional<std::string> set_run_my_agents_here(std::string_view workspace, std::string_view secret, bool on) {
  const base::HttpClient client;
  base::HttpRequest request;
  request.method = "PUT";
  // Trailing slashes are stripped first, so a workspace address that ends in "/" still gives a
  // single slash before "v1".
  request.url = fmt::format("{}/v1/helpers/self/agents", without_trailing_slashes(workspace));
  request.headers = {{"Authorization", fmt::format("Helper {}", secret)}, {"Content-Type", "application/json"}};
  request.body = on ? R"({"on":true})" : R"({"on":false})";
  request.total_timeout = std::chrono::seconds(30);
  auto answer = client.send(request);
  if (!answer) return fmt::format("could not reach the workspace: {}", answer.error().text());
  // Any status outside 200–299 is a failure. The workspace's own `detail.message` is preferred,
  // and only an object `detail` with a string message counts.
  if (answer->status < 200 || answer->status > 299) {
    const base::Json body = base::parse_json(answer->body).value_or(base::Json());
    const base::Json& detail = base::json_member(body, "detail");
    if (const auto& message = base::json_member(detail, "message"); detail.is_object() && message.is_string()) {
      return message.get<std::string>();
    }
    return fmt::format("the workspace answered {}", status_with_reason(answer->status));
  }
  // Reached only on a 2xx answer.
  mark_agents_changed(workspace);
  return std::nullopt;
}

std::optional<LinkError> link_coding_tool(const std::filesystem::path& helper_home, const WorkspaceConfig& config,
                                          std::string_view tool, SetupProgress progress,
                                          const CodingToolServices& services) {
  // An empty callback is replaced with one that does nothing, so the setup can always call it.
  if (!progress) progress = [](std::string_view, const base::Json&) {};
  std::optional<LinkError> prepared;
  try {
    asio::io_context runtime;
    // The work guard keeps run() from returning while the coroutine has nothing queued.
    auto work = asio::make_work_guard(runtime);
    std::vector<std::thread> workers;
    // Join is declared after `workers` and `runtime`, so it is destroyed before both. On every
    // exit, including an exception, it stops the runtime and joins the threads; destroying a
    // joinable std::thread would call std::terminate.
    struct Join {
      std::vector<std::thread>& threads;
      asio::io_context& runtime;
      ~Join() {
        runtime.stop();
        for (auto& thread : threads) {
          if (thread.joinable()) thread.join();
        }
      }
    } join{workers, runtime};
    for (int i = 0; i < 2; ++i) workers.emplace_back([&runtime] { runtime.run(); });
    auto done = asio::co_spawn(runtime,
                               run_tool_setup(helper_home / "agents", build_host_interface(helper_home, config),
                                              std::string(tool), std::move(progress), services),
                               asio::use_future);
    // Blocks until the coroutine finishes. An exception thrown inside it is rethrown here and
    // becomes "tool_failed".
    prepared = done.get();
    work.reset();
  } catch (const std::exception& error) {
    return LinkError{"tool_failed", error.what()};
  }
  // When the preparation fails, agents.json is left untouched.
  if (prepared) return prepared;
  // The flag is written through change_agents_file, so an unreadable agents file refuses the
  // change rather than being overwritten.
  auto failure = change_agents_file(helper_home, [&](AgentsConfig& agents) { set_tool_linked(agents.linked, tool, true); });
  if (failure) return LinkError{"config_write_failed", *failure};
  return std::nullopt;
}

std::optional<std::string> unlink_coding_tool(const std::filesystem::path& helper_home, std::string_view tool) {
  return change_agents_file(helper_home, [&](AgentsConfig& agents) { set_tool_linked(agents.linked, tool, false); });
}

std::vector<ProgramEntry> list_agent_programs(const std::filesystem::path& helper_home,
                                              const CodingToolServices& services) {
  const AgentsConfig agents = read_agents_file(helper_home);
  bool gemini = false;
  // Any token key ending in " :gemini", in any workspace, counts as a kept Gemini key for every
  // tool check.
  for (const auto& [key, token] : read_agent_tokens(helper_home)) gemini = gemini || key.ends_with(" :gemini");
  std::vector<ProgramEntry> entries;
  // Entries come out in kCodingTools order, one per tool.
  for (std::string_view tool : kCodingTools) {
    const ToolCheck check = services.check(agents.programs, tool, gemini);
    entries.push_back(ProgramEntry{std::string(tool), coding_tool_display_name(tool), check.installed,
                                   is_tool_linked(agents.linked, tool), check.signed_in});
  }
  return entries;
}

int agents_handler(const CommandContext& context, const AgentsCli& agents, const SecretReader& read_secret,
                   const CodingToolServices& services) {
  // With no subcommand, the status is shown.
  if (!agents.command) return agents_status(context, services);
  return std::visit(base::Overloaded{
                        [&](const AgentsShowStatus&) { return agents_status(context, services); },
                        [&](const AgentsLink& link) { return agents_link(context, link.tool, services); },
                        [&](const AgentsUnlink& unlink) { return agents_unlink(context, unlink.tool); },
                        [&](const AgentsOn&) { return agents_switch(context, true, read_secret); },
                        [&](const AgentsOff&) { return agents_switch(context, false, read_secret); },
                    },
                    *agents.command);
}

}  // namespace veltrane::helper
