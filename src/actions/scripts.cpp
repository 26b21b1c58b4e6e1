/*
 * Sets up and reads a workspace's Python actions. scan_actions_folder creates the actions folder,
 * then has install_python_package write the embedded package into the home, then builds an
 * ActionsSetup. read_actions builds the child environment and hands it to read_actions_manifest.
 * That function lists the folder's ".py" files, starts the package's `manifest` command under the
 * default interpreter, and passes its JSON standard output to parse_actions_manifest. Every
 * failure of a reading becomes single_file_error, so a reading always yields a PythonActions and
 * never an error value.
 */
#include "src/actions/scripts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "src/actions/python_package.hpp"
#include "src/actions/texts.hpp"
#include "src/home/config.hpp"

namespace veltrane::helper {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

std::string error_text(const std::error_code& error) { return error.message(); }

// Reads the whole file in 8 KiB chunks and retries a read interrupted by a signal (EINTR). A
// failed open or any other read error gives nullopt, so the caller treats the file as differing
// and writes it.
std::optional<std::string> read_bytes(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[8192];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      bytes.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      ::close(fd);
      if (got < 0) return std::nullopt;
      return bytes;
    }
  }
}

// True only when the key exists and holds a non-empty string; a number, null or "" fails.
bool is_nonempty_text(const json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() && !found->get_ref<const std::string&>().empty();
}

}  // namespace

std::expected<fs::path, std::string> install_python_package(const fs::path& home) {
  const fs::path package_folder = home / "python";
  const fs::path module_folder = package_folder / "veltrane";
  std::error_code error;
  fs::create_directories(module_folder, error);
  if (error) {
    return std::unexpected(
        fmt::format("could not create {}: {}", module_folder.string(), error_text(error)));
  }
  // Each file's current bytes are compared first, so an unchanged file is not rewritten. The loop
  // stops at the first write failure, leaving later files as they were.
  for (const EmbeddedFile& file : embedded_python_package()) {
    const fs::path target = module_folder / std::string(file.name);
    if (auto present = read_bytes(target); present && *present == file.content) continue;
    auto written = base::write_file_atomically(target, file.content);
    if (!written) {
      return std::unexpected(
          fmt::format("could not write {}: {}", target.string(), error_text(written.error())));
    }
  }
  // The parent of `veltrane` is answered because that folder is what goes on PYTHONPATH, so
  // `veltrane` imports as a package.
  return package_folder;
}

std::expected<ActionsSetup, std::string> scan_actions_folder(const fs::path& home,
                                                             const fs::path& actions_folder,
                                                             const PythonSettings& settings) {
  std::error_code error;
  // create_directories reports no error when the folder already exists, so rescanning a workspace
  // is harmless.
  fs::create_directories(actions_folder, error);
  if (error) {
    return std::unexpected(
        fmt::format("could not create {}: {}", actions_folder.string(), error_text(error)));
  }
  auto package_folder = install_python_package(home);
  if (!package_folder) return std::unexpected(package_folder.error());
  return ActionsSetup{actions_folder, *package_folder, settings.python, settings.interpreters};
}

std::expected<ActionsSetup, std::string> scan_actions_folder(const WorkspaceFolder& workspace,
                                                             const WorkspaceConfig& config,
                                                             const ComputerConfig& computer) {
  return scan_actions_folder(workspace.home, actions_folder_path(workspace, config),
                             PythonSettings{computer.python, computer.interpreters});
}

// A folder that cannot be opened lists empty. An error while advancing ends the listing but keeps
// the entries gathered so far.
std::vector<ActionFileStamp> list_action_files(const ActionsSetup& setup) {
  std::vector<ActionFileStamp> stamps;
  std::error_code error;
  fs::directory_iterator entries(setup.actions_folder, error);
  if (error) return stamps;
  for (auto entry = entries; entry != fs::directory_iterator(); entry.increment(error)) {
    if (error) break;
    std::string name = entry->path().filename().string();
    // The match is case-sensitive, so "tool.PY" is not listed.
    if (!name.ends_with(".py")) continue;
    // The listing's own values: a link is described, not followed.
    struct stat info {};
    // lstat describes a symbolic link itself rather than its target. An entry that vanished after
    // the listing read it fails here and is skipped.
    if (::lstat(entry->path().c_str(), &info) != 0) continue;
    // Seconds and nanoseconds combine into one count; for example, tv_sec 2 and tv_nsec 5 give
    // 2000000005.
    stamps.push_back({std::move(name), static_cast<std::uint64_t>(info.st_size),
                      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                          info.st_mtim.tv_nsec});
  }
  // Sorting by name makes two listings equal whatever order the directory returned its entries in.
  std::sort(stamps.begin(), stamps.end(),
            [](const ActionFileStamp& a, const ActionFileStamp& b) { return a.name < b.name; });
  return stamps;
}

// The first entry with a given id wins. Later duplicates are dropped from both `entries` and
// `index`, so the two stay in step.
PythonActions parse_actions_manifest(const json& answer) {
  PythonActions actions;
  // A non-object answer gives an empty reading with no errors either.
  if (!answer.is_object()) return actions;
  if (auto list = answer.find("actions"); list != answer.end() && list->is_array()) {
    for (const json& entry : *list) {
      if (!entry.is_object() || !is_nonempty_text(entry, "id") || !is_nonempty_text(entry, "file")) {
        continue;
      }
      const std::string& id = entry["id"].get_ref<const std::string&>();
      // For example, two entries with id "x" keep only the first; an entry with id "open" is never
      // kept.
      if (id == "open" || id == "launch" || actions.index.contains(id)) continue;
      auto interpreter = entry.find("interpreter");
      actions.index.emplace(
          id, ActionIndexEntry{entry["file"].get<std::string>(),
                               interpreter != entry.end() && interpreter->is_string()
                                   ? interpreter->get<std::string>()
                                   : std::string()});
      actions.entries.push_back(entry);
    }
  }
  // `errors` is read independently of `actions`. Its items are copied without checking their
  // shape, and a non-list value is ignored.
  if (auto errors = answer.find("errors"); errors != answer.end() && errors->is_array()) {
    actions.errors.assign(errors->begin(), errors->end());
  }
  return actions;
}

PythonActions read_actions(const ActionsSetup& setup, const ComputerConfig& computer,
                           const ScriptsTimings& timings) {
  EnvironmentMap environment = build_base_environment();
  // The configuration's `env` overrides base variables of the same name, and the package path is
  // added after both.
  for (const auto& [name, value] : computer.env) environment.insert_or_assign(name, value);
  add_python_path(environment, setup.package_folder);
  return read_actions_manifest(setup, environment, timings);
}

PythonActions read_actions_manifest(const ActionsSetup& setup, const EnvironmentMap& environment,
                                    const ScriptsTimings& timings) {
  const auto stamps = list_action_files(setup);
  // Names beginning with "_" or "." do not count; a folder holding only "_util.py" starts no
  // process and reads as empty with no errors.
  const bool any_loaded = std::any_of(stamps.begin(), stamps.end(), [](const ActionFileStamp& s) {
    return !s.name.starts_with('_') && !s.name.starts_with('.');
  });
  if (!any_loaded) return {};

  auto interpreter = choose_interpreter(setup.python, setup.interpreters, "");
  if (!interpreter) return single_file_error(interpreter.error());
  // The interpreter command's first element is the program; package_command repeats it first, so
  // the arguments skip it.
  const std::string& program = interpreter->front();

  EnvironmentMap child_environment = environment;
  // This stops Python from writing compiled bytecode files while importing the actions.
  child_environment.insert_or_assign("PYTHONDONTWRITEBYTECODE", "1");
  base::SpawnOptions options;
  options.program = program;
  // Started like an action, so an action file named like a module (platform.py, json.py,
  // veltrane.py) in the working folder cannot shadow it.
  const auto command = package_command(*interpreter, {"manifest", setup.actions_folder.string()});
  options.args.assign(command.begin() + 1, command.end());
  options.working_dir = setup.actions_folder;
  options.environment = environment_entries(child_environment);
  // Standard input is null, so a child that reads input sees end of file instead of waiting.
  options.stdin_mode = base::StdioMode::null;
  options.kill_on_drop = true;

  // A run past the limit is killed with its whole process group, so that nothing it started
  // keeps our pipes open.
  base::RunOptions limits;
  limits.timeout = timings.manifest_limit;
  auto run = base::run_process(options, limits);
  if (!run) {
    return single_file_error(fmt::format("Could not start {}: {}", program, run.error().text()));
  }
  // The limit is shown in whole seconds, truncated: 1500 ms reads "1s", and 500 ms reads "0s".
  if (run->timed_out) {
    return single_file_error(
        fmt::format("Reading the actions took longer than {}s",
                    std::chrono::duration_cast<std::chrono::seconds>(timings.manifest_limit).count()));
  }
  std::optional<json> answer;
  // Output is trusted only after a successful exit, so valid JSON from a failing run still counts
  // as a failure.
  if (run->status.success()) {
    if (auto parsed = base::parse_json(base::trim_white_space(run->out))) answer = std::move(*parsed);
  }
  if (!answer) {
    // Keeps the last non-empty line of standard error, usually a traceback's final line; for
    // "Traceback\n ...\nValueError: bad\n" it keeps "ValueError: bad". The `<=` also visits a
    // final segment with no newline.
    std::string last_line;
    std::size_t start = 0;
    while (start <= run->err.size()) {
      std::size_t end = run->err.find('\n', start);
      if (end == std::string::npos) end = run->err.size();
      std::string_view line = base::trim_white_space(std::string_view(run->err).substr(start, end - start));
      if (!line.empty()) last_line = line;
      start = end + 1;
    }
    if (!last_line.empty()) {
      // Standard error may hold bytes that are not UTF-8, so they are made valid before entering
      // the message.
      return single_file_error(
          fmt::format("{} could not read the actions: {}", program, base::to_valid_utf8(last_line)));
    }
    // With no standard error to quote, the exit status is shown instead, for example "exit code:
    // 1" or "signal: 9".
    return single_file_error(fmt::format("{} could not read the actions ({})", program,
                                         exit_status_text(run->status)));
  }
  return parse_actions_manifest(*answer);
}

PythonActions single_file_error(std::string text) {
  PythonActions actions;
  // An empty `file` marks an error about the folder as a whole rather than about one action file.
  actions.errors.push_back(json{{"file", ""}, {"error", std::move(text)}});
  return actions;
}

}  // namespace veltrane::helper
