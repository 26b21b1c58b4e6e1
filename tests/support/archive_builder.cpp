/*
 * Builds zip and xz-compressed tar archives for tests through libarchive's writer API, and gives
 * SHA-256 hex helpers. write_zip and write_tar_xz each create a writer and choose its format and
 * compression. They then hand it to write_entries, which opens the target file, writes a header
 * for each entry in order (plus the bytes for regular files) and closes the file. zip_bytes and
 * tar_xz_bytes write into a temporary folder and read the result back. Every libarchive failure
 * becomes a std::runtime_error that carries libarchive's message.
 */
#include "tests/support/archive_builder.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "tests/support/temp_folder.hpp"

namespace veltrane::test {

namespace {

// Deleters that free writers and entries on every path, including when check throws part way
// through.
struct WriterCloser {
  void operator()(archive* writer) const { archive_write_free(writer); }
};
struct EntryFree {
  void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void check(archive* writer, int status, const std::string& what) {
  // Warnings pass; only statuses below ARCHIVE_WARN (ARCHIVE_FAILED, ARCHIVE_FATAL) throw.
  if (status < ARCHIVE_WARN) {
    const char* text = archive_error_string(writer);
    throw std::runtime_error(fmt::format("{} failed: {}", what, text ? text : "?"));
  }
}

// Writes `entries` with a writer set up for its format.
void write_entries(archive* writer, const std::filesystem::path& path, const std::vector<ZipEntry>& entries,
                   mode_t default_file_mode) {
  check(writer, archive_write_open_filename(writer, path.c_str()), "opening " + path.string());
  for (const auto& item : entries) {
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_copy_pathname(entry.get(), item.name.c_str());
    const bool folder = !item.name.empty() && item.name.back() == '/';
    const std::string data = item.source ? file_bytes(*item.source) : item.data;
    // An explicit mode wins and must carry its file-type bits. Without one, a name like "bin/"
    // becomes a 0755 directory and "a.txt" a regular file with default_file_mode.
    mode_t mode = item.unix_mode ? static_cast<mode_t>(*item.unix_mode)
                                 : (folder ? (S_IFDIR | 0755) : (S_IFREG | default_file_mode));
    archive_entry_set_mode(entry.get(), mode);
    // A link stores `data` as its target and has no body, and directories have no body either, so
    // only regular files declare data.size().
    if (S_ISLNK(mode)) {
      archive_entry_copy_symlink(entry.get(), data.c_str());
      archive_entry_set_size(entry.get(), 0);
    } else if (S_ISDIR(mode)) {
      archive_entry_set_size(entry.get(), 0);
    } else {
      archive_entry_set_size(entry.get(), static_cast<la_int64_t>(data.size()));
    }
    check(writer, archive_write_header(writer, entry.get()), "adding " + item.name);
    // Only regular files get a body; a short write is turned into a failure through check, which
    // then reports the writer's error text.
    if (S_ISREG(mode) && !data.empty() &&
        archive_write_data(writer, data.data(), data.size()) != static_cast<la_ssize_t>(data.size())) {
      check(writer, ARCHIVE_FATAL, "writing " + item.name);
    }
  }
  check(writer, archive_write_close(writer), "closing " + path.string());
}

}  // namespace

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries, bool store) {
  std::unique_ptr<archive, WriterCloser> writer(archive_write_new());
  archive_write_set_format_zip(writer.get());
  check(writer.get(), archive_write_set_options(writer.get(), store ? "zip:compression=store" : "zip:compression=deflate"),
        "choosing the compression");
  write_entries(writer.get(), path, entries, 0644);
}

void write_tar_xz(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  std::unique_ptr<archive, WriterCloser> writer(archive_write_new());
  archive_write_set_format_pax_restricted(writer.get());
  archive_write_add_filter_xz(writer.get());
  // Quick rather than small: tests pack a whole runtime now and then.
  check(writer.get(), archive_write_set_filter_option(writer.get(), "xz", "compression-level", "0"),
        "choosing the compression level");
  write_entries(writer.get(), path, entries, 0644);
}

std::string zip_bytes(const std::vector<ZipEntry>& entries) {
  // The temporary folder outlives both the write and the read-back, since both happen before it
  // leaves scope.
  TempFolder folder;
  write_zip(folder / "a.zip", entries);
  return file_bytes(folder / "a.zip");
}

std::string tar_xz_bytes(const std::vector<ZipEntry>& entries) {
  TempFolder folder;
  write_tar_xz(folder / "a.tar.xz", entries);
  return file_bytes(folder / "a.tar.xz");
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string out;
  // Each of the 32 digest bytes becomes two lower-case hex digits, giving 64 characters.
  for (unsigned char c : digest) out += fmt::format("{:02x}", c);
  return out;
}

std::string sha256_of_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return sha256_hex(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

}  // namespace veltrane::test
