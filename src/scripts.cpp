/*
 * Prepares and reads the Python side of the actions. It copies the embedded Python package into
 * the home, creates the actions folder, lists the action scripts with their size and modification
 * time, and turns a manifest answer into an index of actions. scan_actions_folder creates the
 * folder and installs the package before it returns the paths an ActionsSetup carries.
 * list_action_files and parse_actions_manifest then work from that setup and from a manifest
 * supplied by the caller.
 */
#include "src/scripts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "src/python_package.hpp"

namespace veltrane::helper {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

std::string error_text(const std::error_code& error) { return error.message(); }

// Reads the whole file and retries reads that a signal interrupted. It answers none when the file
// cannot be opened or a read fails, and an empty string for an empty file.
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

// Numbers the temporary files of this process's atomic writes. Kept here until base/atomic_file
// offers the process-wide one.
std::atomic<std::uint64_t> temporary_counter{0};

// Writes through ".NAME.PID.N.tmp" beside `target` and renames it over the target; on failure
// the temporary file is removed and the target left as it was.
std::error_code write_atomically(const fs::path& target, std::string_view bytes) {
  // The process id keeps writers in different processes apart, and the counter keeps concurrent
  // writes in this process apart: ".x.py.412.0.tmp", then ".x.py.412.1.tmp".
  const fs::path temporary =
      target.parent_path() / fmt::format(".{}.{}.{}.tmp", target.filename().string(), ::getpid(),
                                         temporary_counter.fetch_add(1));
  std::error_code error;
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (out) out.close();
    // A failed stream has errno as its only detail; EIO is used when errno is zero.
    if (!out) error = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
  }
  // The rename runs only after a complete write and close, so the target holds either the old
  // bytes or the new ones.
  if (!error) fs::rename(temporary, target, error);
  if (error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
  }
  return error;
}

bool is_nonempty_text(const json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() && !found->get_ref<const std::string&>().empty();
}

}  // namespace

// Files that already hold the embedded bytes are left untouched, so a repeat call rewrites only
// the changed ones. The first write failure stops the loop and leaves the earlier files updated.
// The answer is the python folder, which is the parent of the veltrane module folder.
std::expected<fs::path, std::string> install_python_package(const fs::path& home) {
  const fs::path package_folder = home / "python";
  const fs::path module_folder = package_folder / "veltrane";
  std::error_code error;
  fs::create_directories(module_folder, error);
  if (error) {
    return std::unexpected(
        fmt::format("could not create {}: {}", module_folder.string(), error_text(error)));
  }
  for (const EmbeddedFile& file : embedded_python_package()) {
    const fs::path target = module_folder / std::string(file.name);
    if (auto present = read_bytes(target); present && *present == file.content) continue;
    if (auto failed = write_atomically(target, file.content)) {
      return std::unexpected(
          fmt::format("could not write {}: {}", target.string(), error_text(failed)));
    }
  }
  return package_folder;
}

std::expected<ActionsSetup, std::string> scan_actions_folder(const fs::path& home,
                                                             const fs::path& actions_folder,
                                                             const PythonSettings& settings) {
  std::error_code error;
  fs::create_directories(actions_folder, error);
  if (error) {
    return std::unexpected(
        fmt::format("could not create {}: {}", actions_folder.string(), error_text(error)));
  }
  // Runs only once the actions folder exists; a package failure fails the whole scan with the same
  // text.
  auto package_folder = install_python_package(home);
  if (!package_folder) return std::unexpected(package_folder.error());
  return ActionsSetup{actions_folder, *package_folder, settings.python, settings.interpreters};
}

std::vector<ActionFileStamp> list_action_files(const ActionsSetup& setup) {
  std::vector<ActionFileStamp> stamps;
  std::error_code error;
  // An unreadable folder gives an empty list, and an iteration error ends the list with the files
  // gathered so far.
  fs::directory_iterator entries(setup.actions_folder, error);
  if (error) return stamps;
  for (auto entry = entries; entry != fs::directory_iterator(); entry.increment(error)) {
    if (error) break;
    std::string name = entry->path().filename().string();
    if (!name.ends_with(".py")) continue;
    // The listing's own values: a link is described, not followed.
    struct stat info {};
    if (::lstat(entry->path().c_str(), &info) != 0) continue;
    // Modification time in nanoseconds: 10 seconds and 5 nanoseconds become 10'000'000'005.
    stamps.push_back({std::move(name), static_cast<std::uint64_t>(info.st_size),
                      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                          info.st_mtim.tv_nsec});
  }
  // Sorted by name, so two listings of the same files come out in the same order, whatever order
  // the directory yields.
  std::sort(stamps.begin(), stamps.end(),
            [](const ActionFileStamp& a, const ActionFileStamp& b) { return a.name < b.name; });
  return stamps;
}

PythonActions parse_actions_manifest(const json& answer) {
  PythonActions actions;
  if (!answer.is_object()) return actions;
  if (auto list = answer.find("actions"); list != answer.end() && list->is_array()) {
    for (const json& entry : *list) {
      if (!entry.is_object() || !is_nonempty_text(entry, "id") || !is_nonempty_text(entry, "file")) {
        continue;
      }
      const std::string& id = entry["id"].get_ref<const std::string&>();
      // The ids "open" and "launch" are skipped, and a repeated id keeps its first entry, so the
      // index and the entries hold the same actions in manifest order.
      if (id == "open" || id == "launch" || actions.index.contains(id)) continue;
      auto interpreter = entry.find("interpreter");
      actions.index.emplace(
          id, ActionIndexEntry{entry["file"].get<std::string>(),
                               interpreter != entry.end() && interpreter->is_string()
                                   ? interpreter->get<std::string>()
                                   : std::string()});
      // The whole JSON object is kept, including keys the index does not use.
      actions.entries.push_back(entry);
    }
  }
  if (auto errors = answer.find("errors"); errors != answer.end() && errors->is_array()) {
    // Error entries are copied as they are, without checks on their shape.
    actions.errors.assign(errors->begin(), errors->end());
  }
  return actions;
}

PythonActions single_file_error(std::string text) {
  PythonActions actions;
  // The file text is empty, so the error is tied to no single script.
  actions.errors.push_back(json{{"file", ""}, {"error", std::move(text)}});
  return actions;
}

}  // namespace veltrane::helper
