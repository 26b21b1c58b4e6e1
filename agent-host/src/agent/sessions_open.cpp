/*
 * Opens a fresh ACP session in two stretches. prepare_open runs under the pool's lock: it makes
 * room among the sessions, starts the adapter, checks its HTTP MCP support, builds the folder, the
 * MCP server list and the `session/new` params, and picks the sign-in, handing all of it over as a
 * Prepared. open_session then sends `authenticate` and `session/new` with the lock let go. It
 * takes the lock again only to store the record and bind its route. sign_in_params and
 * sign_in_failure_text supply each brand's sign-in request and error sentence.
 */
#include "agent-host/src/agent/sessions_open.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "agent-host/src/agent/adapter_start.hpp"
#include "agent-host/src/agent/sessions.hpp"
#include "agent-host/src/agent/sessions_routing.hpp"
#include "agent-host/src/log.hpp"
#include "agent-host/src/tools/checks.hpp"
#include "base/async/blocking.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace veltrane::host {

namespace fs = std::filesystem;

namespace {

// Anything other than the JSON boolean true at agentCapabilities.mcpCapabilities.http counts as no
// HTTP MCP support, so a text "true" or a missing member also fails the open.
bool accepts_http_mcp(const Json& init_result) {
  const Json& mcp = base::json_member(base::json_member(init_result, "agentCapabilities"), "mcpCapabilities");
  return base::json_member(mcp, "http") == Json(true);
}

// What the first stretch under the pool's lock hands to the requests made without it.
struct Prepared {
  AgentKey key;
  std::uint64_t adapter_id = 0;
  std::shared_ptr<AgentRuntime> runtime;
  std::shared_ptr<std::atomic<bool>> authenticated;
  fs::path cwd;
  std::vector<std::string> denied;
  std::optional<std::string> session_token;
  Json mcp_servers;
  Json new_params;
  std::optional<Json> sign_in;
};

// Steps 1 to 14 of opening: everything that needs the pool's lock before the agent is asked.
boost::asio::awaitable<std::expected<Prepared, std::string>> prepare_open(std::shared_ptr<AgentPool> pool,
                                                                          OpenSessionRequest& request) {
  auto guard = co_await pool->lock.async_lock();
  AgentPoolState& state = pool->state;
  Prepared out;
  out.key = request.agent_key ? std::move(*request.agent_key) : clone_agent_key(state.current_key);
  if (auto normal = normalize_agent_key(out.key); !normal) co_return std::unexpected(std::move(normal.error()));
  state.current_key = clone_agent_key(out.key);

  // Only `busy` is tested, so parked and lane-held records count too. With 64 such records the
  // longest-idle one is closed before the new session is added.
  const auto idle = std::ranges::count_if(state.sessions, [](const auto& entry) { return !entry.second.busy; });
  if (static_cast<std::size_t>(idle) >= kMaxIdleSessions) {
    if (auto dropped = longest_idle_session(state.sessions)) {
      log_agent_line(fmt::format("[veltrane agent] {} idle sessions open, dropping the longest-idle one ({})",
                                 kMaxIdleSessions, *dropped));
      // Closing lets the lock go while the adapter answers, so the table may have changed by the
      // time enforce_session_limit reads it.
      co_await close_session_in_adapter(*pool, guard, std::move(*dropped));
    }
  }
  // With no session to leave out, this parks live, unbusy, lane-free sessions beyond three, making
  // room for the one being opened.
  co_await enforce_session_limit(*pool, guard, std::nullopt);

  std::optional<std::string> no_session;
  AgentKey started_key = out.key;
  // Starting the adapter can let the lock go, so the adapter is looked up anew just below rather
  // than trusted from earlier.
  if (auto started = co_await ensure_adapter(std::move(no_session), *pool, guard, std::move(started_key)); !started)
    co_return std::unexpected(std::move(started.error()));
  const AgentAdapter* adapter = find_adapter(state.adapters, out.key);
  if (adapter == nullptr) co_return std::unexpected(std::string("agent is not running"));
  // The process the session will be opened on; the record names it only if it is still the one
  // running when the session is stored.
  out.adapter_id = adapter->id;
  if (!accepts_http_mcp(adapter->init_result))
    co_return std::unexpected(std::string("this agent does not support HTTP MCP servers"));

  if (request.cwd) {
    out.cwd = std::move(*request.cwd);
  } else {
    auto made = create_session_dir(pool->home, out.key.brand, *pool->options.clock);
    if (!made) co_return std::unexpected(std::move(made.error()));
    out.cwd = std::move(*made);
  }

  // Only Claude gets the placeholder in its Authorization header and keeps the real token in
  // `session_token` for the new params. Other brands get the token in the header, and their
  // `session_token` stays empty.
  const bool claude = out.key.brand == "claude";
  std::string authorization = request.session_token;
  if (claude) {
    authorization = std::string(kSessionTokenPlaceholder);
    out.session_token = request.session_token;
  }
  out.mcp_servers = Json::array();
  out.mcp_servers.push_back(
      Json(session_mcp_server(request.mcp_url, authorization, request.tool_set, request.session_text)));

  if (claude) {
    // Claude Code's user configuration can be several MiB.
    auto read = [cwd = out.cwd] { return read_project_mcp_servers(cwd); };
    // The file read runs off the event loop, but `guard` is still held, so the pool stays locked
    // until the read finishes.
    const std::vector<Json> documents = co_await base::async::run_blocking(std::move(read));
    out.denied = own_mcp_server_names(documents, request.mcp_url, request.tool_set == "task");
  }

  out.runtime = adapter->runtime;
  out.authenticated = adapter->authenticated;
  const std::string cwd_text = base::to_valid_utf8(out.cwd.string());
  out.new_params = session_new_params(cwd_text, out.mcp_servers, out.denied, out.session_token);

  // A missing shared flag counts as not signed in.
  const bool signed_in = out.authenticated && out.authenticated->load();
  // A Grok adapter that is not signed in and offers no auth method fails here with the login
  // sentence instead of attempting an `authenticate` it could not complete.
  if (out.key.brand == "grok" && !signed_in && !has_auth_method(adapter->init_result)) {
    co_return std::unexpected(std::string(
        "Authentication required: Grok Build is not signed in on this computer. Run `grok login` in a terminal, "
        "then try again."));
  }
  if (!signed_in) {
    std::optional<std::string> gemini_method;
    if (out.key.brand == "antigravity") {
      // Antigravity's method depends on whether a key source is set and yields a key. When
      // gemini_auth_method_id gives none, sign_in_params sends no sign-in.
      const GeminiKeySource source = pool->gemini_key_source.get();
      gemini_method = gemini_auth_method_id(source && source().has_value());
    }
    out.sign_in = sign_in_params(out.key.brand, gemini_method);
  }
  co_return out;
}

}  // namespace

// Grok uses build_authenticate_params, Cursor uses methodId "cursor_login", and Antigravity uses
// the given method. Any other brand, or Antigravity without a method, gets none, so open_session
// sends no `authenticate`.
std::optional<Json> sign_in_params(std::string_view brand, const std::optional<std::string>& gemini_method) {
  if (brand == "grok") return build_authenticate_params();
  Json params = Json::object();
  if (brand == "cursor") {
    params["methodId"] = "cursor_login";
    return params;
  }
  if (brand == "antigravity" && gemini_method) {
    params["methodId"] = *gemini_method;
    return params;
  }
  return std::nullopt;
}

// Other brands get an empty sentence; open_session only reaches this for brands that
// sign_in_params gave params.
std::string_view sign_in_failure_text(std::string_view brand) {
  if (brand == "grok")
    return "Authentication required: Grok Build could not use its sign-in (run `grok login` in a terminal)";
  if (brand == "cursor") return "Cursor CLI could not use its sign-in";
  if (brand == "antigravity") return "Antigravity could not use the saved API key";
  return "";
}

boost::asio::awaitable<std::expected<Json, std::string>> open_session(std::shared_ptr<AgentPool> pool,
                                                                      OpenSessionRequest request) {
  auto prepared = co_await prepare_open(pool, request);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  Prepared& open = *prepared;

  if (open.sign_in) {
    std::string method = "authenticate";
    const auto limit = std::optional{pool->options.timings.authenticate};
    auto signed_in = co_await send_agent_request(open.runtime, std::move(method), std::move(*open.sign_in), limit);
    if (!signed_in)
      co_return std::unexpected(fmt::format("{}: {}", sign_in_failure_text(open.key.brand), signed_in.error()));
    // The flag is shared with the adapter record, so later opens on the same process see it set
    // and skip the sign-in.
    if (open.authenticated) open.authenticated->store(true);
  }

  std::string method = "session/new";
  const auto limit = std::optional{pool->options.timings.session_open};
  auto answer = co_await send_agent_request(open.runtime, std::move(method), std::move(open.new_params), limit);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const Json& id = base::json_member(*answer, "sessionId");
  // The agent's id becomes the record's key and route, so a missing or non-text `sessionId` fails
  // the open and nothing is recorded.
  if (!id.is_string()) co_return std::unexpected(std::string("agent returned no sessionId"));
  std::string session_id = id.get<std::string>();
  co_await wait_for_grok_mcp(open.runtime, open.key.brand, session_id);

  AgentSession record;
  record.session_id = session_id;
  record.cwd = open.cwd;
  record.denied_mcp_servers = std::move(open.denied);
  record.session_token = std::move(open.session_token);
  record.mcp_servers = std::move(open.mcp_servers);
  const Json& modes = base::json_member(*answer, "modes");
  // `agent_modes` marks modes that came from the agent; the others come from the brand registry,
  // which set_session_mode records without asking the agent.
  record.agent_modes = modes.is_object();
  record.modes = record.agent_modes ? modes : build_session_modes(open.key.brand);
  record.models = base::json_member(*answer, "models");
  record.agent_key = std::move(open.key);

  // Everything read before the requests may be stale, so the key and the adapter below are taken
  // from the state as it is now.
  auto guard = co_await pool->lock.async_lock();
  AgentPoolState& state = pool->state;
  // Another adapter may have named its session alike: this one gets a key of its own rather than
  // taking that one's record.
  record.key = unused_session_key(state, session_id);
  // The adapter may have been replaced while the agent was asked: a record naming the new
  // process would never be reopened there.
  const AgentAdapter* adapter = find_adapter(state.adapters, record.agent_key);
  // For example, prepared on adapter 7 but with adapter 8 running now, the generation becomes 0.
  // No route is bound, and ensure_session reopens the session later.
  record.adapter_generation = adapter != nullptr && adapter->id == open.adapter_id ? open.adapter_id : 0;
  record.last_used = pool->options.clock->steady_now();
  if (record.adapter_generation != 0) bind_session_route(*pool, record.adapter_generation, session_id, record.key);

  Json reply = Json::object();
  reply["session_id"] = record.key;
  reply["modes"] = record.modes;
  reply["models"] = record.models;
  reply["cwd"] = base::to_valid_utf8(record.cwd.string());
  std::string key = record.key;
  // The key came from unused_session_key under the same hold of the lock, so no existing record is
  // replaced.
  state.sessions.insert_or_assign(std::move(key), std::move(record));
  co_return reply;
}

}  // namespace veltrane::host
