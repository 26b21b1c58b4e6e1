/*
 * Decides whether an agent may work on this computer: it looks the agent up in the user's agent
 * list, checks a kept token against the workspace and mints one when needed, and adds the agent to
 * the board. The token check is a blocking HTTP call run off the coroutine through `run_blocking`;
 * the list, mint and board calls go through the backend client. `ensure_agent_token` holds the
 * service's per-agent lock for its whole check-and-mint, and `add_agent_to_board` records each
 * success in the service so the same pair is not sent again.
 */
#include "agent-host/src/setup/identity.hpp"

#include <fmt/format.h>

#include "agent-host/src/host_interface.hpp"
#include "agent-host/src/pb/client.hpp"
#include "agent-host/src/setup/service.hpp"
#include "base/async/blocking.hpp"
#include "base/http.hpp"

namespace veltrane::host {

namespace {

// The token check's outcome: the status, or the transport's failure text.
struct TokenCheck {
  // Stays 0 when no answer came; `failure` is then the only field set.
  std::uint16_t status = 0;
  std::string body;
  std::string failure;
};

// Any HTTP answer, error statuses included, gives its status and body; only a transport failure
// fills `failure`.
TokenCheck check_kept_token(const std::string& address, const std::string& token,
                            std::chrono::milliseconds limit) {
  base::HttpClient client;
  base::HttpRequest request;
  request.method = "GET";
  request.url = address;
  request.headers.emplace_back("Authorization", "Bearer " + token);
  request.total_timeout = limit;
  // Redirects stay unfollowed: the agent's token goes to the workspace's own origin only.
  request.follow_redirects = false;
  auto answer = client.send(request);
  if (!answer) return {0, {}, answer.error().text()};
  return {answer->status, std::move(answer->body), {}};
}

// A JSON body with a text `detail` gives that text, so {"detail":"agent disabled"} yields "agent
// disabled"; anything else gives the fixed text.
std::string refusal_text(const std::string& body) {
  auto parsed = base::parse_json(body);
  if (parsed) {
    const auto& detail = base::json_member(*parsed, "detail");
    if (detail.is_string()) return detail.get<std::string>();
  }
  return "the workspace refused this agent's token";
}

// Strips every trailing slash, so "ws//" becomes "ws" and the "/v1/users/me" path joins with a
// single slash.
std::string_view without_trailing_slashes(std::string_view address) {
  while (address.ends_with('/')) address.remove_suffix(1);
  return address;
}

boost::asio::awaitable<std::expected<void, std::string>> mint_agent_token(const AgentSetupService& service,
                                                                          const AgentHostSettings& settings,
                                                                          const std::string& agent_id) {
  const HostInterface& host = service.host();
  // An empty app name falls back to the fixed client name.
  std::string client_name = settings.app_name.empty() ? std::string("Veltrane Agent Host") : settings.app_name;
  base::Json body = build_mint_body(client_name, host.get_helper_name(), agent_id);
  auto minted = co_await send_pb_request(service.backend(), "POST", "/api/user/tokens", &body);
  if (!minted) {
    co_return std::unexpected(minted.error().message.empty() ? std::string("token mint failed")
                                                             : minted.error().message);
  }
  const auto& raw = base::json_member(*minted, "raw_token");
  if (!raw.is_string()) co_return std::unexpected(std::string("workspace did not return a token"));
  // A text returned by the token store means it did not keep the token, and that text becomes the
  // failure.
  if (auto failed = host.set_agent_token(settings.workspace, agent_id, raw.get<std::string>())) {
    co_return std::unexpected(std::move(*failed));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace

// Compares byte ranges, so any non-ASCII byte fails: "agent_7-b" fits, "agent.7" does not, and 41
// fitting characters do not.
bool is_fit_id(std::string_view id) {
  if (id.empty() || id.size() > 40) return false;
  for (char c : id) {
    bool fit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!fit) return false;
  }
  return true;
}

std::vector<UserAgentEntry> collect_user_agents(const base::Json& agents, const HostInterface& host,
                                                const std::string& workspace) {
  std::vector<UserAgentEntry> entries;
  if (!agents.is_array()) return entries;
  for (const auto& item : agents) {
    const auto& id = base::json_member(item, "id");
    // Items without a text `id` are skipped rather than failing the list.
    if (!id.is_string()) continue;
    UserAgentEntry entry{id.get<std::string>(), item};
    // `has_token` is written into the entry's copy of the item, with one token store lookup per
    // entry.
    entry.record["has_token"] = host.get_agent_token(workspace, entry.id).has_value();
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The first entry with a matching id, as a pointer into `entries`, valid only while that vector
// lives.
const UserAgentEntry* find_agent_entry(const std::vector<UserAgentEntry>& entries, std::string_view agent_id) {
  for (const auto& entry : entries) {
    if (entry.id == agent_id) return &entry;
  }
  return nullptr;
}

base::Json build_mint_body(std::string_view client_name, std::string_view machine, std::string_view agent_id) {
  base::Json body = base::Json::object();
  body["name"] = client_name;
  body["scope"] = "write";
  body["kind"] = "desktop";
  body["machine"] = machine;
  body["user_id"] = agent_id;
  return body;
}

boost::asio::awaitable<std::expected<UserAgentEntry, SetupFailure>> check_agent_identity(
    const AgentSetupService& service, std::string agent_id) {
  auto listed = co_await send_pb_request(service.backend(), "GET", "/api/user/agents", nullptr);
  if (!listed) {
    co_return std::unexpected(SetupFailure{"setup", fmt::format("agent list failed: {}", listed.error().display())});
  }
  // The workspace address from the current settings scopes the `has_token` lookups.
  std::string workspace = service.host().load_agent_settings().workspace;
  auto entries = collect_user_agents(base::json_member(*listed, "agents"), service.host(), workspace);
  const UserAgentEntry* entry = find_agent_entry(entries, agent_id);
  if (!entry) co_return std::unexpected(SetupFailure{"setup", "this agent is not one of yours"});
  // A copy is returned because `entries` is local and the pointer dies with it.
  co_return *entry;
}

boost::asio::awaitable<std::expected<void, std::string>> ensure_agent_token(AgentSetupService& service,
                                                                            std::string agent_id) {
  // The id is checked before taking the lock, so a bad id never waits on it.
  if (!is_fit_id(agent_id)) co_return std::unexpected(std::string("invalid agent id"));
  // Check and mint under the agent's lock: two set-ups minting at once would each keep a token,
  // and the one stored last would replace the token the other's session already uses.
  auto lock = service.token_lock(agent_id);
  // The guard lives until the coroutine ends, so the mint below also runs under the lock.
  auto guard = co_await lock->async_lock();

  const HostInterface& host = service.host();
  AgentHostSettings settings = host.load_agent_settings();
  if (auto kept = host.get_agent_token(settings.workspace, agent_id)) {
    auto address = fmt::format("{}/v1/users/me", without_trailing_slashes(settings.workspace));
    // The job captures its own copies of the address, token and limit because it runs on another
    // thread.
    auto job = [address, token = std::move(*kept), limit = service.timings().token_check] {
      return check_kept_token(address, token, limit);
    };
    TokenCheck check = co_await base::async::run_blocking(std::move(job));
    if (!check.failure.empty()) {
      co_return std::unexpected(fmt::format("could not reach the workspace: {}", check.failure));
    }
    // Any 2xx answer keeps the current token and succeeds.
    if (check.status >= 200 && check.status <= 299) co_return std::expected<void, std::string>{};
    // A 403 keeps the token and fails with the workspace's reason; only a 401 leads to a new mint.
    if (check.status == 403) co_return std::unexpected(refusal_text(check.body));
    // Other statuses, such as 500, fail without touching the kept token.
    if (check.status != 401) co_return std::unexpected(fmt::format("token check failed ({})", check.status));
    // A 401 deletes the kept token before the mint below stores a new one.
    host.delete_agent_token(settings.workspace, agent_id);
  }
  // Reached when no token is kept or after a 401.
  co_return co_await mint_agent_token(service, settings, agent_id);
}

boost::asio::awaitable<std::expected<void, std::string>> add_agent_to_board(AgentSetupService& service,
                                                                            std::string agent_id,
                                                                            std::string board_id) {
  std::string key = fmt::format("{}:{}", agent_id, board_id);
  // The enrolled check comes before the id check, so a pair that once succeeded returns at once.
  if (service.is_board_enrolled(key)) co_return std::expected<void, std::string>{};
  // Both ids are checked here because `board_id` goes into the request path.
  if (!is_fit_id(agent_id) || !is_fit_id(board_id)) co_return std::unexpected(std::string("invalid id"));
  base::Json body = base::Json::object();
  body["agent_user_id"] = agent_id;
  const std::string path = fmt::format("/v1/boards/{}/agents", board_id);
  auto added = co_await send_pb_request(service.backend(), "POST", path, &body);
  if (!added) {
    co_return std::unexpected(added.error().message.empty() ? std::string("could not add the agent to the board")
                                                            : added.error().message);
  }
  // The pair is recorded only after the backend accepts it, so a failed call is tried again on the
  // next set-up.
  service.enroll_board(std::move(key));
  co_return std::expected<void, std::string>{};
}

}  // namespace veltrane::host
