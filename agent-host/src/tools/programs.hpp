// Finding programs on this computer and the PATH that every child process is given.
//
// A program is looked up in the known install folders, then the extra program folder (the
// Node.js runtime that the agent host downloads), then through the system's program search; each
// answer, found or not, is kept 5 seconds. The child PATH is the inherited PATH followed by those
// folders that it does not hold yet. The rules of both systems are here as text, picked by a
// `PathStyle`: Windows (runnable means an exe, cmd, bat or com file; ";" lists; the nine known
// folders of LOCALAPPDATA, APPDATA, USERPROFILE and ProgramFiles) and POSIX, which this build
// runs (runnable means a regular file we may execute, found under its bare name; ":" lists; the
// profile's .local/bin, .grok/bin and .volta/bin).
//
// Locks are held only to copy or store, never while the disk or the program search is asked.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/locked.hpp"
#include "common/launch_tool.hpp"
#include "common/path_rules.hpp"
#include "platform/environment.hpp"
#include "platform/program_locator.hpp"

namespace veltrane::host {

// True for a file that `style` runs: Windows, an existing non-folder (links followed) whose
// extension is exe, cmd, bat or com in any letter case; POSIX, a regular file (links followed)
// that this process may execute.
bool is_runnable_file(const std::filesystem::path& path,
                      common::PathStyle style = common::kHostPathStyle);

// The candidate files for `name` in `folder`, in the order they are tried. Windows: the name
// itself when it has an extension, then the name with .exe, .cmd, .bat and .com. POSIX: the name.
std::vector<std::string> program_candidates(std::string_view folder, std::string_view name,
                                            common::PathStyle style);

// One process's program lookup: the extra program folder and the answer cache, over an
// environment, a program search and a clock. Thread-safe.
class ProgramFinder {
 public:
  ProgramFinder(const platform::Environment& environment, const platform::ProgramLocator& locator,
                const base::Clock& clock, common::PathStyle style = common::kHostPathStyle);

  // The runnable file for `name`, or nothing. A name holding "/" or "\" is a path, answered when
  // it is runnable, without search or cache; a name with anything but ASCII letters, digits, "-",
  // "." and "_" is nothing. The tool only separates cache entries.
  std::optional<std::filesystem::path> find_program(std::string_view name,
                                                    common::LaunchTool tool);

  // The PATH for a child: the inherited entries, then each search folder that none of them
  // names already. The inherited value unchanged when the list cannot be written. An unset PATH
  // is one empty entry under the Windows rules and no entry under POSIX, where an empty entry
  // would be the current folder.
  std::string build_child_path() const;

  // Sets or clears the extra program folder; a change empties the cache.
  void set_extra_program_dir(std::optional<std::filesystem::path> dir);

  void clear_program_cache();

  // The known install folders, built from the environment at this moment, in table order, then
  // the extra program folder. A row whose base folder is unset, empty or not a full path is left
  // out: it would be a folder relative to wherever a child starts (a repository, for one).
  std::vector<std::string> program_search_folders() const;

 private:
  struct CacheEntry {
    std::chrono::steady_clock::time_point stored;
    std::optional<std::filesystem::path> answer;
  };

  std::optional<std::filesystem::path> search(std::string_view name) const;

  const platform::Environment& environment_;
  const platform::ProgramLocator& locator_;
  const base::Clock& clock_;
  common::PathStyle style_;
  base::Locked<std::optional<std::filesystem::path>> extra_dir_;
  base::Locked<std::map<std::string, CacheEntry>> cache_;
};

// The process's lookup, over the process environment, the system's program search and clock.
ProgramFinder& program_finder();

// The process's lookup, as the rest of the agent host calls it.
std::optional<std::filesystem::path> find_program(std::string_view name, common::LaunchTool tool);
std::string build_child_path();
void set_extra_program_dir(std::optional<std::filesystem::path> dir);
void clear_program_cache();
std::vector<std::string> program_search_folders();

}  // namespace veltrane::host
