/*
 * Locates runnable programs by name and builds the PATH given to child processes, following
 * Windows or POSIX rules chosen by a PathStyle. ProgramFinder::find_program checks the name and
 * consults a cache keyed by tool and name. On a miss it calls search, which tries
 * program_candidates in every folder from program_search_folders, then each line of the system
 * program locator, testing each file with is_runnable_file. build_child_path appends the same
 * folder list, so a child can start what the lookup finds. Setting a different extra program
 * folder empties the cache, and the free functions at the end forward to one process-wide finder.
 */
#include "agent-host/src/tools/programs.hpp"

#include <unistd.h>

#include <array>
#include <system_error>

#include "base/text.hpp"
#include "platform/known_folders.hpp"

namespace veltrane::host {

namespace {

using common::PathStyle;

// How long a lookup's answer is reused, in whole seconds of age.
constexpr std::chrono::seconds::rep kCacheMaxAgeSeconds = 4;

// One known install folder: the environment variable that gives its base, and the subfolder joined
// onto that base.
struct KnownFolderRow {
  std::string_view variable;
  std::string_view subfolder;
};

// Rows are searched in this order, so an earlier row wins when two folders hold the same program;
// several rows share one variable.
constexpr std::array<KnownFolderRow, 9> kWindowsKnownFolders{{
    {"LOCALAPPDATA", R"(Programs\Microsoft VS Code\bin)"},
    {"LOCALAPPDATA", R"(Programs\cursor\resources\app\bin)"},
    {"LOCALAPPDATA", "Zed"},
    {"APPDATA", "npm"},
    {"USERPROFILE", R"(.local\bin)"},
    {"USERPROFILE", R"(.grok\bin)"},
    {"USERPROFILE", R"(.volta\bin)"},
    {"ProgramFiles", R"(Microsoft VS Code\bin)"},
    {"ProgramFiles", R"(Git\cmd)"},
}};

// The profile's folders that the Windows table names under USERPROFILE.
constexpr std::array<std::string_view, 3> kPosixProfileFolders{".local/bin", ".grok/bin",
                                                               ".volta/bin"};

// A forward slash separates under both styles, a backslash only under Windows.
bool is_separator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::Windows && c == '\\');
}

// Adds a separator only when base is non-empty and does not already end in one. Example: "/home/u"
// or "/home/u/" with ".local/bin" gives "/home/u/.local/bin", and an empty base gives the name
// alone.
std::string join_folder(std::string_view base, std::string_view name, PathStyle style) {
  std::string joined(base);
  if (!joined.empty() && !is_separator(joined.back(), style)) {
    joined += style == PathStyle::Windows ? '\\' : '/';
  }
  joined += name;
  return joined;
}

// ASCII only: any other character, including a space or a shell character, makes find_program
// answer nothing.
bool is_program_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// The text after the file name's last dot, when that dot is not its first character.
std::optional<std::string_view> extension_of(std::string_view file_name) {
  // Example: "grok.exe" gives "exe", while ".bashrc" and "grok" give none. "grok." gives an empty
  // extension, which matches no known one.
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return file_name.substr(dot + 1);
}

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Lowers ASCII letters only, so "EXE" equals "exe" while non-ASCII bytes must match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The order matters: program_candidates tries these suffixes in turn, so grok.exe wins over
// grok.cmd in the same folder.
constexpr std::array<std::string_view, 4> kWindowsExtensions{"exe", "cmd", "bat", "com"};

}  // namespace

bool is_runnable_file(const std::filesystem::path& path, PathStyle style) {
  std::error_code error;
  // status follows symbolic links, so a link is judged by its target; any error, such as a missing
  // file or a dangling link, means not runnable.
  const auto status = std::filesystem::status(path, error);
  if (error) return false;
  if (style == PathStyle::Posix) {
    // Under POSIX the extension is ignored: the file must be regular and pass access with X_OK for
    // this process.
    return std::filesystem::is_regular_file(status) && ::access(path.c_str(), X_OK) == 0;
  }
  if (!std::filesystem::exists(status) || std::filesystem::is_directory(status)) return false;
  const std::string file_name = path.filename().string();
  const auto extension = extension_of(file_name);
  // Under Windows a file without an extension is never runnable.
  if (!extension || !base::is_valid_utf8(*extension)) return false;
  for (std::string_view known : kWindowsExtensions) {
    if (equals_ascii_case_insensitive(*extension, known)) return true;
  }
  return false;
}

std::vector<std::string> program_candidates(std::string_view folder, std::string_view name,
                                            PathStyle style) {
  std::vector<std::string> candidates;
  if (style == PathStyle::Posix) {
    candidates.push_back(join_folder(folder, name, style));
    return candidates;
  }
  // A name that already has an extension is tried as given first. Example: "grok" gives grok.exe,
  // grok.cmd, grok.bat and grok.com, while "grok.ps1" gives grok.ps1, then grok.ps1.exe and the
  // rest.
  if (extension_of(name)) candidates.push_back(join_folder(folder, name, style));
  for (std::string_view extension : kWindowsExtensions) {
    candidates.push_back(join_folder(folder, std::string(name) + "." + std::string(extension), style));
  }
  return candidates;
}

// Keeps references to environment, locator and clock, so each must outlive the finder.
ProgramFinder::ProgramFinder(const platform::Environment& environment,
                             const platform::ProgramLocator& locator, const base::Clock& clock,
                             PathStyle style)
    : environment_(environment), locator_(locator), clock_(clock), style_(style) {}

std::vector<std::string> ProgramFinder::program_search_folders() const {
  std::vector<std::string> folders;
  // A base that is unset, not text or not a full path would make the row a relative folder.
  const auto usable = [&](const std::optional<std::string>& base) {
    return base && base::is_valid_utf8(*base) && common::is_full_path(*base, style_);
  };
  if (style_ == PathStyle::Windows) {
    for (const KnownFolderRow& row : kWindowsKnownFolders) {
      std::optional<std::string> base = environment_.get(row.variable);
      // Only ProgramFiles falls back to the usual folder, when it is unset or not UTF-8; a set
      // value that is not a full path is still dropped by usable.
      if (row.variable == "ProgramFiles" && (!base || !base::is_valid_utf8(*base))) {
        base = R"(C:\Program Files)";
      }
      if (usable(base)) folders.push_back(join_folder(*base, row.subfolder, style_));
    }
  } else {
    // All three profile subfolders share one base, so an unusable profile drops all three of them.
    const auto profile = platform::SystemKnownFolders(environment_).user_profile();
    std::optional<std::string> base;
    if (profile) base = profile->string();
    for (std::string_view subfolder : kPosixProfileFolders) {
      if (usable(base)) folders.push_back(join_folder(*base, subfolder, style_));
    }
  }
  // The extra folder comes last, after every known folder, and is added as set, without the usable
  // check.
  if (auto extra = extra_dir_.get()) folders.push_back(extra->string());
  return folders;
}

std::optional<std::filesystem::path> ProgramFinder::search(std::string_view name) const {
  for (const std::string& folder : program_search_folders()) {
    for (const std::string& candidate : program_candidates(folder, name, style_)) {
      if (is_runnable_file(candidate, style_)) return std::filesystem::path(candidate);
    }
  }
  // The system locator is asked only when no known folder holds the program. Each output line is
  // trimmed, blank lines are skipped, and the first runnable path wins.
  for (const std::string& line : locator_.locate(name)) {
    const std::string_view trimmed = base::trim_white_space(line);
    if (trimmed.empty()) continue;
    const std::filesystem::path path(trimmed);
    if (is_runnable_file(path, style_)) return path;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> ProgramFinder::find_program(std::string_view name,
                                                                 common::LaunchTool tool) {
  const std::string_view trimmed = base::trim_white_space(name);
  if (trimmed.empty()) return std::nullopt;
  // Either separator makes the name a path under both styles; it is checked directly and never
  // cached.
  if (trimmed.find_first_of("/\\") != std::string_view::npos) {
    const std::filesystem::path path(trimmed);
    if (is_runnable_file(path, style_)) return path;
    return std::nullopt;
  }
  for (char c : trimmed) {
    if (!is_program_name_char(c)) return std::nullopt;
  }

  // The key is the tool's id, a slash and the name, so one name looked up for two tools is cached
  // twice.
  std::string key(common::launch_tool_id(tool));
  key += '/';
  key += trimmed;
  const auto now = clock_.steady_now();
  // The lock is held only to copy the entry; the disk search below runs unlocked.
  auto cached = cache_.read([&](const auto& cache) -> std::optional<CacheEntry> {
    auto it = cache.find(key);
    if (it == cache.end()) return std::nullopt;
    return it->second;
  });
  // Age is truncated to whole seconds before the comparison. An entry 4.9 seconds old counts as 4
  // and is reused, while one 5 seconds old is searched again.
  if (cached && std::chrono::duration_cast<std::chrono::seconds>(now - cached->stored).count() <=
                    kCacheMaxAgeSeconds) {
    return cached->answer;
  }

  auto answer = search(trimmed);
  // The stored time is read after the search, so a slow search does not shorten the entry's life;
  // answers that found nothing are cached as well.
  const auto stored = clock_.steady_now();
  cache_.update([&](auto& cache) { cache.insert_or_assign(key, CacheEntry{stored, answer}); });
  return answer;
}

std::string ProgramFinder::build_child_path() const {
  const std::string inherited = environment_.get("PATH").value_or("");
  std::vector<std::string> entries = common::split_path_list(inherited, style_);
  // On POSIX an empty entry means the current folder: an unset or empty PATH gives no entry
  // rather than one that would search wherever the child starts.
  if (style_ == PathStyle::Posix && inherited.empty()) entries.clear();
  // Compares entries with same_path, so a folder the inherited PATH already names, by same_path's
  // rules, is not appended again.
  for (std::string& folder : program_search_folders()) {
    bool present = false;
    for (const std::string& entry : entries) {
      if (common::same_path(entry, folder, style_)) {
        present = true;
        break;
      }
    }
    if (!present) entries.push_back(std::move(folder));
  }
  // When join_path_list gives nothing, the child gets the inherited PATH unchanged, without the
  // search folders.
  return common::join_path_list(entries, style_).value_or(inherited);
}

void ProgramFinder::set_extra_program_dir(std::optional<std::filesystem::path> dir) {
  const bool changed = extra_dir_.update([&](std::optional<std::filesystem::path>& current) {
    if (!current && !dir) return false;
    // Setting the folder it already has, by same_path, or clearing one that is unset changes
    // nothing and keeps the cache.
    if (current && dir && common::same_path(current->string(), dir->string(), style_)) return false;
    current = std::move(dir);
    return true;
  });
  // The cache is cleared after the extra folder's lock is released, so the two locks are never
  // held together here.
  if (changed) clear_program_cache();
}

void ProgramFinder::clear_program_cache() {
  cache_.update([](auto& cache) { cache.clear(); });
}

// A function-local static, built on the first call and then shared by every thread, with the
// host's default path style.
ProgramFinder& program_finder() {
  static ProgramFinder finder(platform::process_environment(), platform::system_program_locator(),
                              base::system_clock());
  return finder;
}

// These free functions all go through program_finder, so they share one cache and one extra
// folder.
std::optional<std::filesystem::path> find_program(std::string_view name, common::LaunchTool tool) {
  return program_finder().find_program(name, tool);
}

std::string build_child_path() { return program_finder().build_child_path(); }

void set_extra_program_dir(std::optional<std::filesystem::path> dir) {
  program_finder().set_extra_program_dir(std::move(dir));
}

void clear_program_cache() { program_finder().clear_program_cache(); }

std::vector<std::string> program_search_folders() {
  return program_finder().program_search_folders();
}

}  // namespace veltrane::host
