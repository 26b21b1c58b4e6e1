/*
 * Brings one coding tool to the point where its agent adapter can start. prepare_coding_tool runs
 * the sign-in check on the blocking pool and judges the answer. It then installs the Node.js
 * runtime and npm adapter for claude and codex, or makes sure of the ACP server for antigravity.
 * Last, it gives the pool its adapter paths and starts the adapter. Progress events go out as
 * checking_auth, installing_runtime, installing_adapter and starting_adapter, each only when its
 * step is reached.
 */
#include "agent-host/src/setup/readiness.hpp"

#include <fmt/format.h>

#include "agent-host/src/agent/adapter_start.hpp"
#include "agent-host/src/agent/agy_acp.hpp"
#include "agent-host/src/agent/launch.hpp"
#include "agent-host/src/agent/npm_acp.hpp"
#include "agent-host/src/agent/pool.hpp"
#include "agent-host/src/tools/programs.hpp"
#include "base/async/blocking.hpp"

namespace veltrane::host {

namespace {

// Runs a blocking job on the blocking pool; none when the job itself failed (threw). A stop of the
// awaiting task still ends it.
template <typename F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_blocking_or_none(F job) {
  // Only two kinds of failure turn into none: a std::exception thrown by the job, and a
  // system_error whose code is not operation_aborted. An exception of any other type passes
  // through unchanged.
  try {
    co_return co_await base::async::run_blocking(std::move(job));
  } catch (const boost::system::system_error& error) {
    if (error.code() == boost::asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

// Antigravity gets its own sentence because its found flag says whether a download archive exists
// for this computer, not whether a program was located.
SetupFailure cli_missing(std::string_view tool, std::string_view name) {
  if (tool == "antigravity") return {"cli_missing", fmt::format("Google publishes no {} agent for this computer.", name)};
  return {"cli_missing", fmt::format("{}'s command was not found on this computer.", name)};
}

// What the sign-in answer means for the run; none: go on to the adapter.
std::optional<SetupFailure> judge_sign_in(const ToolSignIn& answer, std::string_view tool, const std::string& name) {
  // Order matters. A missing program counts only when the check did not also report signed_in, so
  // signed_in wins even when found is false. For antigravity every other state becomes key_missing
  // before unknown or signed-out are looked at.
  if (!answer.found && answer.state != SignInState::signed_in) return cli_missing(tool, name);
  if (answer.state == SignInState::signed_in) return std::nullopt;
  if (tool == "antigravity") return SetupFailure{"key_missing", fmt::format("{} has no Gemini API key on this computer.", name)};
  if (answer.state == SignInState::unknown) {
    return SetupFailure{"auth_unknown",
                        fmt::format("Veltrane found {} on this computer and could not read whether it is signed in. Run "
                                    "`{}` in your terminal to see what it answers.",
                                    name, tool_status_command(tool).value_or(""))};
  }
  return SetupFailure{"auth_signed_out", fmt::format("{} is not signed in on this computer. Run `{}` in your terminal, "
                                                     "then link.",
                                                     name, tool_login_command(tool).value_or(""))};
}

// The npm adapter of claude or codex: the runtime when there is no npm, then the adapter.
boost::asio::awaitable<std::optional<SetupFailure>> bring_npm_adapter(AgentPool& pool, const std::string& tool,
                                                                     const std::string& name,
                                                                     const std::string& configured,
                                                                     const SetupProgress& progress,
                                                                     const ReadinessOptions& options) {
  // An adapter already usable at the configured path ends this step with no events and no
  // download.
  if (adapter_available(adapter_settings(pool), tool, configured)) co_return std::nullopt;
  // A lookup that failed finds nothing.
  auto lookup = [] { return find_npm(); };
  // A lookup that threw reads as false, so it leads into the runtime branch. The event's total is
  // the size hint in whole MiB: 37,748,736 >> 20 = 36.
  if (!(co_await run_blocking_or_none(lookup)).value_or(false)) {
    report_progress(progress, "installing_runtime", progress_detail(0, kNodeRuntimeSizeHint >> 20));
    // npm is looked for once more on this task before the runtime is fetched, so the download
    // starts only when this second look also finds nothing. The installing_runtime event has
    // already gone out either way.
    if (!find_npm()) {
      auto runtime = co_await ensure_node_runtime(pool.home, report_runtime_download(progress, kNodeRuntimeSizeHint),
                                                  options.sources);
      if (!runtime) co_return classify_runtime_install_error(name, runtime.error());
    }
  }
  report_progress(progress, "installing_adapter", progress_detail(0, adapter_download_size(tool) >> 20));
  auto installed = co_await ensure_adapter_installed(pool, tool, configured, progress, options.sources, options.npm);
  if (!installed) co_return classify_adapter_install_error(name, installed.error());
  co_return std::nullopt;
}

}  // namespace

// Every tool string other than grok, codex, cursor and antigravity falls through to the Claude
// Code check.
ToolSignIn check_tool_sign_in(Programs programs, std::string_view tool, bool gemini_key) {
  ToolChecks& checks = tool_checks();
  checks.forget_tool_checks();
  programs = apply_default_tool_paths(std::move(programs));
  ProgramFinder& finder = program_finder();
  if (tool == "grok") {
    return {finder.find_program(programs.grok_cli, common::LaunchTool::claude_code).has_value(),
            checks.check_grok_sign_in(programs.grok_cli)};
  }
  if (tool == "codex") {
    return {finder.find_program(programs.codex_cli, common::LaunchTool::codex_cli).has_value(),
            checks.check_codex_sign_in(programs.codex_cli)};
  }
  if (tool == "cursor") {
    return {finder.find_program(programs.cursor_cli, common::LaunchTool::cursor).has_value(),
            checks.cursor_sign_in_state(programs.cursor_cli)};
  }
  // Nothing is looked up on disk for antigravity: found is whether an archive URL exists. The same
  // optional goes to the setup check together with the Gemini key flag.
  if (tool == "antigravity") {
    auto archive = agy_archive_url();
    return {archive.has_value(), checks.check_antigravity_setup(gemini_key, archive)};
  }
  return {finder.find_program(programs.claude_code, common::LaunchTool::claude_code).has_value(),
          checks.check_claude_sign_in(programs.claude_code)};
}

// The size is shifted to MiB once, when the callback is made. Each call then reports the byte
// count it receives against that MiB total.
std::function<void(std::uint64_t)> report_runtime_download(SetupProgress progress, std::uint64_t size_hint) {
  return [progress = std::move(progress), size_mb = size_hint >> 20](std::uint64_t bytes) {
    report_progress(progress, "installing_runtime", progress_detail(bytes, size_mb));
  };
}

boost::asio::awaitable<std::optional<SetupFailure>> prepare_coding_tool(const HostInterface& host, std::string tool,
                                                                        SetupProgress progress,
                                                                        std::shared_ptr<AgentPool> pool,
                                                                        ReadinessOptions options) {
  auto display_name = tool_display_name(tool);
  if (!display_name) {
    co_return SetupFailure{"unknown_tool", fmt::format("Veltrane does not know a coding tool called {}.", tool)};
  }
  const std::string& name = *display_name;
  Programs programs = apply_default_tool_paths(host.load_agent_settings().programs);
  report_progress(progress, "checking_auth", nullptr);
  bool gemini_key = host.get_gemini_key().has_value();

  // The job captures copies of the check, programs, tool and key flag, so it owns everything it
  // reads while it runs on another thread.
  auto job = [check = options.check_sign_in, programs, tool, gemini_key] { return check(programs, tool, gemini_key); };
  std::optional<ToolSignIn> answer = co_await run_blocking_or_none(std::move(job));
  // A check that broke down is judged as a program that is not there.
  if (!answer) co_return cli_missing(tool, name);
  if (auto failure = judge_sign_in(*answer, tool, name)) co_return failure;

  // cursor and grok need nothing brought and go straight to starting the adapter.
  if (tool == "claude" || tool == "codex") {
    const std::string& configured = tool == "codex" ? programs.codex_acp : programs.claude_acp;
    if (auto failure = co_await bring_npm_adapter(*pool, tool, name, configured, progress, options)) co_return failure;
  } else if (tool == "antigravity") {
    // When a server is found and downloading is possible, ensure_agy_server still runs but sends
    // no installing_adapter event. Only a missing server is announced, with its 300 MiB size.
    const bool found = find_agy_server(pool->home, programs.antigravity_acp);
    // While this build cannot download the server, the configured (or installed) one is used as
    // it is, and without one there is nothing to announce.
    const bool can_download = agy_download_available(*options.sources.traits);
    if (!found && !can_download) co_return SetupFailure{"adapter_download_failed", std::string(kAgyNoDownloadText)};
    if (can_download) {
      if (!found) report_progress(progress, "installing_adapter", progress_detail(0, kAgyServerSizeMb));
      auto server = co_await ensure_agy_server(pool->home, options.sources);
      if (!server) co_return SetupFailure{"adapter_download_failed", server.error()};
    }
  }

  report_progress(progress, "starting_adapter", nullptr);
  set_adapter_paths(*pool, programs.claude_acp, programs.codex_acp, programs.antigravity_acp, programs.cursor_cli,
                    programs.grok_cli);
  auto started = co_await ensure_adapter_started(pool, tool);
  if (!started) {
    co_return SetupFailure{"adapter_start_failed",
                           fmt::format("{} is signed in, but its agent adapter could not start: {}", name, started.error())};
  }
  co_return std::nullopt;
}

}  // namespace veltrane::host
