// The minisign public key that signs the helper's builds, in its two-line text form. It is
// compiled in and nothing at run time (no variable, no file) can replace it. The definition lives
// in a source file of its own that only the program links, so test programs link a test key
// instead; its secret key is never in the tree.
#pragma once

#include <string_view>

namespace veltrane::helper {

std::string_view release_public_key();

}  // namespace veltrane::helper
