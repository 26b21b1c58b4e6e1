// Reading a release's published list of SHA-256 digests ("SHASUMS256.txt": one "<hex>  <file>"
// line per file, as sha256sum writes it), so that a download without a digest pinned in this
// build can still be checked before anything of it is unpacked.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrane::host {

// The digest (lower-case hex) that `list` gives for exactly `file_name`: a line of 64 hexadecimal
// digits, white space, an optional "*" (binary mode) and the name, with an optional "\r" at its
// end. None when no line names the file, or when two lines give it different digests.
std::optional<std::string> published_sha256(std::string_view list, std::string_view file_name);

}  // namespace veltrane::host
