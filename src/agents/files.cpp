/*
 * Reads and writes the helper's small JSON records: agents.json, each workspace's
 * agent-settings.json and agent-tokens.json, plus the agent host's device id file. Parsing is
 * strict. read_members rejects non-objects, duplicate keys (found through the JsonDocument) and
 * badly typed values, and skips unknown keys. The slot tables pair JSON keys with member pointers;
 * reading and writing both use them, so the names always match. Changes are read-modify-write
 * steps held under a process-wide mutex, with a lock file added for tokens, and every save is an
 * atomic replace. The "checked" readers report bad files, while the plain ones fall back to
 * defaults.
 */
#include "src/agents/files.hpp"

#include <sodium.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "src/home/address.hpp"
#include "src/home/log.hpp"

namespace veltrane::helper {

namespace {

using base::Json;

// Small files only: anything larger is not one of ours.
constexpr std::size_t kFileLimit = 1 << 20;

// The file's text; none when it is missing. A file that is there but cannot be used (a link,
// not a regular file, too large, not UTF-8) is the failure "could not read {path}: {why}".
std::expected<std::optional<std::string>, std::string> read_text_checked(const std::filesystem::path& path) {
  // Reads at most kFileLimit bytes, that is 1 MiB.
  auto bytes = base::read_regular_file(path, kFileLimit);
  if (!bytes) {
    std::error_code error;
    // symlink_status does not follow links, so a dangling link still counts as present and is
    // reported, not treated as missing.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) return std::nullopt;
    return std::unexpected(fmt::format("could not read {}: {}", base::path_text(path), bytes.error()));
  }
  if (!base::is_valid_utf8(*bytes)) {
    return std::unexpected(fmt::format("could not read {}: it is not UTF-8 text", base::path_text(path)));
  }
  return std::optional<std::string>(std::move(*bytes));
}

// Drops the reason: a missing file and an unusable one both give none.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto text = read_text_checked(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<base::JsonDocument> read_document(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  auto document = base::parse_json_document(*text);
  if (!document) return std::nullopt;
  return std::move(*document);
}

std::string not_valid(const std::filesystem::path& path, std::string_view why) {
  return fmt::format("could not read {}: {}", base::path_text(path), why);
}

// Reads the members of one record's object: every known key through `field`, unknown keys
// skipped. False when the value is no object, a key is given twice or a field refuses its value.
// `pointer` locates the object in `document` for the duplicate check (none: a value in memory).
template <typename Field>
bool read_members(const Json& value, const base::JsonDocument* document, const std::string& pointer, Field&& field) {
  // The duplicate check needs the document's key record. Values built in memory (document null)
  // skip it.
  if (!value.is_object()) return false;
  if (document && document->duplicate_in(pointer)) return false;
  for (const auto& [key, member] : value.items()) {
    // The first refused member fails the whole record, and the remaining keys are not read.
    if (!field(key, member)) return false;
  }
  return true;
}

bool read_bool(const Json& value, bool& out) {
  if (!value.is_boolean()) return false;
  out = value.get<bool>();
  return true;
}

bool read_text_value(const Json& value, std::string& out) {
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

// Each table maps a JSON key to a string member of Record. The 7 is the slot count that both
// string tables share.
template <typename Record>
using Slots = std::array<std::pair<std::string_view, std::string Record::*>, 7>;

constexpr Slots<Programs> kProgramSlots{{{"claude_code", &Programs::claude_code},
                                         {"codex_cli", &Programs::codex_cli},
                                         {"cursor_cli", &Programs::cursor_cli},
                                         {"grok_cli", &Programs::grok_cli},
                                         {"claude_acp", &Programs::claude_acp},
                                         {"codex_acp", &Programs::codex_acp},
                                         {"antigravity_acp", &Programs::antigravity_acp}}};

constexpr Slots<ToolPaths> kToolPathSlots{{{"claude_code", &ToolPaths::claude_code},
                                           {"codex_cli", &ToolPaths::codex_cli},
                                           {"cursor_cli", &ToolPaths::cursor_cli},
                                           {"grok_cli", &ToolPaths::grok_cli},
                                           {"cursor", &ToolPaths::cursor},
                                           {"vscode", &ToolPaths::vscode},
                                           {"zed", &ToolPaths::zed}}};

// These keys, in this order, are the same names as kCodingTools.
constexpr std::array<std::pair<std::string_view, bool Linked::*>, 5> kLinkedSlots{{{"claude", &Linked::claude},
                                                                                  {"codex", &Linked::codex},
                                                                                  {"cursor", &Linked::cursor},
                                                                                  {"grok", &Linked::grok},
                                                                                  {"antigravity", &Linked::antigravity}}};

template <typename Record, std::size_t N, typename Member>
bool read_slots(const Json& value, const base::JsonDocument* document, const std::string& pointer,
                const std::array<std::pair<std::string_view, Member Record::*>, N>& slots, Record& record,
                bool (*read)(const Json&, Member&)) {
  return read_members(value, document, pointer, [&](const std::string& key, const Json& member) {
    for (const auto& [name, slot] : slots) {
      // A known key whose value has the wrong type fails the record. A key that no slot names is
      // accepted and ignored.
      if (key == name) return read(member, record.*slot);
    }
    return true;
  });
}

template <typename Record, std::size_t N, typename Member>
Json slots_json(const std::array<std::pair<std::string_view, Member Record::*>, N>& slots, const Record& record) {
  Json out = Json::object();
  // Every slot is written, including empty strings and false flags, so a saved file always has all
  // its keys.
  for (const auto& [name, slot] : slots) out[std::string(name)] = record.*slot;
  return out;
}

std::optional<WorkspaceSettings> settings_from(const Json& value, const base::JsonDocument* document) {
  WorkspaceSettings settings;
  const bool ok = read_members(value, document, "", [&](const std::string& key, const Json& member) {
    if (key == "clone_roots") {
      if (!member.is_array()) return false;
      // The default roots are dropped, so the file's array replaces them rather than adding to
      // them.
      settings.clone_roots.clear();
      for (const auto& root : member) {
        if (!root.is_string()) return false;
        settings.clone_roots.push_back(root.get<std::string>());
      }
      return true;
    }
    if (key == "clone_on_demand") return read_bool(member, settings.clone_on_demand);
    if (key == "task_limit") {
      // Must be an unsigned integer that fits in 32 bits; for example, 4294967296 fails the
      // record.
      if (!member.is_number_unsigned() || member.get<std::uint64_t>() > UINT32_MAX) return false;
      settings.task_limit = static_cast<std::uint32_t>(member.get<std::uint64_t>());
      return true;
    }
    if (key == "keep_awake") return read_bool(member, settings.keep_awake);
    if (key == "tool_paths") {
      // The nested object has its own pointer, so a key repeated inside tool_paths is caught as
      // well.
      return read_slots(member, document, "/tool_paths", kToolPathSlots, settings.tool_paths, read_text_value);
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return settings;
}

// Function-local statics are built on first use, and their initialisation is thread-safe. They
// order threads of this process only.
std::mutex& tokens_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::mutex& agents_file_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::mutex& device_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Eight random bytes are written as 16 lowercase hex digits after "c". A byte 0x0a becomes "0a",
// so every id is 17 characters long.
std::string new_device_id() {
  std::array<unsigned char, 8> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::string id = "c";
  for (unsigned char byte : bytes) id += fmt::format("{:02x}", byte);
  return id;
}

}  // namespace

// Keys look like "scope name". forget_agent_tokens relies on this, matching on the scope followed
// by a space.
std::string agent_token_key(std::string_view scope, std::string_view name) { return fmt::format("{} {}", scope, name); }

std::filesystem::path find_agent_host_home(const platform::Environment& environment,
                                           const platform::KnownFolders& folders) {
  // The environment variable comes first. Otherwise the path is the user profile's
  // .veltrane/agent-host, or the current directory when no profile is known.
  if (auto home = environment.get("VELTRANE_AGENT_HOST_HOME")) return std::filesystem::path(*home);
  return folders.user_profile().value_or(".") / ".veltrane" / "agent-host";
}

// --- agents.json ---

std::optional<AgentsConfig> agents_config_from_json(const base::JsonDocument& document) {
  AgentsConfig config;
  const bool ok = read_members(document.value, &document, "", [&](const std::string& key, const Json& member) {
    // Each nested object is checked for duplicates at its own pointer. Unknown top-level keys are
    // skipped.
    if (key == "linked") return read_slots(member, &document, "/linked", kLinkedSlots, config.linked, read_bool);
    if (key == "programs") {
      return read_slots(member, &document, "/programs", kProgramSlots, config.programs, read_text_value);
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return config;
}

std::string agents_config_text(const AgentsConfig& config) {
  Json out = Json::object();
  out["linked"] = slots_json(kLinkedSlots, config.linked);
  out["programs"] = slots_json(kProgramSlots, config.programs);
  return base::dump_json_pretty(out);
}

AgentsConfig read_agents_file(const std::filesystem::path& helper_home) {
  // Any failure, including a corrupt file, falls back to the defaults. Callers that must not lose
  // data use the checked form.
  return read_agents_file_checked(helper_home).value_or(AgentsConfig{});
}

std::expected<AgentsConfig, std::string> read_agents_file_checked(const std::filesystem::path& helper_home) {
  const auto path = helper_home / "agents.json";
  auto text = read_text_checked(path);
  if (!text) return std::unexpected(text.error());
  // A missing file is not an error: it is an empty, default record.
  if (!*text) return AgentsConfig{};
  auto document = base::parse_json_document(**text);
  if (!document) return std::unexpected(not_valid(path, document.error().description));
  auto config = agents_config_from_json(*document);
  if (!config) return std::unexpected(not_valid(path, "it is not a valid agents record"));
  return std::move(*config);
}

std::string refused_agents_change(std::string_view read_failure) {
  return fmt::format("{}; it is left as it is: mend or remove it, then try again", read_failure);
}

std::optional<std::string> change_agents_file(const std::filesystem::path& helper_home,
                                              const std::function<void(AgentsConfig&)>& change) {
  // Only one change runs at a time in this process. Another process that saves at the same moment
  // is handled by the atomic write below.
  std::lock_guard lock(agents_file_mutex());
  auto agents = read_agents_file_checked(helper_home);
  // A file that exists but does not parse is left as it is, rather than replaced by defaults that
  // would drop its contents.
  if (!agents) return refused_agents_change(agents.error());
  change(*agents);
  // The file is written even when `change` left the record as it was, as unlinking a tool that was
  // not linked does.
  return write_agents_file(helper_home, *agents);
}

std::optional<std::string> write_agents_file(const std::filesystem::path& helper_home, const AgentsConfig& config) {
  std::error_code error;
  // The home folder is created first, so the first save works on a fresh install.
  std::filesystem::create_directories(helper_home, error);
  if (error) return error.message();
  const auto path = helper_home / "agents.json";
  // A unique temporary name: a `link` command and a running helper's job may save at once.
  if (auto written = base::write_file_atomically(path, agents_config_text(config)); !written) {
    return fmt::format("could not save {}: {}", path.string(), written.error().message());
  }
  return std::nullopt;
}

// --- agent-settings.json ---

std::optional<WorkspaceSettings> workspace_settings_from_json(const Json& value) { return settings_from(value, nullptr); }

std::optional<WorkspaceSettings> workspace_settings_from_document(const base::JsonDocument& document) {
  return settings_from(document.value, &document);
}

std::string workspace_settings_text(const WorkspaceSettings& settings) {
  Json out = Json::object();
  out["clone_roots"] = settings.clone_roots;
  out["clone_on_demand"] = settings.clone_on_demand;
  out["task_limit"] = settings.task_limit;
  out["keep_awake"] = settings.keep_awake;
  out["tool_paths"] = slots_json(kToolPathSlots, settings.tool_paths);
  return base::dump_json_pretty(out);
}

std::filesystem::path agent_settings_path(const std::filesystem::path& helper_home, std::string_view workspace) {
  return workspace_folder(helper_home, workspace).dir / "agent-settings.json";
}

WorkspaceSettings read_agent_settings(const std::filesystem::path& helper_home, std::string_view workspace) {
  // The settings reader is lenient: a missing, unreadable or invalid file gives the default
  // settings.
  auto document = read_document(agent_settings_path(helper_home, workspace));
  if (!document) return {};
  return workspace_settings_from_document(*document).value_or(WorkspaceSettings{});
}

void write_agent_settings(const std::filesystem::path& helper_home, std::string_view workspace,
                          const WorkspaceSettings& settings) {
  const auto path = agent_settings_path(helper_home, workspace);
  std::error_code error;
  // Skips a write that would change nothing. The file check is needed because a missing file also
  // reads as defaults, so default settings would otherwise never be saved.
  if (read_agent_settings(helper_home, workspace) == settings && std::filesystem::is_regular_file(path, error)) return;
  std::filesystem::create_directories(path.parent_path(), error);
  if (!error) {
    if (auto written = base::write_file_atomically(path, workspace_settings_text(settings)); !written) {
      error = written.error();
    }
  }
  // Failures are only logged; the caller gets no result.
  if (error) log_agents_line(fmt::format("could not keep this workspace's settings: {}", error.message()));
}

// --- agent-tokens.json ---

std::filesystem::path agent_tokens_path(const std::filesystem::path& helper_home) {
  return helper_home / "agent-tokens.json";
}

std::string agent_tokens_text(const AgentTokens& tokens) {
  Json out = Json::object();  // ordered: the map's byte order is kept
  for (const auto& [key, token] : tokens) out[key] = token;
  return base::dump_json_compact(out);
}

AgentTokens read_agent_tokens(const std::filesystem::path& helper_home) {
  return read_agent_tokens_checked(helper_home).value_or(AgentTokens{});
}

std::expected<AgentTokens, std::string> read_agent_tokens_checked(const std::filesystem::path& helper_home) {
  const auto path = agent_tokens_path(helper_home);
  auto text = read_text_checked(path);
  if (!text) return std::unexpected(text.error());
  // A missing token file is an empty map.
  if (!*text) return AgentTokens{};
  auto value = base::parse_json(**text);
  if (!value) return std::unexpected(not_valid(path, "it is not JSON"));
  if (!value->is_object()) return std::unexpected(not_valid(path, "it is not a JSON object"));
  AgentTokens tokens;
  for (const auto& [key, token] : value->items()) {
    // Every value must be a string, or the whole file is refused and named in the error.
    if (!token.is_string()) return std::unexpected(not_valid(path, fmt::format("the value of {} is not a text", key)));
    tokens.insert_or_assign(key, token.get<std::string>());
  }
  return tokens;
}

std::optional<std::string> write_agent_tokens(const std::filesystem::path& helper_home, const AgentTokens& tokens) {
  const auto path = agent_tokens_path(helper_home);
  base::AtomicWriteOptions options;
  // Token files are saved with the writer's secret option.
  options.secret = true;
  if (auto written = base::write_file_atomically(path, agent_tokens_text(tokens), options); !written) {
    return fmt::format("could not write {}: {}", path.string(), written.error().message());
  }
  return std::nullopt;
}

std::filesystem::path agent_tokens_lock_path(const std::filesystem::path& helper_home) {
  return helper_home / "agent-tokens.json.lock";
}

namespace {

// Reads, changes and writes back (or deletes, when `remove_when_empty` and nothing is left) the
// token file while holding the process-wide tokens mutex and the lock file beside the token file,
// so that no change of another thread or process falls between the read and the write.
std::optional<std::string> change_tokens_locked(const std::filesystem::path& helper_home,
                                                const std::function<bool(AgentTokens&)>& change,
                                                bool remove_when_empty) {
  std::lock_guard lock(tokens_mutex());
  const auto lock_path = agent_tokens_lock_path(helper_home);
  // The file lock works across processes, while tokens_mutex covers threads in this process.
  auto held = base::lock_file(lock_path, true);
  std::error_code error;
  // No home: no token file either, and nobody to race with; the write below says what failed.
  if (!held && std::filesystem::exists(helper_home, error)) {
    return fmt::format("could not lock {}: {}", base::path_text(lock_path), held.error().message());
  }
  auto tokens = read_agent_tokens_checked(helper_home);
  if (!tokens) return fmt::format("{}; it is left as it is", tokens.error());
  // When `change` returns false, nothing is written or deleted, and the file stays byte for byte
  // as it was.
  if (!change(*tokens)) return std::nullopt;
  // change_agent_tokens passes false here, so an emptied map is saved as "{}" and the file is
  // kept.
  if (tokens->empty() && remove_when_empty) {
    std::error_code error;
    std::filesystem::remove(agent_tokens_path(helper_home), error);
    if (error) return fmt::format("could not delete {}: {}", base::path_text(agent_tokens_path(helper_home)), error.message());
    return std::nullopt;
  }
  return write_agent_tokens(helper_home, *tokens);
}

}  // namespace

std::optional<std::string> change_agent_tokens(const std::filesystem::path& helper_home,
                                               const std::function<bool(AgentTokens&)>& change) {
  return change_tokens_locked(helper_home, change, false);
}

std::optional<std::string> forget_agent_tokens(const std::filesystem::path& helper_home, std::string_view workspace) {
  // The trailing space keeps workspaces apart: forgetting "w1" removes "w1 x" but not "w10 x".
  const std::string prefix = fmt::format("{} ", workspace);
  return change_tokens_locked(
      helper_home,
      [&](AgentTokens& tokens) {
        // Returns true only when something was erased. Otherwise the file is left untouched.
        return std::erase_if(tokens, [&](const auto& entry) { return entry.first.starts_with(prefix); }) > 0;
      },
      true);
}

void keep_gemini_key(const std::filesystem::path& helper_home, std::string_view workspace, std::string_view key) {
  const std::string entry = agent_token_key(workspace, kGeminiTokenName);
  auto failure = change_agent_tokens(helper_home, [&](AgentTokens& tokens) {
    auto found = tokens.find(entry);
    // An empty key removes the stored entry. When there is no entry, nothing is written.
    if (key.empty()) {
      if (found == tokens.end()) return false;
      tokens.erase(found);
      return true;
    }
    // Storing the same key again skips the write.
    if (found != tokens.end() && found->second == key) return false;
    tokens.insert_or_assign(entry, std::string(key));
    return true;
  });
  if (failure) log_agents_line(fmt::format("could not keep the Gemini key: {}", *failure));
}

// --- device id ---

std::optional<std::string> read_device_file(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  // Surrounding white space is trimmed, and a blank file counts as no id.
  auto id = base::trim_white_space(*text);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

std::string read_device_id(const std::filesystem::path& agent_host_home) {
  // Threads of this process agree through the mutex. Separate processes agree through the
  // create-only write below.
  std::lock_guard lock(device_mutex());
  const auto path = agent_host_home / "device";
  if (auto id = read_device_file(path)) return *id;
  const std::string id = new_device_id();
  std::error_code error;
  std::filesystem::create_directories(agent_host_home, error);
  // A hard link fails when `device` exists, so of processes racing here exactly one fixes the id.
  const bool made = base::write_file_atomically(path, id, {.replace = false}).has_value();
  if (made) return id;
  // This process lost the race, so it returns the id that the winning process stored.
  if (auto stored = read_device_file(path)) return *stored;
  (void)base::write_file_atomically(path, id);
  return id;
}

}  // namespace veltrane::helper
