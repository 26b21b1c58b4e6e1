#include "tests/support/zip_builder.hpp"

#include <sodium.h>
#include <zip.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>

#include "tests/support/temp_folder.hpp"

namespace veltrane::test {

void write_zip(const std::filesystem::path& archive, const std::vector<ZipEntry>& entries, bool store) {
  int error = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!zip) throw std::runtime_error(fmt::format("zip_open failed: {}", error));
  for (const auto& entry : entries) {
    zip_int64_t index = -1;
    if (entry.name.ends_with('/') && entry.data.empty() && !entry.source) {
      index = zip_dir_add(zip, entry.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* source =
          entry.source ? zip_source_file(zip, entry.source->c_str(), 0, -1)
                       : zip_source_buffer(zip, entry.data.data(), entry.data.size(), 0);
      if (!source) throw std::runtime_error("zip source failed");
      index = zip_file_add(zip, entry.name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_RAW);
      if (index < 0) zip_source_free(source);
    }
    if (index < 0) throw std::runtime_error(fmt::format("adding {} failed: {}", entry.name, zip_strerror(zip)));
    zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    if (entry.unix_mode)
      zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       *entry.unix_mode << 16);
  }
  if (zip_close(zip) != 0) {
    std::string text = zip_strerror(zip);
    zip_discard(zip);
    throw std::runtime_error(fmt::format("zip_close failed: {}", text));
  }
}

std::string zip_bytes(const std::vector<ZipEntry>& entries) {
  TempFolder folder;
  write_zip(folder / "a.zip", entries);
  std::ifstream in(folder / "a.zip", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string out;
  for (unsigned char c : digest) out += fmt::format("{:02x}", c);
  return out;
}

std::string sha256_of_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return sha256_hex(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

}  // namespace veltrane::test
