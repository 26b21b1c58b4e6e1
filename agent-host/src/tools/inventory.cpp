/*
 * Builds the agent inventory document in this order: the pool's status with the task limit, then
 * for each brand whether it can run, whether its program is found, its sign-in state, its linked
 * flag, its account e-mail and what it still lacks, and finally the away block. Settings, program
 * lookups, adapters and the Node.js runtime are read in the coroutine itself. The sign-in checks,
 * which may run status commands, go to the blocking pool in one read_tool_sign_ins call. Every
 * per-brand block goes through per_brand, so all of them carry the same five keys.
 */
#include "agent-host/src/tools/inventory.hpp"

#include "agent-host/src/agent/agy_acp.hpp"
#include "agent-host/src/agent/node_rt.hpp"
#include "agent-host/src/agent/npm_acp.hpp"
#include "agent-host/src/agent/status.hpp"
#include "agent-host/src/tools/checks.hpp"
#include "agent-host/src/tools/programs.hpp"
#include "base/async/blocking.hpp"

namespace veltrane::host {

namespace {

// The five brands in the order of the sign-in blocks.
Json per_brand(const Json& claude, const Json& codex, const Json& antigravity, const Json& cursor, const Json& grok) {
  Json object = Json::object();
  object["claude"] = claude;
  object["codex"] = codex;
  object["antigravity"] = antigravity;
  object["cursor"] = cursor;
  object["grok"] = grok;
  return object;
}

// An account is shown unless the tool is signed out.
Json account_json(SignInState state, const std::optional<std::string>& account) {
  // Only signed_out hides an e-mail, so an unknown state still shows a known one.
  if (state == SignInState::signed_out || !account) return nullptr;
  return *account;
}

// An empty path counts as not found without asking find_program.
bool found(std::string_view program, common::LaunchTool kind) {
  return !program.empty() && find_program(program, kind).has_value();
}

}  // namespace

Json build_away_object(const AgentHostSettings& settings, bool holding) {
  Json away = Json::object();
  away["autostart"] = settings.autostart;
  away["keeps_running"] = settings.keeps_running;
  away["keep_awake"] = settings.keep_awake;
  away["holding"] = holding;
  return away;
}

boost::asio::awaitable<Json> build_agent_inventory(const HostInterface& host, std::shared_ptr<AgentPool> pool,
                                                   bool fresh, const platform::RuntimeTraits& traits) {
  // This runs before any lookup below, so the program search and every check slot start over for
  // this build.
  if (fresh) forget_tool_checks();
  const AgentHostSettings settings = host.load_agent_settings();
  const Programs paths = apply_default_tool_paths(settings.programs);

  Json document = build_agent_status(*pool);
  document["capacity"]["limit"] = settings.task_limit;

  // The Node.js runtime the npm adapters need: npm or npx found, else a download for this computer.
  const bool npm_found = find_npm();
  // The download size is asked for only when npm is missing; nothing from it means no runtime can
  // be fetched either.
  const std::optional<std::uint64_t> node_download = npm_found ? std::nullopt : node_download_size(traits);
  const bool runtime_available = npm_found || node_download.has_value();

  const AdapterSettings adapters = adapter_settings(*pool);
  const bool claude_ready = adapter_available(adapters, "claude", paths.claude_acp);
  const bool codex_ready = adapter_available(adapters, "codex", paths.codex_acp);
  const bool cursor_ready = adapter_available(adapters, "cursor", paths.cursor_cli);
  const bool grok_ready = adapter_available(adapters, "grok", paths.grok_cli);
  const std::optional<std::string> agy_url = agy_archive_url(kAgyReleaseBase, traits);
  // Offered only when this build can check the server it would download.
  const bool antigravity_ready =
      found(paths.antigravity_acp, common::LaunchTool::claude_code) || agy_download_available(traits);

  Json brands = Json::object();
  // Claude and Codex also count as runnable when their npm adapter could run on an available
  // runtime; Cursor and Grok count only with their own adapter.
  brands["claude"] = claude_ready || runtime_available;
  brands["codex"] = codex_ready || runtime_available;
  brands["cursor"] = cursor_ready;
  brands["grok"] = grok_ready;
  brands["antigravity"] = antigravity_ready;
  document["brands"] = std::move(brands);

  Json installers = Json::object();
  installers["antigravity"] = find_agy_server(pool->home, paths.antigravity_acp);
  document["installers"] = std::move(installers);

  const bool claude_cli = found(paths.claude_code, common::LaunchTool::claude_code);
  const bool codex_cli = found(paths.codex_cli, common::LaunchTool::codex_cli);
  Json clis = Json::object();
  clis["claude"] = claude_cli;
  clis["codex"] = codex_cli;
  // Cursor, Grok and Antigravity reuse the adapter readiness above rather than a separate program
  // lookup.
  clis["cursor"] = cursor_ready;
  clis["grok"] = grok_ready;
  clis["antigravity"] = antigravity_ready;
  document["clis"] = std::move(clis);

  const bool workspace_key = host.get_gemini_key().has_value();
  // The init-captures copy the paths, so the job on the blocking pool holds its own values.
  auto checks_job = [claude = paths.claude_code, codex = paths.codex_cli, cursor = paths.cursor_cli,
                     grok = paths.grok_cli, workspace_key, agy_url] {
    return tool_checks().read_tool_sign_ins(claude, codex, cursor, grok, workspace_key, agy_url);
  };
  ToolSignIns checks;
  try {
    checks = co_await base::async::run_blocking(std::move(checks_job));
  } catch (...) {
    // A check that failed unexpectedly: every state undetermined, no account.
    checks = ToolSignIns{};
  }

  // An unknown state becomes null here, so a failed check reads as undetermined, not as signed
  // out.
  document["vendor_auth"] = per_brand(sign_in_json(checks.claude), sign_in_json(checks.codex),
                                      sign_in_json(checks.antigravity), sign_in_json(checks.cursor),
                                      sign_in_json(checks.grok));
  document["linked"] = per_brand(settings.linked.claude, settings.linked.codex, settings.linked.antigravity,
                                 settings.linked.cursor, settings.linked.grok);
  const ToolAccounts& accounts = checks.accounts;
  document["accounts"] = per_brand(account_json(checks.claude, accounts.claude),
                                   account_json(checks.codex, accounts.codex),
                                   account_json(checks.antigravity, accounts.antigravity),
                                   account_json(checks.cursor, accounts.cursor),
                                   account_json(checks.grok, accounts.grok));

  // This is zero when npm is found, so the size is the adapter's alone. For example, with npm
  // missing, an adapter of 5,000,000 bytes and a runtime of 30,000,000 bytes give 35,000,000.
  const std::uint64_t node_bytes = node_download.value_or(0);
  const Json claude_requirements = describe_tool_status(
      claude_cli, checks.claude, claude_ready, runtime_available, adapter_download_size("claude") + node_bytes,
      tool_checks().has_skill_file("claude"));
  const Json codex_requirements = describe_tool_status(
      codex_cli, checks.codex, codex_ready, runtime_available, adapter_download_size("codex") + node_bytes,
      tool_checks().has_skill_file("codex"));
  // antigravity_ready is passed as whether the server is downloadable, and the server lookup is
  // repeated to tell whether it is installed.
  const Json antigravity_requirements = describe_tool_runtime(
      antigravity_ready, find_agy_server(pool->home, paths.antigravity_acp), checks.antigravity);
  document["requirements"] =
      per_brand(claude_requirements, codex_requirements, antigravity_requirements,
                summarize_tool_auth(cursor_ready, checks.cursor), summarize_tool_auth(grok_ready, checks.grok));
  // Holding is the host's current keep-awake state, not a setting.
  document["away"] = build_away_object(settings, host.is_kept_awake());
  co_return document;
}

}  // namespace veltrane::host
