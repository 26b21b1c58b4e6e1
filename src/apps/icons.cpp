/*
 * Keeps a per-home cache of program icons on disk. refresh_app_icons derives a marker name for
 * each app from its canonical path and modification time, and sends the programs with no marker
 * file to one extractor run as line pairs on stdin. It stores each resulting PNG under the hash of
 * its bytes, writes a marker holding that hash, and then fills every app's icon id by reading its
 * marker. read_app_icon later serves a PNG by id. Refreshes are serialized by one process-wide
 * mutex, while reads take none because every file is written through base::write_file_atomically.
 */
#include "src/apps/icons.hpp"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace veltrane::helper {

namespace {

namespace fs = std::filesystem;

// Hex length of an icon id: two characters per byte, so icon_hash keeps the first 16 bytes of the
// digest.
constexpr std::size_t kIconIdLength = 32;

// The function-local static is built on first use, and the same mutex is shared by every
// refresh_app_icons call in the process.
std::mutex& refresh_lock() {
  static std::mutex lock;
  return lock;
}

fs::path icons_folder(const fs::path& home) { return home / "icons"; }

// Far above any icon the helper extracts; anything larger is not one of its files.
constexpr std::size_t kIconFileLimit = 16 << 20;

// A CR or LF would split the extractor's line-pair input, so callers refuse any text containing
// one.
bool breaks_lines(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// An error while checking counts as absence, so a marker or PNG that cannot be examined is treated
// as missing and written again.
bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

// The program's canonical path as text and the name of its marker; none when the program cannot
// be examined.
struct Marker {
  std::string source;
  std::string name;
};

// Returns none when the path cannot be made canonical, when it holds a line break after UTF-8
// repair, or when neither the bundle's Info.plist nor the path itself can be stat'ed.
std::optional<Marker> marker_of(const App& app) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(app.path), ec);
  if (ec) return std::nullopt;
  std::string source = base::to_valid_utf8(canonical.string());
  if (breaks_lines(source)) return std::nullopt;
  // A bundle folder's time is that of its Info.plist, which changes with every new build of it.
  struct stat info {};
  // The Info.plist is tried first, and the path's own time is used only when that stat fails, as
  // it does for a plain executable.
  if (::stat((canonical / "Contents" / "Info.plist").c_str(), &info) != 0 && ::stat(canonical.c_str(), &info) != 0) {
    return std::nullopt;
  }
  const long long seconds = std::max<long long>(0, static_cast<long long>(info.st_mtim.tv_sec));
  // The NUL separates path and time in the hashed key, so a path ending in digits cannot merge
  // with the time that follows it. For example, "/Applications/X.app", NUL, "42" hashes to a
  // 32-character hex name followed by ".seen".
  std::string keyed = source;
  keyed += '\0';
  keyed += std::to_string(seconds);
  return Marker{std::move(source), icon_hash(keyed) + ".seen"};
}

// One run of the extractor over the work list; the outputs, or none when the run failed.
std::optional<std::vector<std::optional<std::string>>> run_extractor(const fs::path& icons,
                                                                     const std::vector<Marker>& work,
                                                                     const platform::IconExtractor& extractor) {
  // Output file names carry this process's id and the work index, so helpers in different
  // processes sharing a home never write the same file, and output i always belongs to work[i].
  std::vector<fs::path> outputs;
  std::string input;
  for (std::size_t i = 0; i < work.size(); ++i) {
    outputs.push_back(icons / fmt::format("drawing-{}-{}", static_cast<long>(::getpid()), i));
    // Stdin holds one pair of lines per program: the program's path, then the path where its PNG
    // should be written.
    input += work[i].source;
    input += '\n';
    input += base::to_valid_utf8(outputs.back().string());
    input += '\n';
  }

  base::SpawnOptions spawn;
  spawn.program = extractor.program;
  spawn.args = extractor.args;
  // The extractor's stdout and stderr are discarded, and only its exit status and the files it
  // writes are used.
  spawn.stdout_mode = base::StdioMode::null;
  spawn.stderr_mode = base::StdioMode::null;
  spawn.kill_on_drop = true;
  base::RunOptions run;
  run.input = std::move(input);
  run.timeout = extractor.limit;
  auto result = base::run_process(spawn, run);

  std::vector<std::optional<std::string>> read;
  for (const fs::path& output : outputs) {
    // Outputs are read and deleted before the result is checked, so drawing files are removed even
    // after a failed run. Reading up to kMostIconBytes + 1 lets store_icon tell an oversized PNG
    // from one exactly at the limit.
    auto bytes = base::read_whole_file(output, kMostIconBytes + 1);
    read.push_back(bytes ? std::optional(std::move(*bytes)) : std::nullopt);
    std::error_code ignored;
    fs::remove(output, ignored);
  }
  // A run that failed to start, did not accept all its input, timed out or exited unsuccessfully
  // returns none. No markers are then written, so its programs are tried again on the next
  // refresh.
  if (!result || !result->input_complete || result->timed_out || !result->status.success()) return std::nullopt;
  return read;
}

// Stores one program's output: its PNG (when new) and its marker. The id, or empty.
void store_icon(const fs::path& icons, const Marker& item, const std::optional<std::string>& output) {
  std::string id;
  // Missing, empty or oversized output still produces a marker with empty content. The program is
  // then not extracted again until its time changes, and its app gets no icon.
  if (output && !output->empty() && output->size() <= kMostIconBytes) {
    id = icon_hash(*output);
    const fs::path png = icons / (id + ".png");
    // Identical PNGs share one file named by their hash. A failed write clears the id, so the
    // marker never names a PNG that was not stored.
    if (!file_exists(png) && !write_icon_file(png, *output)) id.clear();
  }
  (void)write_icon_file(icons / item.name, id);
}

}  // namespace

// Hashes with libsodium's SHA-256 and hex-encodes only the first 16 bytes. sodium_bin2hex writes
// lower-case digits plus a terminating NUL, which the extra char in hex holds.
std::string icon_hash(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[kIconIdLength + 1];
  sodium_bin2hex(hex, sizeof hex, digest, kIconIdLength / 2);
  return hex;
}

// Serves as the gate for both marker contents and requested ids, so an accepted id can never
// contain a path separator or a dot.
bool is_icon_id(std::string_view text) {
  return text.size() == kIconIdLength &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool write_icon_file(const fs::path& target, std::string_view bytes) {
  return base::write_file_atomically(target, bytes).has_value();
}

// Checking the id first means a request can only reach a file named by 32 hex digits and ".png"
// inside the icons folder.
std::optional<std::string> read_app_icon(const fs::path& home, std::string_view id) {
  if (!is_icon_id(id)) return std::nullopt;
  // Sent to the workspace: never through a link, and bounded.
  auto bytes = base::read_regular_file(icons_folder(home) / fmt::format("{}.png", id), kIconFileLimit);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Steps run in order: compute a marker for every app, build a work list of programs without a
// marker file, run the extractor once, then read every app's icon from its marker. markers stays
// index-aligned with apps.
void refresh_app_icons(const fs::path& home, std::vector<App>& apps, const platform::IconExtractor& extractor) {
  std::lock_guard lock(refresh_lock());
  const fs::path icons = icons_folder(home);

  std::vector<std::optional<Marker>> markers;
  std::vector<Marker> work;
  for (const App& app : apps) {
    markers.push_back(marker_of(app));
    const auto& marker = markers.back();
    // Apps that point at the same program share one marker name, so each program enters the work
    // list only once.
    if (!marker || file_exists(icons / marker->name)) continue;
    const bool listed =
        std::any_of(work.begin(), work.end(), [&](const Marker& item) { return item.name == marker->name; });
    if (!listed) work.push_back(*marker);
  }

  std::error_code ec;
  // The output paths travel as lines too.
  if (!work.empty() && !breaks_lines(icons.string()) && (fs::create_directories(icons, ec), !ec)) {
    if (auto outputs = run_extractor(icons, work, extractor)) {
      for (std::size_t i = 0; i < work.size(); ++i) store_icon(icons, work[i], (*outputs)[i]);
    }
  }

  for (std::size_t i = 0; i < apps.size(); ++i) {
    // Every icon is cleared first, so an app whose marker is absent, empty or unreadable ends up
    // with no icon.
    apps[i].icon.clear();
    if (!markers[i]) continue;
    // Reading one byte past an id's length lets is_icon_id reject longer contents rather than
    // accepting a truncated prefix.
    auto text = base::read_whole_file(icons / markers[i]->name, kIconIdLength + 1);
    if (text && is_icon_id(*text)) apps[i].icon = std::move(*text);
  }
}

}  // namespace veltrane::helper
