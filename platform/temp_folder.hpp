// The account's temporary folder: where short-lived files that other programs will read or run are
// written (launch scripts, prompt files, a temporary git index) and where housekeeping commands
// start.
//
// Windows gives every account a temporary folder of its own. On Linux /tmp is shared by all
// accounts, so a file planted or swapped there by someone else would be read or run as this user.
// The stand-in is therefore a private folder: $XDG_RUNTIME_DIR when it is set, else
// "veltrane-<uid>" under $TMPDIR (or /tmp), created with mode 0700. A folder is used only when it
// is a real folder (not a link), owned by this account, with no access for group or others;
// otherwise the next choice is tried, and when none passes there is no temporary folder.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

#include "platform/environment.hpp"

namespace veltrane::platform {

// The private temporary folder, created when missing. Fails with the reason the last candidate was
// refused: ENOTDIR for a link or a file, EACCES for a folder of another account or one that others
// may enter, or the error of creating it.
std::expected<std::filesystem::path, std::error_code> private_temp_folder(
    const Environment& environment = process_environment());

// Whether `folder` is a real folder (links are not followed) owned by this account with no access
// for group or others. Empty when it is; else the reason, as above.
std::error_code check_private_folder(const std::filesystem::path& folder);

}  // namespace veltrane::platform
