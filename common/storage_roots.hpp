// Storage roots: folders that a workspace's members reach, each under a local path of its own.
//
// Jobs, Python actions and agents name places on them by a root reference ("projects:shows/a",
// a root name, ":" and a rest) or by a full path of this computer. Everything here works on the
// records it is given and asks the file system afresh on every call: nothing is cached, so a
// drive connected later is seen by the next call. No shared state; every function may run on
// any thread at once (the file-system queries block the caller).
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/path_rules.hpp"
#include "platform/known_folders.hpp"

namespace veltrane::common {

// One storage root of a workspace on this computer.
struct StorageRoot {
  std::string name;  // exactly as the workspace wrote it (compared exactly); never empty
  std::string path;  // this computer's folder for it, trimmed, as written (not canonical)

  bool operator==(const StorageRoot&) const = default;
};

// The failure of resolving a path text onto the roots; shown as its message alone.
struct ResolveError {
  enum class Kind { NotFound, Refused };
  Kind kind;
  std::string message;

  bool operator==(const ResolveError&) const = default;
};

// This computer's roots from the workspace's root list (a JSON array of objects with "name" and
// one path per system key): each path is read under this computer's key (kHostSystemKey), the
// one decision every caller shares. `overrides` (root name to local path, the workspace
// configuration's `roots`) replace the list's path for that name. Elements whose name or trimmed
// path is empty are dropped. Never fails: anything but an array gives no roots.
std::vector<StorageRoot> read_storage_roots(const nlohmann::ordered_json& list,
                                            const std::map<std::string, std::string>& overrides);

// The names of the roots whose path is an existing folder (links followed), in order: the roots
// this computer sees. A path that cannot be examined is not seen.
std::vector<std::string> filter_existing_roots(const std::vector<StorageRoot>& roots);

// Splits a root reference at its first ":" into (name, rest), both views into `text`. A
// reference's name has 2 to 40 characters: a lower-case ASCII letter, then lower-case letters,
// digits, "_" or "-"; its rest does not begin with "//". So "C:\Work", "a:x", "Projects:x" and
// web addresses are no references. Does not trim.
std::optional<std::pair<std::string_view, std::string_view>> parse_root_reference(
    std::string_view text);

// The path that a reference names before any check: the root's path and the rest's pieces
// (split at "/" and "\", without empty pieces and "."; ".." kept) joined with the system's
// separator. For "windows" the root's "/" become "\" and a root ending in ":" keeps a "\" of its
// own ("D:" and "x" give "D:\x"; "D:" alone gives "D:\").
std::string join_root_path(std::string_view root_path, std::string_view rest,
                           std::string_view system);

// A text that is exactly "~", or begins with "~/", as the user's home folder followed by the rest
// after the leading "~" and "/" characters. Any other text, and any text when the home folder is
// unknown, comes back unchanged.
std::filesystem::path expand_home(
    std::string_view text,
    const platform::KnownFolders& folders = platform::system_known_folders());

// Resolves what a user or a job gave (a reference or a full path) to a canonical path on this
// computer, or the reason it cannot. `shared`: a shared helper reaches nothing outside its roots.
// `must_exist`: the path must exist already (listing, opening); otherwise its missing tail is
// kept after the canonical form of the part that exists.
std::expected<std::filesystem::path, ResolveError> resolve_root_path(
    std::string_view text, const std::vector<StorageRoot>& roots, bool shared, bool must_exist);

// The canonical form of `path`, or when it may not exist yet, the canonical form of its existing
// part followed by the missing names; a link whose target is missing stands for that target.
// `shown` is the text that messages quote.
std::expected<std::filesystem::path, ResolveError> canonical_target(
    const std::filesystem::path& path, bool must_exist, std::string_view shown);

// The roots as the job of a Python action receives them: root name to path, in list order; a
// later root of a name already present replaces the value in its first position.
nlohmann::ordered_json roots_to_json(const std::vector<StorageRoot>& roots);

// Windows path rules, pure text (the host resolves with its own; these are what a Windows build
// uses and are tested here).

// A canonical Windows path with the verbatim prefix "\\?\" removed when the plain drive-letter
// form names the same path: at most 260 UTF-16 units, no component longer than 255 units or
// holding a control character or one of < > : " / \ | ? *, none ending in "." or " " or naming a
// device (AUX, NUL, PRN, CON, COM1-9, LPT1-9, any case, with or without extension). Otherwise, or
// for any other form, the text unchanged.
std::string plain_windows_path(std::string_view verbatim);

// True when `path` lies on `root`: the root's components are the leading components of the path
// (a drive letter compared without regard to case, every other component exactly). Both are
// canonical forms written in `style`.
bool lies_on_root(std::string_view path, std::string_view root, PathStyle style);

}  // namespace veltrane::common
