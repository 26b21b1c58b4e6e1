/*
 * Finds the digest that a sha256sum-style list gives for one file name. It scans the list line by
 * line and accepts only lines that hold 64 hex digits, a blank, an optional "*" and then exactly
 * that name.
 */
#include "agent-host/src/agent/checksums.hpp"

namespace veltrane::host {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::optional<std::string> published_sha256(std::string_view list, std::string_view file_name) {
  if (file_name.empty()) return std::nullopt;
  std::optional<std::string> found;
  while (!list.empty()) {
    const std::size_t end = list.find('\n');
    std::string_view line = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // A matching line needs 64 digits plus at least one blank, so any shorter line is skipped.
    if (line.size() < 65) continue;
    bool hex = true;
    for (std::size_t i = 0; i < 64; ++i) hex = hex && is_hex(line[i]);
    if (!hex || !is_blank(line[64])) continue;
    std::size_t at = 64;
    while (at < line.size() && is_blank(line[at])) ++at;
    if (at < line.size() && line[at] == '*') ++at;
    if (line.substr(at) != file_name) continue;

    std::string digest(line.substr(0, 64));
    for (char& c : digest) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    // Repeated lines for the file are accepted when their digests agree after lower-casing;
    // differing digests make the answer nothing.
    if (found && *found != digest) return std::nullopt;
    found = std::move(digest);
  }
  return found;
}

}  // namespace veltrane::host
