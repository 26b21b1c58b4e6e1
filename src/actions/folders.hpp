// The folder browser and the folder dialog: the built-in actions `folders.list` (one folder with
// its breadcrumbs, sub-folders, the home folder and the roots seen) and `folders.pick` (the
// computer's own folder dialog).
//
// A shared helper browses only its storage roots and has no home; a personal helper browses the
// whole computer and starts in the user's profile folder. Every problem of a listing is an answer
// with a status, never a failed job. Listings read the file system afresh; nothing is kept.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/storage_roots.hpp"
#include "platform/known_folders.hpp"
#include "src/jobs/job.hpp"

namespace veltrane::helper {

// One named folder: {"name", "path"}.
struct Place {
  std::string name;
  std::string path;

  bool operator==(const Place&) const = default;
};

// The answer of `folders.list`. In a failure only status, message, home and roots carry content.
struct Listing {
  std::string status;  // "ok", "refused", "not_found", "not_a_folder" or "nowhere"
  std::string message;
  std::string path;
  std::string name;
  std::string parent;
  std::vector<Place> crumbs;
  std::vector<Place> folders;
  bool truncated = false;
  std::string home;
  std::vector<Place> roots;
  std::string repo;  // always empty here

  // The keys in the order above.
  nlohmann::ordered_json to_json() const;
};

// A shared helper's root that holds the listed folder: its name and canonical folder.
struct HoldingRoot {
  std::string name;
  std::filesystem::path path;
};

// At most this many sub-folders are answered, after sorting.
inline constexpr std::size_t kMaxListedFolders = 1000;

// `folders.list`: the folder `path` names (a root reference or a full path; blank: the profile
// folder of a personal helper, else the first root whose folder exists), as JSON. Never fails.
nlohmann::ordered_json list_folders(
    std::string_view path, const std::vector<common::StorageRoot>& roots, bool shared,
    const platform::KnownFolders& known_folders = platform::system_known_folders());

// The listing of `folder` (not_found, not_a_folder or ok), without home and roots.
Listing browse_folder(const std::filesystem::path& folder, const std::optional<HoldingRoot>& holding);

// The "ok" listing of a canonical folder.
Listing build_listing(const std::filesystem::path& folder, const std::optional<HoldingRoot>& holding);

// The folders of `folder` (links to folders count; names beginning with "." never), sorted with
// compare_folder_names and cut at kMaxListedFolders; `second` tells whether it was cut. An
// unreadable folder gives none.
std::pair<std::vector<Place>, bool> list_subfolders(const std::filesystem::path& folder);

// Orders names by their Unicode lower-case forms, byte by byte in UTF-8, and equal forms by the
// names themselves: "alpha", "Beta", "beta", "gamma". Negative, zero or positive.
int compare_folder_names(std::string_view a, std::string_view b);

// The way from the top (the holding root, or the file system's root) down to the folder itself.
std::vector<Place> build_crumbs(const std::filesystem::path& folder,
                                const std::optional<HoldingRoot>& holding);

// The folder to go up to: empty at the top, and never above the holding root.
std::string parent_within_root(const std::filesystem::path& folder,
                               const std::optional<HoldingRoot>& holding);

// The listing with home (empty for a shared helper) and the roots seen filled in, as JSON.
nlohmann::ordered_json finish_listing(Listing listing, const std::vector<common::StorageRoot>& roots,
                                      bool shared, const platform::KnownFolders& known_folders);

// The last component of a path as text, or the whole text for a path without one ("/").
std::string folder_display_name(const std::filesystem::path& path);

// A host with a window system can offer a folder dialog. Nothing in this program offers one.
class WindowProvider {
 public:
  virtual ~WindowProvider() = default;
  // Shows the dialog starting in `start` (may be empty) and waits for the user: the folder
  // chosen, or nothing when the user cancelled.
  virtual std::optional<std::string> choose_folder(std::string_view start) = 0;
};

// Fills the process-wide slot once; later offers are refused (false). The provider must live as
// long as the process.
bool register_window_provider(WindowProvider* provider);
// The registered provider, or null. Read without waiting.
WindowProvider* window_provider();

// `folders.pick`: {"path": the folder chosen, or "" when cancelled}, or the failure "This
// computer runs no window, so it cannot open a folder dialog" without a provider.
JobOutcome pick_folder(std::string_view start, WindowProvider* provider = window_provider());

}  // namespace veltrane::helper
