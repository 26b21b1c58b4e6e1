// Which characters a git branch name of ours may hold: the rule shared by the open-address
// parser and the task worktrees, so that a name accepted in one place is never refused in the
// other.
#pragma once

#include <string_view>

namespace veltrane::common {

// True when `text` holds a character other than the ASCII letters, the digits, "-", ".", "/"
// and "_" (an empty text gives false). Pure.
bool has_invalid_branch_char(std::string_view text);

}  // namespace veltrane::common
