/*
 * Runs git with fixed settings for the changes report and turns unified diff output into a
 * ChangeSet. Every git call goes through run_changes_git, which prepends the -c settings and turns
 * a non-zero exit into an error text. diff_commits and diff_working_tree build on diff_args.
 * diff_working_tree stages untracked files into a copy of the worktree's index inside a
 * ScratchFolder, so the real index is never written. build_change_set splits the text at "diff
 * --git " lines and hands each section to section_path, count_section and append_headers.
 */
#include "agent-host/src/agent/diffs.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include "agent-host/src/agent/worktree.hpp"
#include "base/text.hpp"
#include "platform/temp_folder.hpp"

namespace veltrane::host {

namespace fs = std::filesystem;

namespace {

// These settings override any user configuration: paths stay unquoted and the a/ and b/ prefixes
// are kept, which is what section_path expects when it reads names.
const std::vector<std::string> kChangesConfig = {"-c", "core.quotepath=off", "-c",
                                                 "diff.noprefix=false", "-c",
                                                 "diff.mnemonicPrefix=false"};

// --no-ext-diff and --no-textconv keep configured diff drivers out, so the output is git's own
// unified text.
std::vector<std::string> diff_args() {
  return {"diff", "--no-color", "--no-ext-diff", "--no-textconv", "--find-renames",
          "--src-prefix=a/", "--dst-prefix=b/"};
}

// A scratch folder of our own (mode 0700) inside the private temporary folder, removed with its
// content when the object goes: the temporary index lives there, out of other accounts' reach.
class ScratchFolder {
 public:
  // mkdtemp replaces the six X's in place and creates the folder with mode 0700; when it fails,
  // errno supplies the message.
  static std::expected<ScratchFolder, std::string> make() {
    auto root = platform::private_temp_folder();
    if (!root) return std::unexpected(root.error().message());
    std::string pattern = (*root / "veltrane-changes-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return std::unexpected(std::error_code(errno, std::generic_category()).message());
    }
    return ScratchFolder(fs::path(pattern));
  }
  // The moved-from object is left with an empty path, so only one destructor removes the folder;
  // assignment is deleted to keep a single owner.
  ScratchFolder(ScratchFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  ~ScratchFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit ScratchFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The next line of `text` from `pos`, line end included; `pos` moves past it.
std::string_view next_line(std::string_view text, std::size_t& pos) {
  // When no newline remains, the rest of the text is the line, so an unterminated last line is
  // still returned. Example: "ab\ncd" from 0 gives "ab\n" with pos 3, then "cd" with pos 5. pos
  // must not exceed text.size().
  const char* start = text.data() + pos;
  const void* nl = std::memchr(start, '\n', text.size() - pos);
  const std::size_t length = nl ? static_cast<const char*>(nl) - start + 1 : text.size() - pos;
  pos += length;
  return {start, length};
}

std::string_view without_line_end(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// git ends a "--- a/" or "+++ b/" line with a tab when the name holds a blank (as GNU diff does):
// it is no part of the name.
std::string_view header_path(std::string_view rest) {
  if (rest.ends_with('\t')) rest.remove_suffix(1);
  return rest;
}

// Reads only the header lines before the first "@@". The first "+++ b/" or "rename to " line wins.
// Otherwise the "--- a/" name is used, which is the case for a deletion, whose new side carries no
// b/ name. Failing both, the name after the last " b/" of the "diff --git" line is used: "diff
// --git a/x b/y" gives "y".
std::string section_path(std::string_view section) {
  std::optional<std::string_view> path;
  std::size_t pos = 0;
  bool first = true;
  std::string_view first_line;
  while (pos < section.size()) {
    std::string_view line = without_line_end(next_line(section, pos));
    if (first) {
      first_line = line;
      first = false;
    }
    if (line.starts_with("@@")) break;
    if (line.starts_with("+++ b/")) return std::string(header_path(line.substr(6)));
    if (line.starts_with("rename to ")) return std::string(line.substr(10));
    // Only remembered here, because a later "+++ b/" line in the same header takes precedence.
    if (line.starts_with("--- a/")) path = header_path(line.substr(6));
  }
  if (path) return std::string(*path);
  const std::size_t at = first_line.rfind(" b/");
  return at == std::string_view::npos ? std::string() : std::string(first_line.substr(at + 3));
}

// Counts only the lines after the first "@@", so the "--- a/" and "+++ b/" header lines are never
// counted as removed or added. Lines that start with "\" or a blank count as neither.
void count_section(std::string_view section, ChangeEntry& entry) {
  bool in_hunks = false;
  std::size_t pos = 0;
  while (pos < section.size()) {
    std::string_view line = next_line(section, pos);
    if (line.starts_with("@@")) {
      in_hunks = true;
    } else if (in_hunks) {
      // front() is safe: next_line returns at least one character whenever pos < size.
      if (line.front() == '+') {
        ++entry.added;
      } else if (line.front() == '-') {
        ++entry.removed;
      }
    } else if (line.size() >= 13 && line.starts_with("Binary files ")) {
      entry.binary = true;
    }
  }
}

// Copies each header line up to the first "@@" and ends it with a single "\n", so a "\r\n" ending
// becomes "\n".
void append_headers(std::string& out, std::string_view section) {
  std::size_t pos = 0;
  while (pos < section.size()) {
    std::string_view line = next_line(section, pos);
    if (line.starts_with("@@")) break;
    out += without_line_end(line);
    out += '\n';
  }
}

}  // namespace

std::expected<std::string, std::string> run_changes_git(const fs::path& folder,
                                                        const std::vector<std::string>& args,
                                                        const fs::path& index) {
  auto outcome = run_git_process(folder, kChangesConfig, args, index);
  if (!outcome) return std::unexpected(outcome.error());
  // The failure text names the caller's arguments only, without the -c settings.
  if (outcome->code != 0) return std::unexpected(git_failure_text(args, outcome->err));
  return base::to_valid_utf8(outcome->out);
}

std::optional<std::string> resolve_commit(const fs::path& folder, std::string_view revision) {
  // "^{commit}" peels a tag to its commit. With --verify --quiet, an unknown revision fails
  // without output, which becomes nothing here.
  auto out = run_changes_git(folder, {"rev-parse", "--verify", "--quiet",
                                      fmt::format("{}^{{commit}}", revision)});
  if (!out) return std::nullopt;
  std::string_view hash = base::trim_white_space(*out);
  if (hash.empty()) return std::nullopt;
  return std::string(hash);
}

std::expected<std::string, std::string> diff_commits(const fs::path& folder, std::string_view base,
                                                     std::string_view head) {
  std::vector<std::string> args = diff_args();
  args.emplace_back(base);
  args.emplace_back(head);
  return run_changes_git(folder, args);
}

std::expected<std::string, std::string> diff_working_tree(const fs::path& worktree,
                                                          std::string_view base) {
  // The index path is asked of git because a linked worktree keeps its index inside the main
  // repository's git folder, not at "<worktree>/.git/index".
  auto own = run_changes_git(worktree, {"rev-parse", "--path-format=absolute", "--git-path", "index"});
  if (!own) return std::unexpected(own.error());
  const fs::path own_index(std::string(base::trim_white_space(*own)));

  auto scratch = ScratchFolder::make();
  if (!scratch) return std::unexpected(fmt::format("cannot copy the index: {}", scratch.error()));
  const fs::path index = scratch->path() / "index";
  std::error_code error;
  // When the worktree has no index file, nothing is copied and git add starts from an empty index
  // at the scratch path.
  if (fs::is_regular_file(own_index, error)) {
    fs::copy_file(own_index, index, error);
    if (error) return std::unexpected(fmt::format("cannot copy the index: {}", error.message()));
  }
  // --intent-to-add records untracked, non-ignored files in the copy as empty entries, so the
  // following diff against base shows them as new files.
  if (auto added = run_changes_git(worktree, {"add", "--intent-to-add", "--all", "."}, index); !added) {
    return std::unexpected(added.error());
  }
  std::vector<std::string> args = diff_args();
  args.emplace_back(base);
  // The scratch folder, and the copied index with it, is removed after this call returns its
  // result.
  return run_changes_git(worktree, args, index);
}

// Splits the text at ", " and adds the leading number of each part. The file count is left out
// because git's line starts with a blank, which makes that part's first word empty. Example: " 3
// files changed, 10 insertions(+), 2 deletions(-)" gives 10 + 2 = 12. Words holding non-digits, or
// values too large for 64 bits, add nothing.
std::uint64_t parse_shortstat_size(std::string_view shortstat) {
  std::uint64_t size = 0;
  std::size_t start = 0;
  while (start <= shortstat.size()) {
    std::size_t end = shortstat.find(", ", start);
    std::string_view part =
        shortstat.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string_view word = part.substr(0, part.find(' '));
    if (!word.empty() && word != "+" && word != "-") {
      if (word.front() == '+') word.remove_prefix(1);
      std::uint64_t value = 0;
      bool ok = !word.empty();
      for (char c : word) {
        if (c < '0' || c > '9' ||
            value > (std::numeric_limits<std::uint64_t>::max() - (c - '0')) / 10) {
          ok = false;
          break;
        }
        value = value * 10 + (c - '0');
      }
      if (ok) size += value;
    }
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  return size;
}

// A failed git run gives an empty text, which parses to 0.
std::uint64_t range_size(const fs::path& folder, std::string_view base, std::string_view head) {
  auto out = run_changes_git(folder, {"diff", "--shortstat", std::string(base), std::string(head)});
  return parse_shortstat_size(out ? *out : std::string());
}

// Sections start at offset 0 when the text opens with the marker, and at each "diff --git " that
// follows a newline; text before the first start is dropped. A section over 512 KiB (0x80000)
// keeps only its headers. So does any section that would push the text past 4 MiB (0x400000),
// although a smaller later section can still fit whole.
ChangeSet build_change_set(std::string_view source, std::string_view branch, std::string_view base,
                           std::string_view base_sha, std::string_view head_sha,
                           std::string_view diff) {
  ChangeSet set{std::string(source), std::string(branch), std::string(base), std::string(base_sha),
                std::string(head_sha), {}, {}, 0};
  constexpr std::string_view marker = "diff --git ";
  std::vector<std::size_t> starts;
  if (diff.starts_with(marker)) starts.push_back(0);
  for (std::size_t at = diff.find("\ndiff --git "); at != std::string_view::npos;
       at = diff.find("\ndiff --git ", at + 1)) {
    starts.push_back(at + 1);
  }
  if (starts.empty()) return set;
  // The reservation is capped, so a huge input does not reserve its full size; headers of cut
  // sections may still grow the text a little past the limit.
  set.diff.reserve(std::min<std::size_t>(diff.size(), kMaxDiffBytes + 4096));
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : diff.size();
    const std::string_view section = diff.substr(starts[i], end - starts[i]);
    ChangeEntry entry;
    entry.path = section_path(section);
    count_section(section, entry);
    if (section.size() > kMaxDiffSectionBytes || set.diff.size() + section.size() > kMaxDiffBytes) {
      append_headers(set.diff, section);
      entry.cut = true;
    } else {
      set.diff += section;
      // A newline is added so that the next section begins on its own line.
      if (!section.ends_with('\n')) set.diff += '\n';
    }
    set.files.push_back(std::move(entry));
  }
  return set;
}

base::Json change_entry_json(const ChangeEntry& entry) {
  base::Json json = base::Json::object();
  json["path"] = entry.path;
  json["added"] = entry.added;
  json["removed"] = entry.removed;
  json["binary"] = entry.binary;
  json["cut"] = entry.cut;
  return json;
}

base::Json change_set_json(const ChangeSet& set) {
  base::Json json = base::Json::object();
  json["source"] = set.source;
  json["branch"] = set.branch;
  json["base"] = set.base;
  json["base_sha"] = set.base_sha;
  json["head_sha"] = set.head_sha;
  json["diff"] = set.diff;
  base::Json files = base::Json::array();
  for (const ChangeEntry& entry : set.files) files.push_back(change_entry_json(entry));
  json["files"] = std::move(files);
  json["earlier"] = set.earlier;
  return json;
}

}  // namespace veltrane::host
