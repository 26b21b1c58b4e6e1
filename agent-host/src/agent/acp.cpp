/*
 * Builds the ACP frames this program writes and sorts each line an adapter writes into a request,
 * notification or response. Outgoing frames are ordered JSON objects, with members in insertion
 * order, dumped compactly. Incoming lines are trimmed, screened for a NUL or byte order mark, and
 * parsed under a value bound. They are then classified by which of `method`, `id` and `error` are
 * present. The remaining functions assemble the JSON bodies for initialize, session/new, the
 * session MCP server, permission and elicitation answers.
 */
#include "agent-host/src/agent/acp.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "agent-host/src/agent/pool.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace veltrane::host {
namespace {

std::string compact(const Json& value) { return base::dump_json_compact(value); }

// Moves a member out of an object we own; null when absent.
Json take_member(Json& object, const char* key) {
  auto it = object.find(key);
  // Only the value is moved out; the key stays in the object, so the caller must not read that
  // member again.
  return it == object.end() ? Json() : std::move(*it);
}

// Covers the space and the range 0x09–0x0D: tab, line feed, vertical tab, form feed and carriage
// return.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Unicode white space trimmed at both ends. A line that starts and ends with an ASCII character
// that is no space (as every JSON-RPC line does) needs no decoding: every other white space
// character is more than one byte long, and its first byte and last byte are not ASCII.
std::string_view trim_line(std::string_view line) {
  if (!line.empty()) {
    const auto first = static_cast<unsigned char>(line.front());
    const auto last = static_cast<unsigned char>(line.back());
    // Fast path: for `{"id":1}` the first byte is '{' and the last is '}', so the view is returned
    // without decoding. A line ending in "\r" falls through to the full trim.
    if (first < 0x80 && last < 0x80 && !is_ascii_space(line.front()) && !is_ascii_space(line.back()))
      return line;
  }
  return base::trim_white_space(line);
}

}  // namespace

// Members are inserted in protocol order, and the ordered JSON type keeps that order, so `jsonrpc`
// is dumped first.
std::string acp_request_frame(std::uint64_t id, std::string_view method, Json params) {
  Json frame = Json::object();
  frame["jsonrpc"] = "2.0";
  frame["id"] = id;
  frame["method"] = method;
  frame["params"] = std::move(params);
  return compact(frame);
}

std::string acp_notification_frame(std::string_view method, Json params) {
  Json frame = Json::object();
  frame["jsonrpc"] = "2.0";
  frame["method"] = method;
  frame["params"] = std::move(params);
  return compact(frame);
}

// The id is the agent's own JSON value, so a string or numeric id comes back with the same type.
std::string acp_result_frame(const Json& id, Json result) {
  Json frame = Json::object();
  frame["jsonrpc"] = "2.0";
  frame["id"] = id;
  frame["result"] = std::move(result);
  return compact(frame);
}

std::string acp_error_frame(const Json& id, std::int64_t code, std::string_view message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = message;
  Json frame = Json::object();
  frame["jsonrpc"] = "2.0";
  frame["id"] = id;
  frame["error"] = std::move(error);
  return compact(frame);
}

std::expected<std::optional<AcpMessage>, std::string> classify_acp_line(std::string_view line) {
  const std::string_view text = trim_line(line);
  // A blank line is no message, not a stream fault.
  if (text.empty()) return std::nullopt;
  // The JSON reader takes a NUL after the value for the end of the text, but what follows it is
  // still text after the value. A raw NUL has no place anywhere in a JSON text.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // Nor has a byte order mark (no white space), which the JSON reader would skip.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto parsed = base::parse_json_bounded(text, kMaxAgentLineValues);
  if (!parsed) {
    // Only the two bounds become errors; text that is not JSON is quietly no message.
    switch (parsed.error()) {
      case base::JsonRefusal::too_deep:
        return std::unexpected(fmt::format("a line nested deeper than {} levels", base::kMaxJsonDepth));
      case base::JsonRefusal::too_many_values:
        return std::unexpected(fmt::format("a line holding more than {} values", kMaxAgentLineValues));
      case base::JsonRefusal::not_json:
        break;
    }
    return std::nullopt;
  }
  if (!parsed->is_object()) return std::nullopt;  // a batch, or no message at all
  Json& value = *parsed;

  auto method = value.find("method");
  // A `method` that is not a string drops to response handling below, where it is ignored.
  if (method != value.end() && method->is_string()) {
    // Moving the value out leaves the object's structure unchanged, so the `method` iterator stays
    // usable.
    Json params = take_member(value, "params");
    auto id = value.find("id");
    // An `id` of any type, even null, makes this a request rather than a notification.
    if (id != value.end())
      return AcpRequest{method->get<std::string>(), std::move(*id), std::move(params)};
    return AcpNotification{method->get<std::string>(), std::move(params)};
  }

  auto id = value.find("id");
  if (id == value.end()) return std::nullopt;
  std::uint64_t number = 0;
  // Only non-negative integer ids match our numbering: 7 gives 7, while "7", 1.5 or -3 give no
  // message. A "-0" is read as a signed zero and accepted as 0.
  if (id->is_number_unsigned()) {
    number = id->get<std::uint64_t>();
  } else if (id->is_number_integer() && id->get<std::int64_t>() == 0) {
    number = 0;  // "-0"
  } else {
    return std::nullopt;
  }

  // An `error` member wins over `result`. An error that is not an object keeps code 0 and "unknown
  // agent error".
  auto error = value.find("error");
  if (error != value.end()) {
    AgentError agent_error{0, "unknown agent error", std::nullopt};
    if (error->is_object()) {
      auto code = error->find("code");
      if (code != error->end()) {
        // is_number_integer is also true for unsigned values, hence the exclusion. Unsigned codes
        // above INT64_MAX, such as 18446744073709551615, leave the code at 0.
        if (code->is_number_integer() && !code->is_number_unsigned()) {
          agent_error.code = code->get<std::int64_t>();
        } else if (code->is_number_unsigned() &&
                   code->get<std::uint64_t>() <=
                       static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          agent_error.code = static_cast<std::int64_t>(code->get<std::uint64_t>());
        }
      }
      auto message = error->find("message");
      if (message != error->end() && message->is_string())
        agent_error.message = message->get<std::string>();
      auto data = error->find("data");
      if (data != error->end()) agent_error.data = std::move(*data);
    }
    return AcpResponse{number, std::unexpected(std::move(agent_error))};
  }
  // Without `error`, the result is taken as is, so a response with neither member is a success
  // holding null.
  return AcpResponse{number, take_member(value, "result")};
}

std::optional<AcpMessage> parse_acp_message(std::string_view line) {
  auto classified = classify_acp_line(line);
  // A bound's error collapses to no message; the error text is discarded.
  if (!classified) return std::nullopt;
  return std::move(*classified);
}

std::string format_agent_error(const AgentError& error) {
  std::string text = fmt::format("agent error {}: {}", error.code, error.message);
  const std::string* detail = nullptr;
  if (error.data) {
    if (error.data->is_string()) {
      detail = error.data->get_ptr<const std::string*>();
    } else if (error.data->is_object()) {
      auto message = error.data->find("message");
      if (message != error.data->end() && message->is_string())
        detail = message->get_ptr<const std::string*>();
    }
  }
  // Example: code -32603, message "Internal error" and data "disk full" give "agent error -32603:
  // Internal error: disk full". Data equal to "Internal error" adds nothing.
  if (detail && !detail->empty() && *detail != error.message) {
    text += ": ";
    text += *detail;
  }
  return text;
}

Json build_initialize_params(std::string_view client_version, bool subagents) {
  Json fs = Json::object();
  fs["readTextFile"] = false;
  fs["writeTextFile"] = false;
  Json elicitation = Json::object();
  elicitation["form"] = Json::object();
  Json capabilities = Json::object();
  capabilities["fs"] = std::move(fs);
  capabilities["terminal"] = false;
  capabilities["elicitation"] = std::move(elicitation);
  // Without subagents the key is left out entirely rather than set to false.
  if (subagents) capabilities["subagents"] = Json::object();
  Json info = Json::object();
  info["name"] = "veltrane-desktop";
  info["title"] = "Veltrane Desktop";
  info["version"] = client_version;
  Json params = Json::object();
  params["protocolVersion"] = 1;
  params["clientCapabilities"] = std::move(capabilities);
  params["clientInfo"] = std::move(info);
  return params;
}

Json initialize_params(std::string_view client_version) {
  bool subagents = true;
  if (const char* value = std::getenv("VELTRANE_SUBAGENTS")) {
    const std::string_view text(value);
    // A value that is not valid UTF-8 leaves subagents on. " FLAT " trims and lowers to "flat" and
    // turns them off.
    if (base::is_valid_utf8(text) && base::to_lower_ascii(base::trim_white_space(text)) == "flat") subagents = false;
  }
  return build_initialize_params(client_version, subagents);
}

void to_json(Json& out, const McpServerEntry& entry) {
  Json headers = Json::array();
  for (const auto& [name, value] : entry.headers) {
    Json header = Json::object();
    header["name"] = name;
    header["value"] = value;
    headers.push_back(std::move(header));
  }
  // Any previous content of `out` is replaced. The name is always the fixed session name, whatever
  // the entry holds.
  out = Json::object();
  out["type"] = "http";
  out["name"] = kSessionMcpServerName;
  out["url"] = entry.url;
  out["headers"] = std::move(headers);
}

McpServerEntry session_mcp_server(std::string_view server_url, std::string_view token_text,
                                  std::string_view tool_set, std::string_view session_id) {
  McpServerEntry entry{std::string(server_url), {}};
  // Added even for an empty token, which gives the header "Bearer ".
  entry.headers.emplace_back("Authorization", fmt::format("Bearer {}", token_text));
  if (!tool_set.empty()) entry.headers.emplace_back("X-Veltrane-Tools", std::string(tool_set));
  if (!session_id.empty()) entry.headers.emplace_back("X-Veltrane-Session", std::string(session_id));
  return entry;
}

Json session_new_params(std::string_view cwd, Json mcp_servers,
                        const std::vector<std::string>& denied_server_names,
                        const std::optional<std::string>& session_token) {
  Json params = Json::object();
  params["cwd"] = cwd;
  params["mcpServers"] = std::move(mcp_servers);
  Json options = Json::object();
  // Each name is denied twice. ["git"] gives disallowedTools ["mcp__git"] and
  // settings.deniedMcpServers [{"serverName":"git"}].
  if (!denied_server_names.empty()) {
    Json tools = Json::array();
    Json denied = Json::array();
    for (const auto& name : denied_server_names) {
      tools.push_back("mcp__" + name);
      Json server = Json::object();
      server["serverName"] = name;
      denied.push_back(std::move(server));
    }
    options["disallowedTools"] = std::move(tools);
    Json settings = Json::object();
    settings["deniedMcpServers"] = std::move(denied);
    options["settings"] = std::move(settings);
  }
  if (session_token) {
    Json env = Json::object();
    env["VELTRANE_SESSION_TOKEN"] = *session_token;
    options["env"] = std::move(env);
  }
  // `_meta` is omitted when there are neither denied names nor a token.
  if (!options.empty()) {
    Json claude = Json::object();
    claude["options"] = std::move(options);
    Json meta = Json::object();
    meta["claudeCode"] = std::move(claude);
    params["_meta"] = std::move(meta);
  }
  return params;
}

std::vector<std::string> own_mcp_server_names(const std::vector<Json>& documents,
                                              std::string_view server_url, bool widened) {
  // The URL is normalised once here and compared against every server entry in every document.
  const std::string normalized = normalize_mcp_url(server_url);
  std::vector<std::string> names;
  for (const Json& document : documents) {
    // Documents that are not objects, or that lack an object `mcpServers`, add nothing.
    if (!document.is_object()) continue;
    auto servers = document.find("mcpServers");
    if (servers == document.end() || !servers->is_object()) continue;
    for (const auto& [name, config] : servers->items())
      if (is_own_mcp_server(name, config, widened, normalized)) names.push_back(name);
  }
  // The same server may be declared in several documents; sorting and removing adjacent repeats
  // leaves each name once.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Json permission_outcome(const std::optional<std::string>& option_id) {
  Json inner = Json::object();
  if (option_id) {
    inner["outcome"] = "selected";
    inner["optionId"] = *option_id;
  } else {
    inner["outcome"] = "cancelled";
  }
  Json outcome = Json::object();
  // The outcome is nested under a second `outcome` key, e.g.
  // {"outcome":{"outcome":"selected","optionId":"x"}}.
  outcome["outcome"] = std::move(inner);
  return outcome;
}

std::expected<Json, std::string> parse_elicitation_answer(const Json& answer) {
  const Json action = base::json_member(answer, "action");
  const std::string* word = action.is_string() ? action.get_ptr<const std::string*>() : nullptr;
  Json result = Json::object();
  // An `action` that is not a string leaves `word` null and ends in the final error.
  if (word && (*word == "decline" || *word == "cancel")) {
    result["action"] = *word;
    return result;
  }
  if (word && *word == "accept") {
    Json content = Json::object();
    auto it = answer.find("content");
    // A missing `content` becomes an empty object; a present one must be an object and is copied
    // from the const answer.
    if (it != answer.end()) {
      if (!it->is_object()) return std::unexpected("an accepted answer carries an object");
      content = *it;
    }
    result["action"] = "accept";
    result["content"] = std::move(content);
    return result;
  }
  return std::unexpected("an answer is accept, decline or cancel");
}

}  // namespace veltrane::host
