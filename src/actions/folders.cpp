/*
 * Answers the folder browser and the folder dialog. list_folders trims the request and either
 * resolves it onto the storage roots or picks a start folder. It then makes the folder canonical
 * and, for a shared helper, finds the root that holds it. browse_folder checks that the folder
 * exists and is one, build_listing fills in the name, the parent, the crumbs and the sorted
 * sub-folders, and finish_listing adds home and the roots that exist before turning the result
 * into JSON. Every problem becomes a Listing with a status rather than an error. The dialog goes
 * through one process-wide provider slot, which register_window_provider fills at most once.
 */
#include "src/actions/folders.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"

namespace veltrane::helper {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Canonical form resolves links and "." and ".." and requires the path to exist; any error gives
// nullopt, which browse_folder reports as not_found.
std::optional<fs::path> canonical_form(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) return std::nullopt;
  return canonical;
}

// An error counts as "not a folder", so a folder that cannot be examined is treated like a missing
// one.
bool is_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error) && !error;
}

// std::string_view::compare may return any negative or positive value; this folds it to -1, 0 or
// 1.
int compare_bytes(std::string_view a, std::string_view b) {
  const int order = a.compare(b);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

bool lies_on(const fs::path& path, const fs::path& root) {
  return common::lies_on_root(path.native(), root.native(), common::kHostPathStyle);
}

// Two paths are the same folder only when each lies on the other under the host's path rules.
bool same_folder(const fs::path& a, const fs::path& b) { return lies_on(a, b) && lies_on(b, a); }

// A bare root such as "/" has no relative part, which ends the upward walks in build_crumbs and
// parent_within_root.
bool has_parent(const fs::path& path) { return path.has_relative_path(); }

json places_to_json(const std::vector<Place>& places) {
  json list = json::array();
  for (const Place& place : places) list.push_back(json{{"name", place.name}, {"path", place.path}});
  return list;
}

Listing failed_listing(std::string status, std::string message) {
  Listing listing;
  listing.status = std::move(status);
  listing.message = std::move(message);
  return listing;
}

std::atomic<WindowProvider*> provider_slot{nullptr};

}  // namespace

json Listing::to_json() const {
  return json{{"status", status},   {"message", message},
              {"path", path},       {"name", name},
              {"parent", parent},   {"crumbs", places_to_json(crumbs)},
              {"folders", places_to_json(folders)},
              {"truncated", truncated},
              {"home", home},       {"roots", places_to_json(roots)},
              {"repo", repo}};
}

std::string folder_display_name(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty()) name = path.parent_path().filename();  // "a/b/" names b
  return name.empty() ? base::path_text(path) : base::path_text(name);
}

int compare_folder_names(std::string_view a, std::string_view b) {
  // Names are compared by lower-case form first, then by the raw bytes: for "Beta" and "beta" the
  // forms tie, and 'B' (0x42) sorts before 'b' (0x62).
  if (int order = compare_bytes(base::to_lower_full(a), base::to_lower_full(b)); order != 0) return order;
  return compare_bytes(a, b);
}

std::pair<std::vector<Place>, bool> list_subfolders(const fs::path& folder) {
  struct Entry {
    std::string key;  // the lower-case form, worked out once per name
    Place place;
  };
  std::vector<Entry> entries;
  std::error_code error;
  fs::directory_iterator listing(folder, error);
  // A folder that cannot be opened gives an empty list with truncated false.
  if (error) return {};
  for (auto entry = listing; entry != fs::directory_iterator(); entry.increment(error)) {
    // An error while advancing ends the listing with the entries gathered so far.
    if (error) break;
    const fs::path& path = entry->path();
    std::string name = base::path_text(path.filename());
    if (name.starts_with('.')) continue;
    // A link counts when it leads to a folder; is_directory follows links.
    if (!is_folder(path)) continue;
    std::string key = base::to_lower_full(name);
    entries.push_back({std::move(key), Place{std::move(name), base::path_text(path)}});
  }
  // The key is the same lower-case form that compare_folder_names uses, worked out once per entry
  // instead of once per comparison; stable_sort keeps the directory's order for exact duplicates.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (int order = compare_bytes(a.key, b.key); order != 0) return order < 0;
    return compare_bytes(a.place.name, b.place.name) < 0;
  });
  // Cutting happens after sorting, so the first 1000 in name order are kept: 1005 sub-folders give
  // 1000 places and truncated true.
  const bool truncated = entries.size() > kMaxListedFolders;
  if (truncated) entries.resize(kMaxListedFolders);
  std::vector<Place> places;
  places.reserve(entries.size());
  for (Entry& entry : entries) places.push_back(std::move(entry.place));
  return {std::move(places), truncated};
}

std::vector<Place> build_crumbs(const fs::path& folder, const std::optional<HoldingRoot>& holding) {
  std::vector<Place> crumbs;
  fs::path at = folder;
  // The walk goes upward and is reversed at the end. For /data/proj/a with holding root "Data" at
  // /data it pushes a, proj and then Data (/data), giving Data, proj, a; without a holding root it
  // continues up to "/".
  while (true) {
    if (holding) {
      if (same_folder(at, holding->path)) {
        crumbs.push_back({holding->name, base::path_text(at)});
        break;
      }
      // A folder outside the holding root ends the walk without adding a crumb for it.
      if (!lies_on(at, holding->path)) break;
    }
    crumbs.push_back({folder_display_name(at), base::path_text(at)});
    if (!has_parent(at)) break;
    at = at.parent_path();
  }
  std::reverse(crumbs.begin(), crumbs.end());
  return crumbs;
}

std::string parent_within_root(const fs::path& folder, const std::optional<HoldingRoot>& holding) {
  if (!has_parent(folder)) return {};
  const fs::path parent = folder.parent_path();
  if (!holding) return base::path_text(parent);
  // At the holding root itself, or when the parent would leave it, no parent is offered, so the
  // browser cannot climb above a shared root.
  if (same_folder(folder, holding->path) || !lies_on(parent, holding->path)) return {};
  return base::path_text(parent);
}

Listing build_listing(const fs::path& folder, const std::optional<HoldingRoot>& holding) {
  Listing listing;
  listing.status = "ok";
  listing.path = base::path_text(folder);
  listing.name = folder_display_name(folder);
  listing.parent = parent_within_root(folder, holding);
  listing.crumbs = build_crumbs(folder, holding);
  std::tie(listing.folders, listing.truncated) = list_subfolders(folder);
  return listing;
}

Listing browse_folder(const fs::path& folder, const std::optional<HoldingRoot>& holding) {
  auto canonical = canonical_form(folder);
  if (!canonical) {
    return failed_listing("not_found",
                          fmt::format("{} is not there on this computer", base::path_text(folder)));
  }
  if (!is_folder(*canonical)) {
    return failed_listing("not_a_folder",
                          fmt::format("{} is a file, not a folder", base::path_text(*canonical)));
  }
  // build_listing receives the canonical path, so the path, the crumbs and the parent all use
  // resolved text.
  return build_listing(*canonical, holding);
}

json finish_listing(Listing listing, const std::vector<common::StorageRoot>& roots, bool shared,
                    const platform::KnownFolders& known_folders) {
  // Home and roots are rebuilt from this call's inputs, so a listing passed in with those fields
  // set is overwritten.
  listing.home.clear();
  if (!shared) {
    if (auto home = known_folders.user_profile()) listing.home = base::path_text(*home);
  }
  listing.roots.clear();
  for (const common::StorageRoot& root : roots) {
    // Only roots whose folder exists now are answered, with the root's path as configured, not in
    // canonical form.
    if (is_folder(root.path)) listing.roots.push_back({root.name, root.path});
  }
  return listing.to_json();
}

json list_folders(std::string_view path, const std::vector<common::StorageRoot>& roots,
                  bool shared, const platform::KnownFolders& known_folders) {
  const auto finish = [&](Listing listing) {
    return finish_listing(std::move(listing), roots, shared, known_folders);
  };
  const std::string_view given = base::trim_white_space(path);
  fs::path folder;
  if (!given.empty()) {
    auto resolved = common::resolve_root_path(given, roots, shared, true);
    if (!resolved) {
      // A Refused resolution is reported as "refused"; every other kind of resolution error
      // becomes "not_found".
      const bool refused = resolved.error().kind == common::ResolveError::Kind::Refused;
      return finish(failed_listing(refused ? "refused" : "not_found", resolved.error().message));
    }
    folder = *resolved;
  } else {
    std::optional<fs::path> start;
    if (!shared) {
      if (auto home = known_folders.user_profile(); home && is_folder(*home)) start = *home;
    }
    if (!start) {
      // The first root in the given order whose folder exists is the start.
      auto root = std::find_if(roots.begin(), roots.end(),
                               [](const common::StorageRoot& r) { return is_folder(r.path); });
      if (root != roots.end()) start = fs::path(root->path);
    }
    if (!start) {
      return finish(
          failed_listing("nowhere", "This computer sees none of the workspace's storage roots"));
    }
    folder = *start;
  }
  // If canonicalization fails, the path is kept as it is and browse_folder then reports it as
  // not_found.
  if (auto canonical = canonical_form(folder)) folder = *canonical;

  std::optional<HoldingRoot> holding;
  // The holding root is looked up only for a shared helper. The first listed root containing the
  // folder wins, so with nested roots the earlier one names the top crumb and bounds the parent.
  if (shared) {
    for (const common::StorageRoot& root : roots) {
      auto root_canonical = canonical_form(root.path);
      if (root_canonical && lies_on(folder, *root_canonical)) {
        holding = HoldingRoot{root.name, *root_canonical};
        break;
      }
    }
  }
  return finish(browse_folder(folder, holding));
}

bool register_window_provider(WindowProvider* provider) {
  WindowProvider* empty = nullptr;
  // The exchange succeeds only while the slot is still null, so the first non-null provider wins;
  // a null provider is refused without touching the slot.
  return provider != nullptr && provider_slot.compare_exchange_strong(empty, provider);
}

WindowProvider* window_provider() { return provider_slot.load(); }

JobOutcome pick_folder(std::string_view start, WindowProvider* provider) {
  if (provider == nullptr) {
    return JobOutcome::failure("This computer runs no window, so it cannot open a folder dialog");
  }
  auto chosen = provider->choose_folder(base::trim_white_space(start));
  // A cancelled dialog is still a finished job, answered with an empty path.
  return JobOutcome::done(json{{"path", chosen.value_or("")}});
}

}  // namespace veltrane::helper
