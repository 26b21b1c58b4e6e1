#include "common/open_address.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/url.hpp"
#include "common/branch_names.hpp"

namespace veltrane::common {

namespace {

using UrlKind = OpenUrlError::Kind;

// Kinds that carry no value get an empty string, which message() does not print for them.
std::unexpected<OpenUrlError> refuse(UrlKind kind, std::string value = {}) {
  return std::unexpected(OpenUrlError{kind, std::move(value)});
}

// Judges text by code point, so a multi-byte character is tested as one character rather than as
// separate bytes.
bool any_code_point(std::string_view text, bool (*test)(char32_t)) {
  std::size_t at = 0;
  while (auto c = base::next_code_point(text, at)) {
    if (test(*c)) return true;
  }
  return false;
}

bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// An empty text passes, since all_of over nothing is true; callers check for emptiness themselves.
bool only_of(std::string_view text, std::string_view extra) {
  return std::ranges::all_of(text, [&](char c) {
    return is_ascii_alnum(c) || extra.find(c) != std::string_view::npos;
  });
}

// `web` selects the http(s) rules: only there is the scheme checked and a username refused, while
// a password is refused for both http(s) and ssh. A path of only slashes counts as no repository.
bool valid_url_remote(std::string_view repo, bool web) {
  auto url = base::parse_url(repo);
  if (!url || !url->host || url->host->empty()) return false;
  if (web && (url->scheme != "http" && url->scheme != "https")) return false;
  if ((web && !url->username.empty()) || !url->password.empty()) return false;
  if (url->opaque_path || base::trim_slashes(url->path).empty()) return false;
  return !url->query && !url->fragment;
}

// user@host:path, the form git itself takes for SSH. The user may not begin with "-": git hands
// "-oProxyCommand=..." style text to ssh as an option.
bool valid_short_remote(std::string_view repo) {
  const std::size_t at = repo.find('@');
  if (at == std::string_view::npos) return false;
  const std::size_t colon = repo.find(':', at + 1);
  if (colon == std::string_view::npos) return false;
  const std::string_view user = repo.substr(0, at);
  const std::string_view host = repo.substr(at + 1, colon - at - 1);
  const std::string_view path = repo.substr(colon + 1);
  if (user.empty() || user.front() == '-' || !only_of(user, "._-")) return false;
  // The host must contain a dot, so a bare name such as localhost is refused.
  if (host.empty() || !only_of(host, ".-") || host.find('.') == std::string_view::npos) return false;
  // A leading '/' is refused here. Each piece below must be non-empty and neither "." nor "..", so
  // a trailing slash or "//" also fails.
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view piece =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece.empty() || piece == "." || piece == ".." || !only_of(piece, "._-~")) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::optional<std::string> check_repo(std::string_view value) {
  const std::string_view repo = base::trim_white_space(value);
  // Length is counted in bytes after trimming. The control, shell and white-space tests run before
  // the form is chosen, so they apply to every kind of remote.
  if (repo.empty() || repo.size() > 2048) return std::nullopt;
  if (any_code_point(repo, is_control_character) || has_shell_metachar(repo) ||
      any_code_point(repo, base::is_white_space)) {
    return std::nullopt;
  }
  bool valid;
  // The scheme prefix picks the rules; any other text is tried as the user@host:path form.
  if (repo.starts_with("http://") || repo.starts_with("https://")) {
    valid = valid_url_remote(repo, true);
  } else if (repo.starts_with("ssh://")) {
    valid = valid_url_remote(repo, false);
  } else {
    valid = valid_short_remote(repo);
  }
  if (!valid) return std::nullopt;
  return std::string(repo);
}

std::optional<std::string> check_branch(std::string_view value) {
  const std::string_view branch = base::trim_white_space(value);
  if (branch.empty() || branch.size() > 200 || any_code_point(branch, is_control_character)) {
    return std::nullopt;
  }
  // A leading '-' could be read by git as an option, and a leading or trailing '/' would leave an
  // empty part.
  if (branch.front() == '-' || branch.front() == '/' || branch.back() == '/') return std::nullopt;
  for (std::string_view bad : {"..", "//", "@{", "\\"}) {
    if (branch.find(bad) != std::string_view::npos) return std::nullopt;
  }
  if (any_code_point(branch, base::is_white_space) || has_invalid_branch_char(branch)) {
    return std::nullopt;
  }
  // Each '/'-separated part must be non-empty, must not start with '.' and must not end in .lock;
  // for example, feature/.x and a/b.lock are refused.
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = branch.find('/', start);
    const std::string_view part = branch.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part.front() == '.' || part.ends_with(".lock")) return std::nullopt;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(branch);
}

std::optional<std::string> check_sha(std::string_view value) {
  const std::string_view sha = base::trim_white_space(value);
  // Accepts 7 to 64 hex digits. Upper-case A-F are folded, so ABC1234 yields abc1234, and any
  // other character refuses the whole value.
  if (sha.size() < 7 || sha.size() > 64) return std::nullopt;
  std::string lower;
  for (char c : sha) {
    if (c >= 'A' && c <= 'F') {
      lower += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
      lower += c;
    } else {
      return std::nullopt;
    }
  }
  return lower;
}

std::optional<std::string> check_prompt_id(std::string_view value) {
  const std::string_view id = base::trim_white_space(value);
  if (id.empty() || id.size() > 80 || !only_of(id, "_-")) return std::nullopt;
  return std::string(id);
}

}  // namespace

std::string OpenUrlError::message() const {
  switch (kind) {
    case UrlKind::TooLong: return "open URL is too long";
    case UrlKind::InvalidUrl: return "open URL is invalid";
    case UrlKind::WrongScheme: return "open URL must use the veltrane scheme";
    case UrlKind::WrongTarget: return "URL must target veltrane://open or veltrane://capture";
    case UrlKind::MissingParameter: return fmt::format("missing required parameter: {}", value);
    case UrlKind::EmptyParameter: return fmt::format("empty parameter: {}", value);
    case UrlKind::DuplicateParameter: return fmt::format("duplicate parameter: {}", value);
    case UrlKind::UnknownParameter: return fmt::format("unknown parameter: {}", value);
    case UrlKind::ToolNotRecognized: return fmt::format("tool is not recognized: {}", value);
    case UrlKind::ToolNotAllowlisted: return fmt::format("tool is not allowlisted: {}", value);
    case UrlKind::InvalidRepo: return "repo parameter is invalid";
    case UrlKind::InvalidBranch: return "branch parameter is invalid";
    case UrlKind::InvalidSha: return "sha parameter is invalid";
    case UrlKind::InvalidPromptId: return "prompt_id parameter is invalid";
  }
  return {};
}

std::expected<OpenLink, OpenUrlError> parse_open_url(std::string_view text) {
  return parse_open_url_allowing(text, kAllLaunchTools);
}

std::expected<OpenLink, OpenUrlError> parse_open_url_allowing(std::string_view text,
                                                              std::span<const LaunchTool> allowed) {
  // The size check comes before parsing, so an oversized link is never handed to the URL parser.
  if (text.size() > kMaxOpenUrlBytes) return refuse(UrlKind::TooLong);
  auto url = base::parse_url(text);
  if (!url) return refuse(UrlKind::InvalidUrl);
  if (url->scheme != "veltrane") return refuse(UrlKind::WrongScheme);
  if (!url->host || *url->host != "open" || url->opaque_path ||
      !(url->path.empty() || url->path == "/")) {
    return refuse(UrlKind::WrongTarget);
  }

  static constexpr std::array<std::string_view, 5> kKeys = {"tool", "repo", "branch", "sha",
                                                            "prompt_id"};
  // std::less<> lets value_of look keys up by string_view without building a string.
  std::map<std::string, std::string, std::less<>> values;
  // Pairs are checked one at a time, in the order parse_form_pairs gives them: unknown, then
  // empty, then duplicate. For example, ?sha=&sha=1 gives EmptyParameter for the first pair.
  for (auto& [key, value] : base::parse_form_pairs(url->query.value_or(""))) {
    if (std::ranges::find(kKeys, key) == kKeys.end()) return refuse(UrlKind::UnknownParameter, key);
    if (value.empty()) return refuse(UrlKind::EmptyParameter, key);
    if (values.contains(key)) return refuse(UrlKind::DuplicateParameter, key);
    values.emplace(std::move(key), std::move(value));
  }
  const auto value_of = [&](std::string_view key) -> const std::string* {
    auto found = values.find(key);
    return found == values.end() ? nullptr : &found->second;
  };

  OpenLink link;
  const std::string* tool = value_of("tool");
  if (!tool) return refuse(UrlKind::MissingParameter, "tool");
  // The tool is checked before the repo, so a link with both a bad tool and a bad repo reports
  // only the tool.
  auto chosen = parse_launch_tool(*tool);
  if (!chosen) return refuse(UrlKind::ToolNotRecognized, *tool);
  if (std::ranges::find(allowed, *chosen) == allowed.end()) {
    return refuse(UrlKind::ToolNotAllowlisted, *tool);
  }
  link.tool = *chosen;

  const std::string* repo = value_of("repo");
  if (!repo) return refuse(UrlKind::MissingParameter, "repo");
  auto checked_repo = check_repo(*repo);
  if (!checked_repo) return refuse(UrlKind::InvalidRepo);
  link.repo = std::move(*checked_repo);

  if (const std::string* branch = value_of("branch")) {
    // Optional parameters are checked only when present; an absent one leaves its field empty.
    link.branch = check_branch(*branch);
    if (!link.branch) return refuse(UrlKind::InvalidBranch);
  }
  if (const std::string* sha = value_of("sha")) {
    link.sha = check_sha(*sha);
    if (!link.sha) return refuse(UrlKind::InvalidSha);
  }
  if (const std::string* prompt_id = value_of("prompt_id")) {
    link.prompt_id = check_prompt_id(*prompt_id);
    if (!link.prompt_id) return refuse(UrlKind::InvalidPromptId);
  }
  return link;
}

bool has_shell_metachar(std::string_view text) {
  // A byte search; white space is not in this set, and check_repo tests for it separately.
  return text.find_first_of("\"$&';<>`|") != std::string_view::npos;
}

bool is_control_character(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace veltrane::common
