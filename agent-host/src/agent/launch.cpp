/*
 * Turns an agent key (brand, model, effort) into the command and environment that start the
 * brand's adapter, plus the session folders adapters run in. The key is expected to have been
 * normalized first, since dispatch and defaults go by exact brand strings and any unknown brand
 * falls through to the Claude path. A configured adapter path always wins and is never replaced by
 * a fallback when it cannot be found. The other brands fall back in set orders on installed
 * copies, the search path or npx. Session folders are created uniquely per caller and later pruned
 * by age, sparing any that a running session's working folder lies in.
 */
#include "agent-host/src/agent/launch.hpp"

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "agent-host/src/agent/agy_acp.hpp"
#include "agent-host/src/tools/programs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace veltrane::host {

namespace fs = std::filesystem;

namespace {

// Adapters are looked up as Claude Code's programs are; the tool only separates cache entries.
std::optional<std::string> find(std::string_view program) {
  // Every lookup goes through find_program with one fixed tool, whatever the brand.
  auto found = find_program(program, common::LaunchTool::claude_code);
  if (!found) return std::nullopt;
  return found->string();
}

}  // namespace

std::size_t AgentKeyHash::operator()(const AgentKey& key) const noexcept {
  const std::hash<std::string> hash;
  std::size_t h = hash(key.brand);
  // Mixes model, then effort, into the brand's hash: each step multiplies by 1000003 (wrapping in
  // size_t) and XORs the next part's hash, so a swapped model and effort hash differently.
  for (const std::string* part : {&key.model, &key.effort}) h = h * 1'000'003u ^ hash(*part);
  return h;
}

// Copies the brand, model and effort alone.
AgentKey clone_agent_key(const AgentKey& key) { return AgentKey{key.brand, key.model, key.effort}; }

std::expected<std::string, std::string> parse_brand(std::string_view brand) {
  static constexpr std::array<std::string_view, 5> brands = {"claude", "codex", "cursor", "grok",
                                                             "antigravity"};
  // An empty brand means Claude; matching is exact and case-sensitive, so "Claude" is refused.
  if (brand.empty()) return std::string("claude");
  for (std::string_view known : brands)
    if (brand == known) return std::string(known);
  return std::unexpected(fmt::format("unsupported agent brand `{}`", brand));
}

std::expected<void, std::string> normalize_agent_key(AgentKey& key) {
  auto brand = parse_brand(key.brand);
  if (!brand) return std::unexpected(std::move(brand.error()));
  key.brand = std::move(*brand);
  // Only Claude gets a default model here; other brands keep an empty model and let their adapter
  // choose.
  if (key.brand == "claude" && key.model.empty()) key.model = kDefaultClaudeModel;
  return {};
}

// Returns a reference into `paths`, which must outlive its use; any brand not listed, Claude
// included, gets the Claude adapter path.
const std::string& configured_adapter_path(const AdapterPaths& paths, std::string_view brand) {
  if (brand == "grok") return paths.grok_cli;
  if (brand == "codex") return paths.codex_acp;
  if (brand == "cursor") return paths.cursor_cli;
  if (brand == "antigravity") return paths.antigravity_acp;
  return paths.claude_acp;
}

std::expected<AdapterCommand, std::string> claude_codex_adapter_command(
    std::string_view brand, std::string_view configured_path, const ClaudeAdapterVersion& claude,
    const fs::path& home, const AdapterVersions& versions, const InstallHints& hints) {
  // A configured path that cannot be found is an error, not a reason to try the defaults.
  if (!configured_path.empty()) {
    if (auto found = find(configured_path)) return AdapterCommand{*found, {}};
    return std::unexpected(
        fmt::format("the configured agent adapter `{}` was not found or is not executable", configured_path));
  }
  // Any brand other than "codex" is handled as Claude.
  const bool codex = brand == "codex";
  const std::string package = adapter_package_spec(codex ? "codex" : "claude", claude.version, versions);
  const std::string_view command_name = adapter_command_name(codex ? "codex" : "claude");
  const std::string_view display = codex ? "Codex" : "Claude";

  const std::optional<fs::path> installed = adapter_command_path(home, codex ? "codex" : "claude", package);
  const std::optional<std::string> npx = find("npx");
  // Called only after `npx` is known to hold a value.
  auto through_npx = [&] { return AdapterCommand{*npx, {"-y", package}}; };

  // A pinned version passes over a command on the search path, so that an older global install
  // never shadows the version the pin asks for.
  if (!codex && claude.pinned) {
    if (installed) return AdapterCommand{installed->string(), {}};
    if (npx) return through_npx();
  }
  // Unpinned order: the command on the search path, then the installed copy, then npx.
  if (auto on_path = find(command_name)) return AdapterCommand{*on_path, {}};
  if (installed) return AdapterCommand{installed->string(), {}};
  if (npx) return through_npx();

  const auto at = package.rfind('@');
  const std::string_view package_name =
      at == std::string::npos ? std::string_view(package) : std::string_view(package).substr(0, at);
  return std::unexpected(fmt::format(
      "The {} agent adapter needs Node.js. Install Node ({}), or install the adapter globally with "
      "`npm install -g {}`, or set its full path in Veltrane Settings.",
      display, hints.node_download, package_name));
}

std::expected<AdapterCommand, std::string> grok_adapter_command(std::string_view configured_path,
                                                                const AgentKey& key,
                                                                const InstallHints& hints) {
  // A blank or whitespace-only configured path falls back to the default command name.
  std::string program = base::trimmed(configured_path);
  if (program.empty()) program = "grok";
  auto found = find(program);
  if (!found) {
    return std::unexpected(fmt::format(
        "Grok Build's `{}` command was not found on this computer. Install it from {}, or set its full "
        "path in Veltrane Settings.",
        program, hints.grok_cli_download));
  }
  // Example: model "m" and effort "high" give `--no-auto-update agent --no-leader --model m
  // --effort high stdio`; "stdio" always comes last.
  AdapterCommand command{*found, {"--no-auto-update", "agent", "--no-leader"}};
  if (std::string model = base::trimmed(key.model); !model.empty()) {
    command.args.push_back("--model");
    command.args.push_back(std::move(model));
  }
  if (std::string effort = base::trimmed(key.effort); !effort.empty()) {
    command.args.push_back("--effort");
    command.args.push_back(std::move(effort));
  }
  command.args.push_back("stdio");
  return command;
}

std::expected<AdapterCommand, std::string> cursor_adapter_command(std::string_view configured_path,
                                                                  const AgentKey& key,
                                                                  const InstallHints& hints) {
  std::string program = base::trimmed(configured_path);
  // The Cursor CLI's default command name is "agent".
  if (program.empty()) program = "agent";
  auto found = find(program);
  if (!found) {
    return std::unexpected(fmt::format(
        "the Cursor CLI `{}` was not found on this computer. Install it from {}, or set its full path in "
        "Veltrane Settings.",
        program, hints.cursor_cli_download));
  }
  // Cursor takes only a model; the key's effort is not passed. Example: model "m" gives `--model m
  // --approve-mcps --trust acp`.
  AdapterCommand command{*found, {}};
  if (std::string model = base::trimmed(key.model); !model.empty()) {
    command.args.push_back("--model");
    command.args.push_back(std::move(model));
  }
  for (const char* arg : {"--approve-mcps", "--trust", "acp"}) command.args.push_back(arg);
  return command;
}

std::expected<AdapterCommand, std::string> antigravity_adapter_command(std::string_view configured_path,
                                                                       const fs::path& home) {
  if (!configured_path.empty()) {
    if (auto found = find(configured_path)) return AdapterCommand{*found, {}};
    return std::unexpected(fmt::format(
        "the configured Antigravity agent `{}` was not found or is not executable", configured_path));
  }
  // No search-path lookup: without a configured path only the copy installed under `home` is used.
  if (auto installed = agy_server_exe_path(home)) return AdapterCommand{installed->string(), {}};
  return std::unexpected(std::string(
      "Google's Antigravity agent is not installed on this computer yet. Link Antigravity under "
      "Integrations to install it."));
}

std::expected<AdapterCommand, std::string> adapter_command_for_key(
    const AgentKey& key, const AdapterPaths& paths, const ClaudeAdapterVersion& claude, const fs::path& home,
    const AdapterVersions& versions, const InstallHints& hints) {
  // Looks up the configured path by the key's brand before dispatching; the brand is assumed
  // already normalized.
  const std::string& configured = configured_adapter_path(paths, key.brand);
  if (key.brand == "cursor") return cursor_adapter_command(configured, key, hints);
  if (key.brand == "antigravity") return antigravity_adapter_command(configured, home);
  if (key.brand == "grok") return grok_adapter_command(configured, key, hints);
  return claude_codex_adapter_command(key.brand, configured, claude, home, versions, hints);
}

void set_adapter_process_flags(base::SpawnOptions& spawn, std::chrono::milliseconds stop_grace) {
  // Every adapter gets the same flags; only the stop grace varies between calls.
  spawn.new_session = true;
  spawn.kill_on_drop = true;
  // Under a keeper, the whole tree (an npx adapter's agent is its child) ends with the helper,
  // however it ends. Without one (a program that offers none), the adapter alone dies with the
  // starting thread, one of the host's workers, which run until the host has stopped its adapters.
  spawn.keep_tree = true;
  // A wrapper script that does not exec its agent ends at once on the stop's SIGTERM: the agent
  // it started still gets the grace an adapter gets.
  spawn.stop_grace = stop_grace;
  spawn.parent_death_signal = true;
  spawn.end_at_stop = true;
}

EnvironmentList adapter_env(std::string_view brand, const AgentKey& key) {
  EnvironmentList env;
  if (brand == "codex") {
    // The Codex config is set only when a model or an effort is given; the read-only starting mode
    // is set every time.
    base::Json config = base::Json::object();
    if (!key.model.empty()) config["model"] = key.model;
    if (!key.effort.empty()) config["model_reasoning_effort"] = key.effort;
    if (!config.empty()) env.emplace_back("CODEX_CONFIG", base::dump_json_compact(config));
    env.emplace_back("INITIAL_AGENT_MODE", "read-only");
  } else if (brand == "cursor") {
    env.emplace_back("NO_OPEN_BROWSER", "1");
  } else if (brand == "antigravity") {
    env.emplace_back("NO_BROWSER", "true");
  } else if (brand == "grok") {
    // Grok Build takes its model and effort as arguments.
  } else {
    // Falls back to the default Claude model even when the key was not normalized.
    env.emplace_back("ANTHROPIC_MODEL", key.model.empty() ? std::string(kDefaultClaudeModel) : key.model);
    if (!key.effort.empty()) env.emplace_back("CLAUDE_CODE_EFFORT_LEVEL", key.effort);
  }
  return env;
}

Programs apply_default_tool_paths(Programs programs) {
  // Each pair holds a pointer into the local copy, so assigning through it changes the returned
  // Programs; an entry made only of spaces gets the default name, and a non-blank one is kept as
  // is, untrimmed.
  for (auto [entry, fallback] : {std::pair{&programs.claude_code, "claude"}, std::pair{&programs.codex_cli, "codex"},
                                 std::pair{&programs.cursor_cli, "agent"}, std::pair{&programs.grok_cli, "grok"}}) {
    if (base::trim_white_space(*entry).empty()) *entry = fallback;
  }
  return programs;
}

// npx alone is enough, as it is what the Claude and Codex adapters fall back on.
bool find_npm() { return find("npm").has_value() || find("npx").has_value(); }

std::expected<fs::path, std::string> create_session_dir(const fs::path& home, std::string_view name,
                                                        const base::Clock& clock) {
  using namespace std::chrono;
  const auto since_epoch = clock.wall_now().time_since_epoch();
  // A clock before the epoch is clamped to 0 milliseconds rather than giving a negative name.
  const long long millis = since_epoch.count() < 0 ? 0 : duration_cast<milliseconds>(since_epoch).count();
  const fs::path parent = home / "agent-sessions";
  std::error_code error;
  fs::create_directories(parent, error);
  if (error) return std::unexpected(fmt::format("could not create session dir: {}", error.message()));
  const std::string base = fmt::format("{}-{}", name, millis);
  // Each caller gets a folder of its own, also two of one name within one millisecond: a shared
  // folder would be deleted whole under the other session by whoever cleans up after it.
  for (unsigned n = 0;; ++n) {
    fs::path folder = parent / (n == 0 ? base : fmt::format("{}-{}", base, n));
    // create_directory returns false with no error when the folder exists, so the loop tries the
    // next suffix. Example: "x-5000" taken gives "x-5000-1", then "x-5000-2".
    if (fs::create_directory(folder, error)) return folder;
    if (error) return std::unexpected(fmt::format("could not create session dir: {}", error.message()));
  }
}

namespace {

// Whether `inner` is `outer` or lies inside it, component by component.
bool is_within(const fs::path& inner, const fs::path& outer) {
  // Example: outer "/a/b/" holds inner "/a/b/c", but not "/a/bc", since "bc" differs from "b".
  // Only outer's components are walked, so an inner path at least as long that shares all of them
  // counts as within.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // the empty last component of a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

fs::path comparable(const fs::path& path) {
  std::error_code error;
  // Falls back to the path as given when it cannot be resolved; lexical normalisation then strips
  // "." and "..".
  fs::path resolved = fs::weakly_canonical(path, error);
  return (error ? path : resolved).lexically_normal();
}

}  // namespace

void prune_session_dirs(const fs::path& home, const std::vector<fs::path>& in_use, const base::Clock& clock,
                        std::chrono::seconds max_age) {
  std::error_code error;
  // Without a sessions folder there is nothing to prune.
  fs::directory_iterator entries(home / "agent-sessions", error);
  if (error) return;
  std::vector<fs::path> used;
  // In-use folders are resolved once, in the same form as each candidate, so the two compare
  // component by component.
  for (const auto& cwd : in_use) used.push_back(comparable(cwd));
  const auto now = std::chrono::file_clock::from_sys(clock.wall_now());
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    // An iteration error ends the whole prune; folders not yet reached stay.
    if (error) break;
    const fs::directory_entry& entry = *it;
    std::error_code entry_error;
    // symlink_status: a link is neither followed nor removed.
    if (!fs::is_directory(entry.symlink_status(entry_error)) || entry_error) continue;
    const auto written = entry.last_write_time(entry_error);
    // Folders with a future write time, or no older than `max_age`, are kept.
    if (entry_error || written > now || now - written <= max_age) continue;
    const fs::path folder = comparable(entry.path());
    bool busy = false;
    // A folder stays while any in-use working folder is it or lies inside it.
    for (const auto& cwd : used) busy = busy || is_within(cwd, folder);
    if (busy) continue;
    // Removal errors are ignored; the folder is tried again on a later prune.
    fs::remove_all(entry.path(), entry_error);
  }
}

}  // namespace veltrane::host
