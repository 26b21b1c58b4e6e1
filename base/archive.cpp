#include "base/zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "base/process.hpp"

namespace veltrane::base {

namespace fs = std::filesystem;

namespace {

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Whether the entry was written by a Unix zipper with the given file-type bits in its mode.
std::optional<std::uint32_t> unix_mode(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return std::nullopt;
  if (system != ZIP_OPSYS_UNIX) return std::nullopt;
  return attributes >> 16;
}

// Opens (creating when missing) each folder of `components` below `root`, never following a
// link: a link on the way fails with ELOOP. Gives the innermost folder's descriptor.
std::expected<UniqueFd, int> open_folders(int root, const std::vector<std::string>& components,
                                          std::size_t count) {
  UniqueFd current(fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current) return std::unexpected(errno);
  for (std::size_t i = 0; i < count; ++i) {
    const char* name = components[i].c_str();
    if (mkdirat(current.get(), name, 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
    UniqueFd next(openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(errno == ENOTDIR ? ELOOP : errno);
    current = std::move(next);
  }
  return current;
}

std::expected<void, std::string> write_entry(zip_t* archive, zip_uint64_t index, int folder,
                                             const std::string& leaf, bool executable) {
  std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive, index, 0));
  if (!entry) return std::unexpected(std::string(zip_strerror(archive)));
  UniqueFd out(openat(folder, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return std::unexpected(system_text(errno));
  char buffer[64 * 1024];
  for (;;) {
    const zip_int64_t got = zip_fread(entry.get(), buffer, sizeof buffer);
    if (got < 0) return std::unexpected(std::string(zip_file_strerror(entry.get())));
    if (got == 0) break;
    if (auto error = write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(got))))
      return std::unexpected(error.message());
  }
  if (executable) {
    struct stat info{};
    if (fstat(out.get(), &info) != 0 || fchmod(out.get(), (info.st_mode & 07777) | S_IXUSR) != 0)
      return std::unexpected(system_text(errno));
  }
  return {};
}

}  // namespace

std::optional<std::vector<std::string>> zip_entry_components(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (!name.empty() && is_separator(name.front())) return std::nullopt;
  if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return parts;
}

std::expected<void, std::string> extract_zip(const fs::path& archive_path, const fs::path& destination) {
  UniqueFd input(open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input) return std::unexpected(system_text(errno));

  int code = 0;
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_fdopen(input.get(), ZIP_RDONLY, &code));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = fmt::format("not a zip archive: {}", zip_error_strerror(&error));
    zip_error_fini(&error);
    return std::unexpected(std::move(text));
  }
  (void)input.release();  // the archive owns the descriptor now

  std::error_code error;
  fs::create_directories(destination, error);
  if (error) return std::unexpected(error.message());
  UniqueFd root(open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::unexpected(system_text(errno));

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    if (!raw) return std::unexpected(std::string(zip_strerror(archive.get())));
    const std::string_view name(raw);
    auto components = zip_entry_components(name);
    if (!components) continue;
    const auto mode = unix_mode(archive.get(), index);
    if (mode && S_ISLNK(*mode)) continue;

    const bool is_folder = !name.empty() && is_separator(name.back());
    if (is_folder || components->empty()) {
      auto folder = open_folders(root.get(), *components, components->size());
      if (!folder) return std::unexpected(system_text(folder.error()));
      continue;
    }
    auto parent = open_folders(root.get(), *components, components->size() - 1);
    if (!parent) return std::unexpected(system_text(parent.error()));
    const bool executable = mode && (*mode & 0111) != 0;
    if (auto written = write_entry(archive.get(), index, parent->get(), components->back(), executable); !written)
      return written;
  }
  return {};
}

}  // namespace veltrane::base
