/*
 * Locates the helper home and the workspace folders inside it. resolve_helper_home prefers
 * VELTRANE_HELPER_HOME, and otherwise uses a veltrane-helper folder under roaming app data, or
 * under the current folder. list_workspace_folders returns each folder under home/workspaces that
 * holds a regular config.json, ordered by compare_paths. That comparison works element by element
 * and byte by byte. make_slug maps text onto the folder-name alphabet, and
 * remove_stale_temporary_files_of_home sweeps stale temporary files from the home, its icons
 * folder and each workspace folder.
 */
#include "src/home/home.hpp"

#include <algorithm>

#include "base/atomic_file.hpp"
#include "base/text.hpp"

namespace veltrane::helper {

std::strong_ordering compare_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ia = a.begin();
  auto ib = b.begin();
  // A path that is a prefix of the other sorts first: "a/b" comes before "a/b/c". By bytes, "a/B"
  // comes before "a/b" because 'B' is 0x42 and 'b' is 0x62.
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    // std::string comparison goes through char_traits<char>, which compares as unsigned bytes.
    const int c = ia->native().compare(ib->native());
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (ia == a.end() && ib == b.end()) return std::strong_ordering::equal;
  return ia == a.end() ? std::strong_ordering::less : std::strong_ordering::greater;
}

std::strong_ordering WorkspaceFolder::operator<=>(const WorkspaceFolder& other) const {
  // Orders by home first and only then by folder.
  if (auto c = compare_paths(home, other.home); c != 0) return c;
  return compare_paths(dir, other.dir);
}

std::filesystem::path resolve_helper_home(const platform::Environment& environment,
                                          const platform::KnownFolders& folders) {
  if (auto home = environment.get("VELTRANE_HELPER_HOME")) return std::filesystem::path(*home);
  // "." is used when there is no roaming app data folder.
  const std::filesystem::path base = folders.roaming_app_data().value_or(".");
  return base / "veltrane-helper";
}

std::filesystem::path resolve_helper_home() {
  return resolve_helper_home(platform::process_environment(), platform::system_known_folders());
}

std::string make_slug(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  // Works per code point, so each non-ASCII character becomes a single '-'. For example, "Team Ü"
  // gives "team--".
  while (auto cp = base::next_code_point(text, pos)) {
    const char32_t c = *cp;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back('-');
    }
  }
  return out;
}

std::vector<WorkspaceFolder> list_workspace_folders(const std::filesystem::path& home) {
  std::vector<WorkspaceFolder> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(home / "workspaces", ec);
  // A missing or unreadable workspaces folder gives an empty list.
  if (ec) return out;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    // An error while iterating stops the scan but keeps the folders found so far.
    if (ec) break;
    std::error_code file_ec;
    const auto config = it->path() / "config.json";
    // An entry whose config.json cannot be checked is skipped.
    if (std::filesystem::is_regular_file(config, file_ec) && !file_ec) out.push_back({home, it->path()});
  }
  // The less-than used by the sort comes from operator<=>. All entries share one home, so they end
  // up ordered by folder.
  std::stable_sort(out.begin(), out.end());
  return out;
}

std::string folder_name(const WorkspaceFolder& folder) {
  // A name that is not valid UTF-8 is converted by base::to_valid_utf8 before it is returned.
  return base::to_valid_utf8(folder.dir.filename().native());
}

void remove_stale_temporary_files_of_home(const std::filesystem::path& home) {
  base::remove_stale_temporary_files(home);
  base::remove_stale_temporary_files(home / "icons");
  std::error_code error;
  std::filesystem::directory_iterator entries(home / "workspaces", error);
  // Without a workspaces folder, only the home and icons folders are swept.
  if (error) return;
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error) break;
    // Never into a link: what it names is not the helper's.
    if (entries->is_directory(error) && !entries->is_symlink(error)) base::remove_stale_temporary_files(entries->path());
  }
}

}  // namespace veltrane::helper
