/*
 * Finds out whether each coding tool's program is signed in, which account email it uses and
 * whether it bills by API key or subscription, using environment variables, config files and short
 * status commands. ToolChecks holds the environment, program finder, clock and timings. Each probe
 * goes through `cached` with its own slot, so a result is reused until its age reaches a limit
 * chosen from the stored value. forget_tool_checks empties every slot and the program cache. The
 * free functions turn the results into JSON item lists of {key, ok, code}, and tool_checks
 * supplies the one process-wide instance.
 */
#include "agent-host/src/tools/checks.hpp"

#include <sodium.h>

#include <array>
#include <system_error>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "platform/known_folders.hpp"

namespace veltrane::host {

namespace {

namespace fs = std::filesystem;
using base::Json;
using base::json_member;

// How long a slot's result is reused, in whole seconds.
constexpr std::chrono::seconds::rep kSignedInFreshSeconds = 60;
// A result that is not a sign-in is kept for only 3 seconds, so a sign-in made after a failed
// check appears on a check within that time.
constexpr std::chrono::seconds::rep kNotSignedInFreshSeconds = 3;
constexpr std::chrono::seconds::rep kAccountEmailsFreshSeconds = 15;
// Billing kind is kept for 600 seconds regardless of its value, the empty text included.
constexpr std::chrono::seconds::rep kBillingKindFreshSeconds = 600;

// How Claude Code names a sign-in through its vendor's consumer website.
constexpr std::string_view kClaudeConsumerAuthMethod = "claude.ai";

// Whitespace-only text counts as non-empty here, unlike trimmed_text below.
bool is_nonempty_text(const Json& value) {
  return value.is_string() && !value.get_ref<const std::string&>().empty();
}

// Output or file text taken as UTF-8, trimmed and parsed; nothing when it is neither.
std::optional<Json> parse_text(std::string_view text) {
  // Invalid UTF-8 is refused before parsing; otherwise the trimmed text is parsed, so surrounding
  // whitespace does not matter.
  if (!base::is_valid_utf8(text)) return std::nullopt;
  auto parsed = base::parse_json(base::trim_white_space(text));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<Json> read_json_file(const fs::path& file) {
  auto text = base::read_whole_file(file);
  if (!text) return std::nullopt;
  return parse_text(*text);
}

// The trimmed text when it holds a non-blank one.
std::optional<std::string> trimmed_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view trimmed = base::trim_white_space(value.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// `ok` is true, false or null, and `code` carries the detail the front end shows.
Json item(std::string_view key, Json ok, std::string_view code) {
  Json object = Json::object();
  object["key"] = key;
  object["ok"] = std::move(ok);
  object["code"] = code;
  return object;
}

SignInState state_of(bool signed_in) {
  return signed_in ? SignInState::signed_in : SignInState::signed_out;
}

// Both `signed_out` and `unknown` get the short limit.
std::chrono::seconds::rep sign_in_limit(SignInState state) {
  return state == SignInState::signed_in ? kSignedInFreshSeconds : kNotSignedInFreshSeconds;
}

}  // namespace

Json sign_in_json(SignInState state) {
  // The unknown state maps to JSON null, which is neither true nor false.
  switch (state) {
    case SignInState::signed_out: return false;
    case SignInState::signed_in: return true;
    case SignInState::unknown: break;
  }
  return nullptr;
}

std::string_view sign_in_code(SignInState state) {
  switch (state) {
    case SignInState::signed_out: return "signed_out";
    case SignInState::signed_in: return "signed_in";
    case SignInState::unknown: break;
  }
  return "unknown";
}

std::optional<CursorStatus> parse_cursor_status(std::string_view output) {
  const auto document = parse_text(output);
  if (!document) return std::nullopt;
  const Json& authenticated = json_member(*document, "isAuthenticated");
  // A missing or non-boolean `isAuthenticated` makes the whole output unreadable rather than
  // counting as signed out.
  if (!authenticated.is_boolean()) return std::nullopt;
  CursorStatus status{authenticated.get<bool>(), std::nullopt};
  if (!status.signed_in) return status;
  // The email is searched for only when signed in, in this order. The first non-blank trimmed text
  // wins, so " x@y " found under `email` hides any `user.email`.
  for (const Json* candidate :
       {&json_member(*document, "email"), &json_member(*document, "userEmail"),
        &json_member(json_member(*document, "user"), "email"),
        &json_member(json_member(*document, "account"), "email")}) {
    if (auto email = trimmed_text(*candidate)) {
      status.email = std::move(email);
      break;
    }
  }
  return status;
}

std::vector<std::optional<std::string>> collect_emails(const Json& object) {
  std::vector<std::optional<std::string>> emails;
  if (!object.is_object()) return emails;
  for (const auto& [name, value] : object.items()) {
    // Only object-valued members give an entry, with nullopt where `email` is missing or blank.
    // The list length is therefore the number of accounts, with or without an email.
    if (value.is_object()) emails.push_back(trimmed_text(json_member(value, "email")));
  }
  return emails;
}

std::optional<std::vector<std::optional<std::string>>> read_grok_accounts(std::string_view text) {
  const auto document = parse_text(text);
  // Text that is not a JSON object gives nullopt. An object with no object members gives an empty
  // list, which callers read as signed out.
  if (!document || !document->is_object()) return std::nullopt;
  return collect_emails(*document);
}

std::string parse_claude_billing_kind(std::string_view output) {
  const auto document = parse_text(output);
  if (!document) return "";
  const Json& provider = json_member(*document, "apiProvider");
  // The API checks come before `loggedIn`, so a key source or a provider other than "firstParty"
  // gives "api" even when the output reports being logged out.
  if (is_nonempty_text(json_member(*document, "apiKeySource")) ||
      (is_nonempty_text(provider) && provider.get<std::string>() != "firstParty")) {
    return "api";
  }
  // Only a boolean true passes; a text "true" or a missing member gives the empty text.
  if (json_member(*document, "loggedIn") != Json(true)) return "";
  const std::string method = base::json_text(json_member(*document, "authMethod"));
  if (method.empty() || method == kClaudeConsumerAuthMethod) return "subscription";
  // Any other auth method counts as a subscription only when `subscriptionType` is present. For
  // example {"loggedIn": true, "authMethod": "x"} gives "".
  return document->is_object() && document->contains("subscriptionType") ? "subscription" : "";
}

std::string parse_codex_billing_kind(std::string_view text) {
  const auto document = parse_text(text);
  if (!document) return "";
  const std::string mode = base::json_text(json_member(*document, "auth_mode"));
  // An explicit `auth_mode` decides first. Only without a known mode are the stored key and then a
  // `tokens` object consulted.
  if (mode == "api" || mode == "apikey" || mode == "api_key") return "api";
  if (mode == "chatgpt") return "subscription";
  if (is_nonempty_text(json_member(*document, "OPENAI_API_KEY"))) return "api";
  if (json_member(*document, "tokens").is_object()) return "subscription";
  return "";
}

Json describe_tool_status(bool cli_found, SignInState auth, bool runtime_ready,
                          bool runtime_downloadable, std::uint64_t download_bytes,
                          bool skill_installed) {
  Json items = Json::array();
  // Only the first item of summarize_tool_auth (the cli item) is taken, because the auth item is
  // pushed next.
  items.push_back(summarize_tool_auth(cli_found, auth)[0]);
  items.push_back(item("auth", sign_in_json(auth), sign_in_code(auth)));
  if (runtime_ready) {
    items.push_back(item("runtime", true, "installed"));
  } else if (runtime_downloadable) {
    Json runtime = item("runtime", true, "will_download");
    // Whole MiB, rounded down: 157,286,400 bytes give 150, and anything under 1,048,576 bytes
    // gives 0.
    runtime["size_mb"] = download_bytes / 1'048'576;
    items.push_back(std::move(runtime));
  } else {
    items.push_back(item("runtime", false, "node_missing"));
  }
  items.push_back(skill_installed ? item("skill", true, "installed") : item("skill", false, "missing"));
  return items;
}

Json describe_tool_runtime(bool server_downloadable, bool server_installed, SignInState key_state) {
  Json items = Json::array();
  // The installed state is checked before the download state, so an installed server reports
  // "installed" even when it is also downloadable.
  if (server_installed) {
    items.push_back(item("server", true, "installed"));
  } else if (server_downloadable) {
    Json server = item("server", true, "will_download");
    server["size_mb"] = 300;
    items.push_back(std::move(server));
  } else {
    items.push_back(item("server", false, "unsupported"));
  }
  switch (key_state) {
    case SignInState::signed_in: items.push_back(item("key", true, "set")); break;
    case SignInState::signed_out: items.push_back(item("key", false, "missing")); break;
    case SignInState::unknown: items.push_back(item("key", nullptr, "unknown")); break;
  }
  return items;
}

Json summarize_tool_auth(bool cli_found, SignInState auth) {
  Json items = Json::array();
  items.push_back(cli_found ? item("cli", true, "found") : item("cli", false, "not_found"));
  items.push_back(item("auth", sign_in_json(auth), sign_in_code(auth)));
  return items;
}

ToolChecks::ToolChecks(const platform::Environment& environment, ProgramFinder& programs,
                       const base::Clock& clock, Timings timings)
    : environment_(environment), programs_(programs), clock_(clock), timings_(timings) {}

template <typename T, typename Probe, typename Limit>
T ToolChecks::cached(Slot<T>& slot, Limit limit_for, Probe probe) {
  // Freshness is measured from `now`, taken before the read, while a new value is stamped after
  // its probe. A slow probe's result therefore ages from when it finished.
  const auto now = clock_.steady_now();
  auto fresh = slot.stored.read([&](const auto& stored) -> std::optional<T> {
    if (!stored) return std::nullopt;
    // The age is truncated to whole seconds before the strict comparison. With a 60-second limit,
    // an age of 59.9 s reads as 59 and is reused, while 60.0 s runs the probe again.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - stored->at).count();
    if (age < limit_for(stored->value)) return stored->value;
    return std::nullopt;
  });
  if (fresh) return std::move(*fresh);
  // The probe runs outside the slot read, and its result replaces whatever the slot held, whatever
  // the value.
  T value = probe();
  const auto at = clock_.steady_now();
  slot.stored.set(typename Slot<T>::Stored{at, value});
  return value;
}

std::optional<fs::path> ToolChecks::profile() const {
  // The profile folder is resolved from the stored environment on every call; it is not
  // remembered.
  return platform::SystemKnownFolders(environment_).user_profile();
}

std::optional<std::string> ToolChecks::variable(std::string_view name) const {
  return environment_.get(name);
}

std::optional<Json> ToolChecks::read_claude_config() const {
  fs::path file;
  // A set CLAUDE_CONFIG_DIR takes precedence over the profile folder, and the file is always named
  // ".claude.json" in the chosen folder.
  if (auto dir = variable("CLAUDE_CONFIG_DIR")) {
    file = fs::path(*dir) / ".claude.json";
  } else if (auto home = profile()) {
    file = *home / ".claude.json";
  } else {
    return std::nullopt;
  }
  return read_json_file(file);
}

std::optional<fs::path> ToolChecks::codex_home() const {
  if (auto dir = variable("CODEX_HOME")) return fs::path(*dir);
  if (auto home = profile()) return *home / ".codex";
  return std::nullopt;
}

std::optional<fs::path> ToolChecks::grok_auth_path() const {
  // An empty GROK_AUTH_PATH counts as unset and falls through to the profile path.
  if (auto file = variable("GROK_AUTH_PATH"); file && !file->empty()) return fs::path(*file);
  if (auto home = profile()) return *home / ".grok" / "auth.json";
  return std::nullopt;
}

std::optional<fs::path> ToolChecks::gemini_settings_dir() const {
  if (auto dir = variable("GEMINI_HOME")) return fs::path(*dir) / "antigravity-acp";
  if (auto home = profile()) return *home / ".gemini" / "antigravity-acp";
  return std::nullopt;
}

std::optional<std::string> ToolChecks::gemini_auth_type(bool workspace_key) const {
  const auto set = [&](std::string_view name) {
    auto value = variable(name);
    // A variable holding only whitespace counts as unset.
    return value && !base::trim_white_space(*value).empty();
  };
  // The checks run in order: either key variable or a workspace key gives "api-key". Otherwise a
  // non-blank `auth.type` in settings.json gives "settings", and a missing or unreadable file
  // gives nullopt.
  if (set("GEMINI_API_KEY")) return "api-key";
  if (set("GOOGLE_API_KEY") || workspace_key) return "api-key";
  if (auto dir = gemini_settings_dir()) {
    if (auto settings = read_json_file(*dir / "settings.json")) {
      if (trimmed_text(json_member(json_member(*settings, "auth"), "type"))) return "settings";
    }
  }
  return std::nullopt;
}

std::optional<std::string> ToolChecks::gemini_auth_method_id(bool workspace_key) const {
  // Only the API-key setup has a method id; "settings" and nullopt both give nullopt.
  if (gemini_auth_type(workspace_key) == "api-key") return "gemini-api-key";
  return std::nullopt;
}

bool ToolChecks::has_skill_file(std::string_view brand) const {
  std::array<std::string_view, 2> folders;
  if (brand == "claude") {
    folders = {".claude", ".agents"};
  } else if (brand == "codex") {
    folders = {".agents", ".codex"};
  } else {
    return false;
  }
  const auto home = profile();
  if (!home) return false;
  // The first folder holding the skill file wins. Filesystem errors go into `error` and read as
  // the file being absent, never as an exception.
  for (std::string_view folder : folders) {
    std::error_code error;
    if (fs::exists(*home / folder / "skills" / "veltrane" / "SKILL.md", error)) return true;
  }
  return false;
}

namespace {

// A status command's process: its program, the inherited environment with the caller's
// variables and the child PATH, no terminal, and killed with its group if left behind.
base::SpawnOptions status_process(const fs::path& program, std::vector<std::string> args,
                                  const std::vector<std::pair<std::string, std::string>>& variables,
                                  const std::string& child_path) {
  base::SpawnOptions options;
  options.program = program.string();
  options.args = std::move(args);
  std::vector<std::string> environment = base::current_environment();
  // The caller's variables are applied over the inherited environment, and PATH is set last, so a
  // PATH among them is replaced by the child path.
  for (const auto& [name, value] : variables) base::set_environment_variable(environment, name, value);
  base::set_environment_variable(environment, "PATH", child_path);
  options.environment = std::move(environment);
  // With stdin null, a command that reads input sees end of input instead of waiting on the
  // terminal.
  options.stdin_mode = base::StdioMode::null;
  options.stdout_mode = base::StdioMode::pipe;
  options.stderr_mode = base::StdioMode::null;
  options.new_session = true;
  options.kill_on_drop = true;
  return options;
}

}  // namespace

std::optional<std::string> ToolChecks::run_status_command(const StatusCommand& command,
                                                          std::chrono::milliseconds time_out) const {
  const base::SpawnOptions options =
      status_process(command.program, command.args, command.environment, programs_.build_child_path());
  base::RunOptions run;
  run.timeout = time_out;
  auto result = base::run_process(options, run);
  // Spawn failure and timeout give nullopt. The exit status is not checked, so a failing command's
  // output is still returned for parsing.
  if (!result || result->timed_out) return std::nullopt;
  return std::move(result->out);
}

std::optional<std::string> ToolChecks::status_output(
    std::string_view program, std::vector<std::string> args,
    std::vector<std::pair<std::string, std::string>> env) {
  // A program the finder cannot locate gives nullopt without spawning anything.
  auto path = programs_.find_program(program, common::LaunchTool::claude_code);
  if (!path) return std::nullopt;
  return run_status_command(StatusCommand{*path, std::move(args), std::move(env)},
                            timings_.status_command);
}

SignInState ToolChecks::check_claude_sign_in(std::string_view program) {
  // The same command runs for claude_billing_kind, but each has its own slot and limit, so one
  // does not reuse the other's output.
  return cached(claude_sign_in_, sign_in_limit, [&] {
    const auto output = status_output(program, {"auth", "status", "--json"}, {});
    if (!output) return SignInState::unknown;
    const auto document = parse_text(*output);
    if (!document) return SignInState::unknown;
    const Json& logged_in = json_member(*document, "loggedIn");
    // A missing or non-boolean `loggedIn` gives unknown even when a key source is present.
    if (!logged_in.is_boolean()) return SignInState::unknown;
    const Json& provider = json_member(*document, "apiProvider");
    return state_of(is_nonempty_text(json_member(*document, "apiKeySource")) ||
                    (is_nonempty_text(provider) && provider.get<std::string>() != "firstParty") ||
                    logged_in.get<bool>());
  });
}

SignInState ToolChecks::check_codex_sign_in(std::string_view program) {
  return cached(codex_sign_in_, sign_in_limit, [&] { return probe_codex_sign_in(program); });
}

SignInState ToolChecks::probe_codex_sign_in(std::string_view program) {
  // An existing auth.json counts as signed in without running the program; only when it is missing
  // does `login status` decide.
  if (auto home = codex_home()) {
    std::error_code error;
    if (fs::is_regular_file(*home / "auth.json", error)) return SignInState::signed_in;
  }
  const auto path = programs_.find_program(program, common::LaunchTool::codex_cli);
  if (!path) return SignInState::unknown;
  base::SpawnOptions options = status_process(*path, {"login", "status"}, {}, programs_.build_child_path());
  // Only the exit status is used, so the output is discarded instead of being piped.
  options.stdout_mode = base::StdioMode::null;
  base::RunOptions run;
  run.timeout = timings_.codex_login_status;
  const auto result = base::run_process(options, run);
  if (!result || result->timed_out) return SignInState::unknown;
  // A zero exit status means signed in and any other exit status means signed out; a missing
  // program or a timeout gives unknown.
  return state_of(result->status.success());
}

SignInState ToolChecks::check_antigravity_setup(bool workspace_key,
                                                const std::optional<std::string>& agy_archive_url) {
  // A cached answer is reused for its whole window whatever `workspace_key` or archive URL a later
  // call passes.
  return cached(antigravity_setup_, sign_in_limit, [&] {
    // Without an archive URL the state is unknown even when a key is set.
    if (!agy_archive_url) return SignInState::unknown;
    return state_of(gemini_auth_type(workspace_key).has_value());
  });
}

std::optional<CursorStatus> ToolChecks::check_cursor_sign_in(std::string_view program) {
  // A failed probe (nullopt) gets the short limit just as a signed-out status does.
  const auto limit = [](const std::optional<CursorStatus>& status) {
    return status && status->signed_in ? kSignedInFreshSeconds : kNotSignedInFreshSeconds;
  };
  return cached(cursor_status_, limit, [&]() -> std::optional<CursorStatus> {
    const auto output = status_output(program, {"status", "--format", "json"}, {{"NO_OPEN_BROWSER", "1"}});
    if (!output) return std::nullopt;
    return parse_cursor_status(*output);
  });
}

SignInState ToolChecks::cursor_sign_in_state(std::string_view program) {
  const auto status = check_cursor_sign_in(program);
  if (!status) return SignInState::unknown;
  return state_of(status->signed_in);
}

SignInState ToolChecks::check_grok_sign_in(std::string_view program) {
  return cached(grok_sign_in_, sign_in_limit, [&] {
    if (auto file = grok_auth_path()) {
      if (auto text = base::read_whole_file(*file)) {
        // A readable auth file decides: at least one account member means signed in, an object
        // with none means signed out.
        if (auto accounts = read_grok_accounts(*text)) return state_of(!accounts->empty());
      }
    }
    // With no usable auth file, a program that is found means signed out, and a program that is
    // not found means unknown.
    return programs_.find_program(program, common::LaunchTool::claude_code) ? SignInState::signed_out
                                                                            : SignInState::unknown;
  });
}

std::optional<std::string> ToolChecks::claude_account_email() const {
  const auto config = read_claude_config();
  if (!config) return std::nullopt;
  // The stored email is returned as is; it is not trimmed, though a blank one is refused.
  const Json& email = json_member(json_member(*config, "oauthAccount"), "emailAddress");
  if (!is_nonempty_text(email)) return std::nullopt;
  return email.get<std::string>();
}

std::optional<std::string> ToolChecks::codex_account_email() const {
  const auto home = codex_home();
  if (!home) return std::nullopt;
  const auto auth = read_json_file(*home / "auth.json");
  if (!auth) return std::nullopt;
  const Json& token = json_member(json_member(*auth, "tokens"), "id_token");
  if (!token.is_string()) return std::nullopt;
  const std::string_view text = token.get_ref<const std::string&>();
  // The middle segment of the dot-separated token is taken. For "h.p.s" the payload is "p", and a
  // token with only one dot runs to its end.
  const std::size_t first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = text.substr(first + 1);
  payload = payload.substr(0, payload.find('.'));
  // Base64 decoding never lengthens its input, so a buffer the payload's size is large enough; for
  // example, 4 payload characters decode to at most 3 bytes.
  std::string decoded(payload.size(), '\0');
  std::size_t length = 0;
  // The URL-safe alphabet without padding is used, and no characters are ignored, so any other
  // character makes the decode fail and the answer nullopt.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(),
                        payload.data(), payload.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    return std::nullopt;
  }
  // The buffer is cut to the decoded length before the claims are parsed as JSON.
  decoded.resize(length);
  const auto claims = parse_text(decoded);
  if (!claims) return std::nullopt;
  const Json& email = json_member(*claims, "email");
  if (!is_nonempty_text(email)) return std::nullopt;
  return email.get<std::string>();
}

std::optional<std::string> ToolChecks::grok_account_email() const {
  const auto file = grok_auth_path();
  if (!file) return std::nullopt;
  const auto text = base::read_whole_file(*file);
  if (!text) return std::nullopt;
  const auto accounts = read_grok_accounts(*text);
  if (!accounts) return std::nullopt;
  // The first account that has an email is used; accounts without one are skipped.
  for (const auto& email : *accounts) {
    if (email) return email;
  }
  return std::nullopt;
}

ToolAccounts ToolChecks::tool_account_emails(std::string_view cursor_program) {
  const auto limit = [](const ToolAccounts&) { return kAccountEmailsFreshSeconds; };
  return cached(account_emails_, limit, [&] {
    ToolAccounts accounts;
    accounts.claude = claude_account_email();
    accounts.codex = codex_account_email();
    // The cursor email comes from the status slot, so it can be up to that slot's age, not this
    // slot's 15 seconds.
    if (auto cursor = check_cursor_sign_in(cursor_program)) accounts.cursor = cursor->email;
    accounts.grok = grok_account_email();
    return accounts;
  });
}

std::string ToolChecks::claude_billing_kind(std::string_view program) {
  const auto limit = [](const std::string&) { return kBillingKindFreshSeconds; };
  // An empty result (no program, no output or an unknown kind) is cached for the full window too.
  return cached(claude_billing_, limit, [&]() -> std::string {
    const auto output = status_output(program, {"auth", "status", "--json"}, {});
    if (!output) return "";
    return parse_claude_billing_kind(*output);
  });
}

std::string ToolChecks::codex_billing_kind() {
  const auto limit = [](const std::string&) { return kBillingKindFreshSeconds; };
  return cached(codex_billing_, limit, [&]() -> std::string {
    const auto home = codex_home();
    if (!home) return "";
    const auto text = base::read_whole_file(*home / "auth.json");
    if (!text) return "";
    return parse_codex_billing_kind(*text);
  });
}

std::string ToolChecks::tool_billing_kind(std::string_view brand, std::string_view claude_program) {
  // An empty brand is treated as the default tool whose billing is read through its status
  // command.
  if (brand.empty() || brand == "claude") return claude_billing_kind(claude_program);
  if (brand == "codex") return codex_billing_kind();
  // Brands other than these two have no billing kind and are never cached.
  return "";
}

ToolSignIns ToolChecks::read_tool_sign_ins(std::string_view claude_program,
                                           std::string_view codex_program,
                                           std::string_view cursor_program,
                                           std::string_view grok_program, bool workspace_key,
                                           const std::optional<std::string>& agy_archive_url) {
  ToolSignIns sign_ins;
  // Each check uses its own slot, so this call reuses whatever is still fresh and probes only the
  // rest.
  sign_ins.claude = check_claude_sign_in(claude_program);
  sign_ins.codex = check_codex_sign_in(codex_program);
  sign_ins.antigravity = check_antigravity_setup(workspace_key, agy_archive_url);
  sign_ins.cursor = cursor_sign_in_state(cursor_program);
  sign_ins.grok = check_grok_sign_in(grok_program);
  // The cursor status is already cached by the sign-in step above it, so the email lookup inside
  // usually reuses it instead of running the command again.
  sign_ins.accounts = tool_account_emails(cursor_program);
  return sign_ins;
}

void ToolChecks::forget_tool_checks() {
  // The program cache is cleared as well, so the next checks also search for the programs again.
  programs_.clear_program_cache();
  codex_sign_in_.stored.set(std::nullopt);
  claude_sign_in_.stored.set(std::nullopt);
  antigravity_setup_.stored.set(std::nullopt);
  cursor_status_.stored.set(std::nullopt);
  grok_sign_in_.stored.set(std::nullopt);
  account_emails_.stored.set(std::nullopt);
  claude_billing_.stored.set(std::nullopt);
  codex_billing_.stored.set(std::nullopt);
}

ToolChecks& tool_checks() {
  // Built once with default Timings on the first call; the free functions below all forward to
  // this instance.
  static ToolChecks checks(platform::process_environment(), program_finder(), base::system_clock());
  return checks;
}

std::optional<Json> read_claude_config() { return tool_checks().read_claude_config(); }
std::optional<fs::path> codex_home() { return tool_checks().codex_home(); }
std::optional<fs::path> grok_auth_path() { return tool_checks().grok_auth_path(); }
std::optional<std::string> gemini_auth_method_id(bool workspace_key) {
  return tool_checks().gemini_auth_method_id(workspace_key);
}
void forget_tool_checks() { tool_checks().forget_tool_checks(); }

}  // namespace veltrane::host
