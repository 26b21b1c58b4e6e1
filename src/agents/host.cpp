/*
 * Builds the two objects the helper gives the agent host for one workspace. HelperHostInterface
 * answers each query by reading the agents files under the helper home again. It lays the
 * workspace's own program choices over the ones recorded in agents.json. It sends every token
 * change through change_agent_tokens, so each change runs under that function's locks.
 * WorkspaceSessionProvider runs its fetch_token calls one at a time behind an async mutex and
 * reuses its cached session while it can; otherwise it POSTs to the workspace on a blocking runner
 * and turns each unsuccessful answer into a failure text.
 */
#include "src/agents/host.hpp"

#include <fmt/format.h>

#include "agent-host/src/pb/client.hpp"
#include "agent-host/src/tools/awake.hpp"
#include "base/async/blocking.hpp"
#include "base/async/mutex.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "src/agents/agents.hpp"
#include "src/agents/files.hpp"
#include "src/jobs/workers.hpp"

namespace veltrane::helper {

namespace {

namespace asio = boost::asio;

class HelperHostInterface final : public host::HostInterface {
 public:
  HelperHostInterface(std::filesystem::path helper_home, WorkspaceConfig config, std::string helper_name)
      : helper_home_(std::move(helper_home)), config_(std::move(config)), helper_name_(std::move(helper_name)) {}

  // An empty stored key counts as no key, so callers get either a non-empty key or none.
  std::optional<std::string> get_gemini_key() const override {
    auto key = get_agent_token(config_.workspace, std::string(kGeminiTokenName));
    if (!key || key->empty()) return std::nullopt;
    return key;
  }

  // Both files are read on every call, and a missing or invalid file gives defaults, so this never
  // fails.
  host::AgentHostSettings load_agent_settings() const override {
    const AgentsConfig agents = read_agents_file(helper_home_);
    const WorkspaceSettings settings = read_agent_settings(helper_home_, config_.workspace);
    // The workspace's program wins when it is non-empty: a codex_cli choice of "" with
    // "/usr/bin/codex" recorded gives "/usr/bin/codex". Only the four coding CLIs are overridden;
    // every other programs field keeps its agents.json value.
    auto chosen = [](const std::string& workspace_path, const std::string& recorded) {
      return workspace_path.empty() ? recorded : workspace_path;
    };
    host::AgentHostSettings out;
    out.workspace = config_.workspace;
    out.programs = agents.programs;
    out.programs.claude_code = chosen(settings.tool_paths.claude_code, agents.programs.claude_code);
    out.programs.codex_cli = chosen(settings.tool_paths.codex_cli, agents.programs.codex_cli);
    out.programs.cursor_cli = chosen(settings.tool_paths.cursor_cli, agents.programs.cursor_cli);
    out.programs.grok_cli = chosen(settings.tool_paths.grok_cli, agents.programs.grok_cli);
    out.clone_roots = settings.clone_roots;
    out.app_name = "Veltrane Helper";
    out.helper_id = config_.helper_id;
    out.task_limit = settings.task_limit;
    out.linked = agents.linked;
    out.keep_awake = settings.keep_awake;
    out.keeps_running = true;
    out.autostart = false;
    return out;
  }

  std::string get_helper_name() const override { return helper_name_; }

  // Uses the unchecked reader, so an unreadable or invalid token file looks the same as a missing
  // token.
  std::optional<std::string> get_agent_token(const std::string& scope, const std::string& name) const override {
    const AgentTokens tokens = read_agent_tokens(helper_home_);
    auto found = tokens.find(agent_token_key(scope, name));
    if (found == tokens.end()) return std::nullopt;
    return found->second;
  }

  std::optional<std::string> set_agent_token(const std::string& scope, const std::string& name,
                                             const std::string& token) const override {
    // The change always answers true, so the file is written even when the token was already
    // stored; the answer is change_agent_tokens' failure text, if any.
    return change_agent_tokens(helper_home_, [&](AgentTokens& tokens) {
      tokens.insert_or_assign(agent_token_key(scope, name), token);
      return true;
    });
  }

  // Answers true only when an entry was erased, so deleting an absent token writes nothing; any
  // failure is dropped.
  void delete_agent_token(const std::string& scope, const std::string& name) const override {
    (void)change_agent_tokens(helper_home_, [&](AgentTokens& tokens) { return tokens.erase(agent_token_key(scope, name)) > 0; });
  }

  // Reads the settings again, so the hold follows the workspace's current keep_awake choice.
  std::unique_ptr<host::KeepAwakeHold> hold_keep_awake() const override {
    return host::hold_keep_awake(load_agent_settings().keep_awake);
  }

  bool is_kept_awake() const override { return host::is_kept_awake(); }

  std::uint32_t count_other_running_tasks() const override {
    return helper::count_other_running_tasks(config_.workspace);
  }

  std::map<std::string, std::string> get_storage_roots() const override { return config_.roots; }

 private:
  const std::filesystem::path helper_home_;
  const WorkspaceConfig config_;
  const std::string helper_name_;
};

class WorkspaceSessionProvider final : public host::TokenProvider {
 public:
  WorkspaceSessionProvider(std::string address, std::string secret, base::HttpClient client)
      : address_(std::move(address)), secret_(std::move(secret)), client_(std::move(client)) {}

  // The lock makes concurrent callers wait, so a caller that waited will usually find the session
  // its predecessor fetched.
  asio::awaitable<std::expected<host::PbSession, std::string>> fetch_token(std::optional<std::string> stale) override {
    auto guard = co_await lock_.async_lock(asio::use_awaitable);
    if (session_) {
      // `stale` is the token the caller saw refused; when the cache already holds a different
      // token, another call has renewed it, and the cached session is answered without a request.
      // When it equals the cached token, a new session is fetched.
      if (stale && *stale != session_->token) co_return *session_;
      // Without `stale`, the cached session serves until its token comes within kTokenRenewMargin
      // of expiry.
      if (!stale && !host::token_expires_within(session_->token, host::kTokenRenewMargin)) co_return *session_;
    }
    base::HttpRequest request;
    request.method = "POST";
    request.url = fmt::format("{}/v1/helpers/self/session", address_);
    request.headers.push_back({"Authorization", fmt::format("Helper {}", secret_)});
    // The lambda captures the client and the request by value, so the blocking exchange holds its
    // own copies.
    auto exchange = [client = client_, request] { return client.send(request); };
    auto answer = co_await base::async::run_blocking(std::move(exchange));
    if (!answer) co_return std::unexpected(fmt::format("could not reach the workspace: {}", answer.error().text()));
    // A body that is not JSON becomes a null Json, so the member lookups below find nothing
    // instead of failing.
    const base::Json body = base::parse_json(answer->body).value_or(base::Json());
    const base::Json& detail = base::json_member(body, "detail");
    // Checked before the general status test, so that this refusal comes back as the bare code
    // "agents_off".
    if (answer->status == 403 && detail.is_object() && base::json_member(detail, "code") == "agents_off") {
      co_return std::unexpected(std::string("agents_off"));
    }
    if (answer->status < 200 || answer->status > 299) {
      std::string message;
      // `detail.message` is preferred over a text `detail`; with neither, the message is empty and
      // the trim drops the trailing space.
      if (const auto& inner = base::json_member(detail, "message"); inner.is_string()) {
        message = inner.get<std::string>();
      } else if (detail.is_string()) {
        message = detail.get<std::string>();
      }
      const std::string text =
          fmt::format("the workspace gave no session ({}) {}", status_with_reason(answer->status), message);
      co_return std::unexpected(std::string(base::trim_white_space(text)));
    }
    const std::string token = base::json_text(base::json_member(body, "token"));
    const std::string user = base::json_text(base::json_member(body, "user"));
    // The cache is replaced only here, on success, so every failure above keeps the previous
    // session.
    if (token.empty() || user.empty()) co_return std::unexpected(std::string("the workspace answered without a session"));
    session_ = host::PbSession{token, user};
    co_return *session_;
  }

 private:
  const std::string address_;
  const std::string secret_;
  const base::HttpClient client_;
  base::async::AsyncMutex lock_;
  std::optional<host::PbSession> session_;  // guarded by lock_
};

}  // namespace

std::shared_ptr<host::HostInterface> build_host_interface(const std::filesystem::path& helper_home,
                                                          const WorkspaceConfig& config) {
  // An empty configured name falls back to the computer's name.
  std::string name = config.name.empty() ? get_computer_name() : config.name;
  return std::make_shared<HelperHostInterface>(helper_home, clone_workspace_config(config), std::move(name));
}

base::HttpClient agents_http_client() {
  base::HttpClientOptions options;
  options.total_timeout = std::chrono::seconds(30);
  return base::HttpClient(options);
}

std::shared_ptr<host::TokenProvider> new_workspace_session_provider(std::string_view workspace, std::string_view secret,
                                                                    base::HttpClient client) {
  return std::make_shared<WorkspaceSessionProvider>(without_trailing_slashes(workspace), std::string(secret),
                                                    std::move(client));
}

std::shared_ptr<host::TokenProvider> new_workspace_session_provider(std::string_view workspace, std::string_view secret) {
  return new_workspace_session_provider(workspace, secret, agents_http_client());
}

std::string without_trailing_slashes(std::string_view address) {
  while (address.ends_with('/')) address.remove_suffix(1);
  return std::string(address);
}

std::string status_with_reason(std::uint16_t status) {
  const auto reason = base::reason_phrase(status);
  // A status whose reason phrase is empty gives "{status} <unknown status code>".
  return fmt::format("{} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

}  // namespace veltrane::helper
