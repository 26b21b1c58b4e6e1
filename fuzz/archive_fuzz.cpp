// Unpacking an untrusted archive (zip or tar.xz). The input is the archive's bytes: unpacked into a
// fresh folder, nothing may land beside that folder and every link in it must resolve inside it;
// the entry-name rules, given the input as a name, never give a component that separates, climbs
// or is empty.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/archive.hpp"
#include "check.hpp"

namespace {

namespace fs = std::filesystem;
using veltrane::fuzz::check;

const fs::path& scratch() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "veltrane-archive-fuzz-XXXXXX").string();
    check(mkdtemp(pattern.data()) != nullptr, "no scratch folder");
    return fs::path(pattern);
  }();
  return root;
}

void check_names(std::string_view name) {
  const auto parts = veltrane::base::archive_entry_components(name);
  if (!parts) return;
  for (const auto& part : *parts) {
    check(!part.empty() && part != "." && part != "..", "an empty or dot component");
    check(part.find_first_of("/\\") == std::string::npos && part.find('\0') == std::string::npos,
          "a component that separates or holds a NUL");
  }
  check(!(name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))),
        "a drive name was accepted");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = veltrane::fuzz::as_text(data, size);
  check_names(bytes);

  const fs::path root = scratch() / "run";
  const fs::path archive = scratch() / "in.archive";
  const fs::path destination = root / "dest";
  std::error_code ignored;
  fs::remove_all(root, ignored);
  fs::create_directories(root);
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  (void)veltrane::base::extract_archive(archive, destination);

  for (const auto& entry : fs::directory_iterator(root))
    check(entry.path().filename() == "dest", "an entry landed beside the destination");
  if (fs::exists(destination)) {
    const fs::path inside = fs::weakly_canonical(destination);
    for (const auto& entry : fs::recursive_directory_iterator(destination)) {
      if (!entry.is_symlink()) continue;
      std::error_code error;
      const fs::path target = fs::weakly_canonical(entry.path(), error);
      if (error) continue;  // a loop of links leads nowhere
      const auto relative = target.lexically_relative(inside);
      check(!relative.empty() && *relative.begin() != "..", "a link leads out of the destination");
    }
  }
  fs::remove_all(root, ignored);
  return 0;
}
