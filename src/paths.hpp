// Path comparison by the Windows path rules, the one way folders are compared everywhere (the
// product's paths are Windows paths; the rules are pure text, so they hold on any system).
#pragma once

#include <string_view>

namespace veltrane::helper {

// True when `a` and `b` name the same place: both are split into a prefix (drive, UNC share,
// device or a verbatim form), a root and names ("\" and "/" separate, repeated and trailing
// separators count once, "." is dropped except as the first component of a relative path, ".." is
// kept as it is), then compared: drive letters without regard to case, everything else byte for
// byte. Reads nothing from the disk.
bool same_path(std::string_view a, std::string_view b);

}  // namespace veltrane::helper
