/*
 * Keeps the process's update state: which copy of the program may be replaced, the pending and
 * installed versions, the update.json record, and the program path and arguments noted at start.
 * SelfUpdateState guards its pending version and its cached installed version with separate
 * mutexes, and self_update_state hands out one shared instance. Whichever of note_program_at_start
 * and program_at_start runs first fixes the program path for the rest of the process.
 */
#include "src/update/self_update.hpp"

#include <fmt/format.h>

#include <sstream>

#include "base/atomic_file.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "src/jobs/manifest.hpp"

namespace veltrane::helper {

namespace fs = std::filesystem;
using base::Json;

namespace {

// The installed app's program: the path itself here (no verbatim prefix to drop on this system).
std::optional<fs::path> installed_app_program(const fs::path& program) {
  // Without the uninstaller beside it, the program is not treated as the installed app.
  if (!has_app_uninstaller(program)) return std::nullopt;
  return program;
}

std::optional<std::string> second_word(std::string_view text) {
  // For example, the output "name 1.4.0" gives "1.4.0"; output with fewer than two words gives
  // none.
  std::istringstream words{std::string(text)};
  std::string word;
  for (int i = 0; i < 2; ++i) {
    if (!(words >> word)) return std::nullopt;
  }
  return word;
}

void write_update_json(const fs::path& home, const Json& record) {
  const fs::path file = home / "update.json";
  std::error_code ignored;
  // An empty record removes update.json instead of writing an empty object.
  if (record.empty()) {
    fs::remove(file, ignored);
    return;
  }
  // Replaced whole, never written through a link planted at its name.
  (void)base::write_file_atomically(file, base::dump_json_compact(record));
}

// Filled once per process under its mutex; program holds an error until it is noted.
struct StartOfProcess {
  std::mutex mutex;
  bool noted = false;
  std::expected<fs::path, std::string> program = std::unexpected(std::string("not noted"));
  std::vector<std::string> args;
};

StartOfProcess& start_of_process() {
  static StartOfProcess start;
  return start;
}

std::expected<fs::path, std::string> running_program() {
  std::error_code error;
  // /proc/self/exe names the file being run, so after an update applied in this process it can
  // name the ".old" file.
  auto path = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error.message());
  return canonical_program_path(path);
}

}  // namespace

UpdateTarget update_target(const fs::path& program, bool managed) {
  // Unmanaged, the program itself is updated as "binary"; managed, only the installed app may be
  // replaced, and otherwise no path is given and callers skip updating.
  if (!managed) return {program, "binary"};
  if (auto app = installed_app_program(program)) return {*app, "app"};
  return {std::nullopt, "binary"};
}

std::string SelfUpdateState::pending_update_version() const {
  std::lock_guard lock(pending_mutex_);
  return pending_;
}

void SelfUpdateState::set_pending_update_version(std::string version) {
  std::lock_guard lock(pending_mutex_);
  pending_ = std::move(version);
}

std::optional<std::string> SelfUpdateState::installed_version(const fs::path& path) {
  std::lock_guard lock(installed_mutex_);
  std::error_code error;
  const auto time = fs::last_write_time(path, error);
  if (error) return std::nullopt;
  // The first call trusts this build's version at the current modification time without running
  // anything; later calls run "--version" only when that time has changed.
  if (!installed_time_) {
    installed_time_ = time;
    installed_ = std::string(kOwnVersion);
    return installed_;
  }
  if (*installed_time_ == time) return installed_;

  base::SpawnOptions options;
  options.program = path.string();
  options.args = {"--version"};
  options.stdin_mode = base::StdioMode::null;
  options.stdout_mode = base::StdioMode::pipe;
  options.stderr_mode = base::StdioMode::null;
  options.new_session = true;
  base::RunOptions run;
  // A program that hangs here would hold this lock, and with it every watcher, for good.
  run.timeout = version_limit_;
  // A failed run, a timeout or an unreadable answer keeps the last known version, but the time is
  // still recorded, so the same file is not run again until it changes.
  if (auto result = base::run_process(options, run); result && !result->timed_out) {
    if (auto word = second_word(base::to_valid_utf8(result->out))) installed_ = std::move(*word);
  }
  installed_time_ = time;
  return installed_;
}

std::optional<std::string> SelfUpdateState::installed_version_baseline(const fs::path& program) {
  // The baseline is taken once per state, at the first call, and stays none when the program is
  // not the installed app.
  std::call_once(baseline_once_, [&] {
    if (auto app = installed_app_program(program)) baseline_ = installed_version(*app);
  });
  return baseline_;
}

std::optional<std::string> SelfUpdateState::newer_installed_version(const fs::path& program) {
  const auto baseline = installed_version_baseline(program);
  if (!baseline) return std::nullopt;
  auto app = installed_app_program(program);
  if (!app) return std::nullopt;
  auto now = installed_version(*app);
  // Gives a version only when the installed one is strictly newer than the baseline; an equal or
  // unreadable version gives none.
  if (now && version_is_older(*baseline, *now)) return now;
  return std::nullopt;
}

bool SelfUpdateState::newer_build_in_place(const fs::path& program) {
  // A pending version means this process already installed a build, so no file check is needed.
  if (!pending_update_version().empty()) return true;
  return newer_installed_version(program).has_value();
}

bool SelfUpdateState::offer_is_newer(const fs::path& program, std::string_view offered) {
  // The offer must be newer than this build, the pending version and the installed app's version;
  // an empty pending or installed version parses to no numbers, so any offer with a number is
  // newer than it.
  if (!version_is_older(kOwnVersion, offered)) return false;
  if (!version_is_older(pending_update_version(), offered)) return false;
  std::string installed;
  if (auto app = installed_app_program(program)) installed = installed_version(*app).value_or("");
  return version_is_older(installed, offered);
}

SelfUpdateState& self_update_state() {
  static SelfUpdateState state;
  return state;
}

bool has_app_uninstaller(const fs::path& program) {
  std::error_code error;
  return fs::exists(program.parent_path() / "uninstall.exe", error);
}

Json read_update_json(const fs::path& home) {
  auto text = base::read_whole_file(home / "update.json");
  if (!text) return Json::object();
  auto parsed = base::parse_json(*text);
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

void record_update_check(const fs::path& home) {
  Json record = read_update_json(home);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Seconds since the epoch, clamped to 0 when the clock reads before it.
  record["checked"] = seconds < 0 ? 0 : seconds;
  write_update_json(home, record);
}

void clear_staged_update(const fs::path& home) {
  Json record = read_update_json(home);
  // Plain erase: the other members keep their order.
  record.erase("version");
  record.erase("folder");
  write_update_json(home, record);
}

std::string program_file_name(const fs::path& program) {
  std::string name = program.filename().string();
  // A path with no file name falls back to the default name, so ".old" and ".new" still have a
  // base.
  return name.empty() ? std::string("veltrane-helper") : name;
}

void remove_old_binary(const fs::path& program, const fs::path& running) {
  const fs::path old = program.parent_path() / (program_file_name(program) + ".old");
  std::error_code ignored;
  // After an update applied in this process the running build is that file: a run loop started
  // later (a new pairing, a retry) keeps it, to be put back should the new build not start.
  if (fs::equivalent(running, old, ignored)) return;
  // A missing ".old" makes equivalent report an error and give false; the remove then finds
  // nothing to delete.
  fs::remove(old, ignored);
}

void remove_old_binary(const fs::path& program) { remove_old_binary(program, "/proc/self/exe"); }

void note_program_at_start(const std::vector<std::string>& args) {
  auto& start = start_of_process();
  std::lock_guard lock(start.mutex);
  // Only the first call counts; args[0] is dropped because the program path comes from
  // /proc/self/exe instead.
  if (start.noted) return;
  start.noted = true;
  start.program = running_program();
  if (!args.empty()) start.args.assign(args.begin() + 1, args.end());
}

std::expected<fs::path, std::string> program_at_start() {
  auto& start = start_of_process();
  std::lock_guard lock(start.mutex);
  if (!start.noted) {
    // A process that did not come through the entry (a test program): its executable now.
    start.noted = true;
    start.program = running_program();
  }
  return start.program;
}

std::vector<std::string> arguments_at_start() {
  auto& start = start_of_process();
  std::lock_guard lock(start.mutex);
  // Returns a copy, so callers never hold references into the shared record.
  return start.args;
}

}  // namespace veltrane::helper
