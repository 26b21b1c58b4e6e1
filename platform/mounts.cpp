/*
 * Turns mountinfo text into lines of mount point, tab and source for network file systems. Each
 * table line is split on blanks, its "-" separator is found after the optional fields, its type is
 * checked against kNetworkTypes, and its two fields are unescaped; read_network_mount_lines only
 * reads the file first, giving empty text when it cannot.
 */
#include "platform/mounts.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "base/files.hpp"

namespace veltrane::platform {

namespace {

constexpr std::array<std::string_view, 5> kNetworkTypes = {"cifs", "smb3", "nfs", "nfs4", "fuse.sshfs"};

// The table writes blank, tab, line feed and backslash as a backslash and three octal digits.
std::string decode_octal_escapes(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  const auto octal = [&](std::size_t k) { return k < field.size() && field[k] >= '0' && field[k] <= '7'; };
  for (std::size_t i = 0; i < field.size(); ++i) {
    // An escape needs a backslash followed by exactly three octal digits; otherwise the backslash
    // is copied as it is. "\040" gives 0*64 + 4*8 + 0 = 32, a blank.
    if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  // Runs of blanks give no empty fields; only spaces separate, since the table escapes tabs and
  // line feeds.
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos >= line.size()) break;
    const std::size_t end = line.find(' ', pos);
    fields.push_back(line.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    pos = end == std::string_view::npos ? line.size() : end;
  }
  return fields;
}

bool breaks_lines(std::string_view text) { return text.find_first_of("\t\r\n") != std::string_view::npos; }

}  // namespace

std::string network_mount_lines(std::string_view mountinfo) {
  // A line: id, parent, major:minor, root, mount point, options, optional fields, "-", file system
  // type, source, super options.
  std::string lines;
  std::size_t start = 0;
  while (start < mountinfo.size()) {
    std::size_t end = mountinfo.find('\n', start);
    if (end == std::string_view::npos) end = mountinfo.size();
    const auto fields = split_blanks(mountinfo.substr(start, end - start));
    start = end + 1;
    // The optional fields start at index 6, after the six fixed ones, so the search for "-" begins
    // there; a line without it, or with fewer than two fields after it, is skipped.
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (fields.size() < 5 || dash + 2 >= fields.size()) continue;
    const std::string_view type = fields[dash + 1];
    if (std::find(kNetworkTypes.begin(), kNetworkTypes.end(), type) == kNetworkTypes.end()) continue;
    const std::string point = decode_octal_escapes(fields[4]);
    const std::string source = decode_octal_escapes(fields[dash + 2]);
    if (breaks_lines(point) || breaks_lines(source)) continue;
    lines += point;
    lines += '\t';
    lines += source;
    lines += '\n';
  }
  return lines;
}

std::string read_network_mount_lines(const std::filesystem::path& mountinfo) {
  auto text = base::read_whole_file(mountinfo);
  if (!text) return {};
  return network_mount_lines(*text);
}

}  // namespace veltrane::platform
