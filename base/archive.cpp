/*
 * Unpacks zip and tar.xz archives through libarchive into a destination folder, skipping any entry
 * whose name or link target could reach outside it. extract_archive reads the headers in order and
 * turns each name into components with archive_entry_components. It then places folders, links and
 * files through open_folders, which walks down from a copy of the destination's descriptor one
 * component at a time without following links, and through write_link or write_entry. One running
 * byte total, shared by every write_entry call, and an entry count enforce ArchiveLimits.
 */
#include "base/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "base/process.hpp"
#include "base/text.hpp"

namespace veltrane::base {

namespace fs = std::filesystem;

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A name holding a NUL, or beginning with a root or a drive ("C:"), read by the Windows rules.
bool names_a_root(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return true;
  if (!name.empty() && is_separator(name.front())) return true;
  // A drive needs no separator after it: "C:x" counts as a root because only the letter and the
  // colon are checked.
  return name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':';
}

// Calls `visit` with each part of `name` between separators ("/" and "\"), empty ones included.
template <typename Visit>
void for_each_part(std::string_view name, Visit visit) {
  std::size_t start = 0;
  // Using "<=" visits a final empty part: "a/" gives "a" then "", and "" gives one empty part.
  // After the last part, end equals the size, so start passes it and the loop ends.
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    visit(name.substr(start, end - start));
    start = end + 1;
  }
}

// Frees the reader on every early return of extract_archive.
struct ReaderCloser {
  void operator()(archive* reader) const { archive_read_free(reader); }
};
using Reader = std::unique_ptr<archive, ReaderCloser>;

std::string reader_text(archive* reader) {
  const char* text = archive_error_string(reader);
  // Used when libarchive has set no message of its own.
  return text ? std::string(text) : std::string("the archive cannot be read");
}

// The entry's name as stored, or none when the reader cannot give one.
std::optional<std::string_view> entry_name(archive_entry* entry) {
  // The stored pathname is preferred over its UTF-8 form; when neither exists, the caller skips
  // the entry.
  if (const char* name = archive_entry_pathname(entry)) return std::string_view(name);
  if (const char* name = archive_entry_pathname_utf8(entry)) return std::string_view(name);
  return std::nullopt;
}

// Opens (creating when missing) each folder of `components` below `root`, never following a
// link: a link on the way fails with ELOOP. Gives the innermost folder's descriptor.
std::expected<UniqueFd, int> open_folders(int root, const std::vector<std::string>& components,
                                          std::size_t count) {
  // The duplicate is owned by the result, so the caller's root descriptor stays open. `count`
  // below components.size() stops at the leaf's parent.
  UniqueFd current(fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current) return std::unexpected(errno);
  for (std::size_t i = 0; i < count; ++i) {
    const char* name = components[i].c_str();
    // EEXIST is accepted so existing folders are reused; whether the name is really a folder is
    // checked by the openat below.
    if (mkdirat(current.get(), name, 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
    UniqueFd next(openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A file or link in the way fails with ENOTDIR or ELOOP; both are reported as ELOOP, a link on
    // the way.
    if (!next) return std::unexpected(errno == ENOTDIR ? ELOOP : errno);
    current = std::move(next);
  }
  return current;
}

std::expected<void, std::string> write_entry(archive* reader, int folder, const std::string& leaf, bool executable,
                                             std::uint64_t& total, const ArchiveLimits& limits) {
  // O_NOFOLLOW refuses a link already standing at the leaf, and O_TRUNC overwrites an existing
  // file.
  UniqueFd out(openat(folder, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return std::unexpected(system_error_text(errno));
  char buffer[64 * 1024];
  for (;;) {
    const la_ssize_t got = archive_read_data(reader, buffer, sizeof buffer);
    if (got < 0) return std::unexpected(reader_text(reader));
    if (got == 0) break;
    // `total` spans every entry, and it is checked before the write. With a limit of 100, a total
    // of 90 and a chunk of 20, it reaches 110 and fails without writing the chunk.
    total += static_cast<std::uint64_t>(got);
    if (total > limits.total_bytes)
      return std::unexpected(fmt::format("the archive unpacks to more than {} bytes", limits.total_bytes));
    if (auto error = write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(got))))
      return std::unexpected(error.message());
  }
  if (executable) {
    struct stat info{};
    // Keeps the file's current permission bits and adds only the owner's execute bit.
    if (fstat(out.get(), &info) != 0 || fchmod(out.get(), (info.st_mode & 07777) | S_IXUSR) != 0)
      return std::unexpected(system_error_text(errno));
  }
  return {};
}

std::expected<void, std::string> write_link(int folder, const std::string& leaf, const char* target) {
  // symlinkat fails on an existing name, so whatever stands there is removed first; ENOENT means
  // nothing was there.
  if (unlinkat(folder, leaf.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(system_error_text(errno));
  if (symlinkat(target, folder, leaf.c_str()) != 0) return std::unexpected(system_error_text(errno));
  return {};
}

}  // namespace

std::optional<std::vector<std::string>> archive_entry_components(std::string_view name) {
  if (names_a_root(name)) return std::nullopt;
  std::vector<std::string> parts;
  bool escapes = false;
  for_each_part(name, [&](std::string_view part) {
    // A ".." with nothing left to pop climbs above the destination. For "a/../../b", "a" is pushed
    // and popped, and the second ".." sets `escapes`; the remaining parts still run, but the
    // result is dropped.
    if (part == "..") {
      if (parts.empty()) escapes = true;
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
  });
  if (escapes) return std::nullopt;
  return parts;
}

bool link_target_stays_inside(const std::vector<std::string>& link, std::string_view target) {
  if (link.empty() || target.empty() || names_a_root(target)) return false;
  // The link's own folder is link.size() - 1 levels below the top.
  std::size_t climbs = 0;
  bool descended = false;
  bool climbs_after_a_name = false;
  for_each_part(target, [&](std::string_view part) {
    if (part == "..") {
      // A climb after a name could climb out of whatever that name links to.
      climbs_after_a_name = climbs_after_a_name || descended;
      ++climbs;
    } else if (!part.empty() && part != ".") {
      descended = true;
    }
  });
  // For a link at {"bin","npm"}, "../lib/x" gives one climb, which is allowed. "../../x" gives two
  // climbs, more than one, and fails. "lib/../x" climbs after a name and fails.
  return !climbs_after_a_name && climbs <= link.size() - 1;
}

std::expected<void, std::string> extract_archive(const fs::path& archive_path, const fs::path& destination,
                                                 ArchiveLimits limits) {
  UniqueFd input(open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input) return std::unexpected(system_error_text(errno));

  Reader reader(archive_read_new());
  if (!reader) return std::unexpected(system_error_text(ENOMEM));
  archive_read_support_format_zip(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_read_support_filter_xz(reader.get());
  archive_entry* entry = nullptr;
  int status = archive_read_open_fd(reader.get(), input.get(), 64 * 1024);
  // The first header is read before the destination is created, so input that is not an archive
  // leaves nothing behind.
  if (status == ARCHIVE_OK) status = archive_read_next_header(reader.get(), &entry);
  // Warnings are accepted; only statuses below ARCHIVE_WARN (failed or fatal) stop the unpacking.
  if (status < ARCHIVE_WARN)
    return std::unexpected(fmt::format("not a zip or tar.xz archive: {}", reader_text(reader.get())));

  std::error_code error;
  fs::create_directories(destination, error);
  if (error) return std::unexpected(error.message());
  UniqueFd root(open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::unexpected(system_error_text(errno));

  std::uint64_t entries = 0;
  std::uint64_t total = 0;
  for (; status != ARCHIVE_EOF; status = archive_read_next_header(reader.get(), &entry)) {
    if (status < ARCHIVE_WARN) return std::unexpected(reader_text(reader.get()));
    // Every header counts, skipped ones included.
    if (++entries > limits.entries)
      return std::unexpected(fmt::format("the archive holds more than {} entries", limits.entries));
    const auto name = entry_name(entry);
    if (!name) continue;
    auto components = archive_entry_components(*name);
    if (!components) continue;
    if (archive_entry_hardlink(entry) != nullptr) continue;
    const mode_t type = archive_entry_filetype(entry);
    // A name ending in a separator is a folder whatever type its header gives.
    const bool is_folder = type == AE_IFDIR || (!name->empty() && is_separator(name->back()));

    // An empty component list means the destination itself. The folder's descriptor is only needed
    // to create the folders and is closed at once.
    if (is_folder || components->empty()) {
      auto folder = open_folders(root.get(), *components, components->size());
      if (!folder) return std::unexpected(system_error_text(folder.error()));
      continue;
    }
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target) target = archive_entry_symlink_utf8(entry);
      // A link without a target, or one leading out, is skipped rather than failing the archive.
      if (!target || !link_target_stays_inside(*components, target)) continue;
      auto parent = open_folders(root.get(), *components, components->size() - 1);
      if (!parent) return std::unexpected(system_error_text(parent.error()));
      if (auto linked = write_link(parent->get(), components->back(), target); !linked) return linked;
      continue;
    }
    // A type of 0 is written as a regular file.
    if (type != AE_IFREG && type != 0) continue;  // devices, pipes, sockets
    auto parent = open_folders(root.get(), *components, components->size() - 1);
    if (!parent) return std::unexpected(system_error_text(parent.error()));
    // Any of the three execute bits in the entry's mode counts.
    const bool executable = (archive_entry_perm(entry) & 0111) != 0;
    if (auto written = write_entry(reader.get(), parent->get(), components->back(), executable, total, limits);
        !written)
      return written;
  }
  return {};
}

}  // namespace veltrane::base
