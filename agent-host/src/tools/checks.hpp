// The coding tools on this computer: whether each is signed in, with which account e-mail and
// billing kind, read from the tools' own files and status commands, and the status documents of
// the readiness check and the inventory.
//
// Nothing here writes to a tool's files, starts a sign-in, reports an error or logs: every
// failure is the state unknown (or signed out where the rules say so), the empty text or no
// e-mail. Status commands run in a session of their own (a tool that would prompt on a terminal
// fails at once), with the child PATH, and are killed at their limit. Each check keeps one
// process-wide slot, fresh for a few whole seconds of the injected monotonic clock; a slot lock
// is held only to copy or store, never during a probe. E-mails are the user's data and are never
// logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent-host/src/tools/programs.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/locked.hpp"
#include "platform/environment.hpp"

namespace veltrane::host {

// The result of a sign-in check. Signed in is the lowest bit.
enum class SignInState : std::uint8_t { signed_out = 0, signed_in = 1, unknown = 2 };

// false, true or null.
base::Json sign_in_json(SignInState state);
// "signed_out", "signed_in" or "unknown".
std::string_view sign_in_code(SignInState state);

// The known result of the Cursor CLI check; `email` only when signed in.
struct CursorStatus {
  bool signed_in = false;
  std::optional<std::string> email;
  bool operator==(const CursorStatus&) const = default;
};

// One optional e-mail per brand, in the registry's order; `antigravity` is never read.
struct ToolAccounts {
  std::optional<std::string> claude;
  std::optional<std::string> codex;
  std::optional<std::string> antigravity;
  std::optional<std::string> cursor;
  std::optional<std::string> grok;
  bool operator==(const ToolAccounts&) const = default;
};

// The five sign-in states, in the registry's order, and the e-mails.
struct ToolSignIns {
  SignInState claude = SignInState::unknown;
  SignInState codex = SignInState::unknown;
  SignInState antigravity = SignInState::unknown;
  SignInState cursor = SignInState::unknown;
  SignInState grok = SignInState::unknown;
  ToolAccounts accounts;
  bool operator==(const ToolSignIns&) const = default;
};

// A status command: the program found by find_program, its arguments and variables set on top of
// the inherited environment.
struct StatusCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> environment;
};

// Pure rules over the tools' outputs and files.

// The Cursor CLI's `status --format json` output (trimmed): unknown (nothing) when it is not
// JSON or `isAuthenticated` is not a boolean.
std::optional<CursorStatus> parse_cursor_status(std::string_view output);
// The members of Grok's sign-in object: one entry per member whose value is an object, holding
// that object's trimmed `email` when it has a non-blank one.
std::vector<std::optional<std::string>> collect_emails(const base::Json& object);
// The accounts of Grok's sign-in file, or nothing when the text is not a JSON object.
std::optional<std::vector<std::optional<std::string>>> read_grok_accounts(std::string_view text);
// "api", "subscription" or the empty text, from Claude Code's `auth status --json` output.
std::string parse_claude_billing_kind(std::string_view output);
// The same from Codex's auth.json.
std::string parse_codex_billing_kind(std::string_view text);

// The status documents.
base::Json describe_tool_status(bool cli_found, SignInState auth, bool runtime_ready,
                                bool runtime_downloadable, std::uint64_t download_bytes,
                                bool skill_installed);
base::Json describe_tool_runtime(bool server_downloadable, bool server_installed,
                                 SignInState key_state);
base::Json summarize_tool_auth(bool cli_found, SignInState auth);

// The checks of one process over an environment, the program lookup and a clock. Thread-safe.
class ToolChecks {
 public:
  struct Timings {
    // The limit of every status command but `codex login status`.
    std::chrono::milliseconds status_command{10'000};
    // `codex login status`, after which its answer is unknown.
    std::chrono::milliseconds codex_login_status{10'000};
  };

  ToolChecks(const platform::Environment& environment, ProgramFinder& programs,
             const base::Clock& clock, Timings timings);
  ToolChecks(const platform::Environment& environment, ProgramFinder& programs,
             const base::Clock& clock)
      : ToolChecks(environment, programs, clock, Timings{}) {}

  // The tools' files and folders; nothing when the profile folder they need is unknown.
  std::optional<base::Json> read_claude_config() const;
  std::optional<std::filesystem::path> codex_home() const;
  std::optional<std::filesystem::path> grok_auth_path() const;
  std::optional<std::filesystem::path> gemini_settings_dir() const;
  // "api-key", "settings" or nothing; `workspace_key`: the workspace hands the host a Gemini key.
  std::optional<std::string> gemini_auth_type(bool workspace_key) const;
  // "gemini-api-key" when the sign-in is by key, else nothing.
  std::optional<std::string> gemini_auth_method_id(bool workspace_key) const;
  // Whether the brand's Veltrane skill file is installed (claude and codex only).
  bool has_skill_file(std::string_view brand) const;

  // The command's standard output once it ended (whatever its exit code), or nothing when it
  // cannot start or is killed at `time_out`. Its output is drained while it runs.
  std::optional<std::string> run_status_command(const StatusCommand& command,
                                                std::chrono::milliseconds time_out) const;

  SignInState check_claude_sign_in(std::string_view program);
  SignInState check_codex_sign_in(std::string_view program);
  SignInState probe_codex_sign_in(std::string_view program);
  // `agy_archive_url`: the Antigravity server's download address for this platform, if any.
  SignInState check_antigravity_setup(bool workspace_key,
                                      const std::optional<std::string>& agy_archive_url);
  std::optional<CursorStatus> check_cursor_sign_in(std::string_view program);
  SignInState cursor_sign_in_state(std::string_view program);
  SignInState check_grok_sign_in(std::string_view program);

  std::optional<std::string> claude_account_email() const;
  std::optional<std::string> codex_account_email() const;
  std::optional<std::string> grok_account_email() const;
  ToolAccounts tool_account_emails(std::string_view cursor_program);

  std::string claude_billing_kind(std::string_view program);
  std::string codex_billing_kind();
  // Claude Code's for "claude" and the empty brand, Codex's for "codex", else the empty text.
  std::string tool_billing_kind(std::string_view brand, std::string_view claude_program);

  // The five states and the e-mails, as the inventory reads them.
  ToolSignIns read_tool_sign_ins(std::string_view claude_program, std::string_view codex_program,
                                 std::string_view cursor_program, std::string_view grok_program,
                                 bool workspace_key,
                                 const std::optional<std::string>& agy_archive_url);

  // Empties the program cache, then every slot, one at a time.
  void forget_tool_checks();

 private:
  template <typename T>
  struct Slot {
    struct Stored {
      std::chrono::steady_clock::time_point at;
      T value;
    };
    base::Locked<std::optional<Stored>> stored;
  };

  // Runs `probe` unless the slot holds a result fresh by `limit_for` (whole seconds, below).
  template <typename T, typename Probe, typename Limit>
  T cached(Slot<T>& slot, Limit limit_for, Probe probe);

  std::optional<std::filesystem::path> profile() const;
  std::optional<std::string> variable(std::string_view name) const;
  std::optional<std::string> status_output(std::string_view program,
                                           std::vector<std::string> args,
                                           std::vector<std::pair<std::string, std::string>> env);

  const platform::Environment& environment_;
  ProgramFinder& programs_;
  const base::Clock& clock_;
  Timings timings_;

  Slot<SignInState> codex_sign_in_;
  Slot<SignInState> claude_sign_in_;
  Slot<SignInState> antigravity_setup_;
  Slot<std::optional<CursorStatus>> cursor_status_;
  Slot<SignInState> grok_sign_in_;
  Slot<ToolAccounts> account_emails_;
  Slot<std::string> claude_billing_;
  Slot<std::string> codex_billing_;
};

// The process's checks, over the process environment, program_finder() and the system clock.
ToolChecks& tool_checks();

// The process's checks, as the rest of the agent host calls them.
std::optional<base::Json> read_claude_config();
std::optional<std::filesystem::path> codex_home();
std::optional<std::filesystem::path> grok_auth_path();
std::optional<std::string> gemini_auth_method_id(bool workspace_key);
void forget_tool_checks();

}  // namespace veltrane::host
