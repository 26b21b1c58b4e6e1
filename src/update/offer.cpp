/*
 * Turns a workspace's JSON offer into a ChosenUpdate, orders version strings, and matches a
 * signature's trusted comment against the offer and the host's system and processor.
 * install_update and SelfUpdateState use these functions.
 */
#include "src/update/offer.hpp"

#include <charconv>
#include <sstream>

namespace veltrane::helper {

using base::Json;

namespace {

bool is_lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::optional<ChosenUpdate> choose_update(const Json& answer, std::string_view kind) {
  const Json& update = base::json_member(answer, "update");
  ChosenUpdate chosen;
  chosen.version = base::json_text_member(update, "version").value_or("");
  chosen.url = base::json_text_member(update, "url").value_or("");
  chosen.sha256 = base::json_text_member(update, "sha256").value_or("");
  const Json& offered_kind = base::json_member(update, "kind");
  // A missing kind counts as "binary"; a kind that is present but not text makes the whole offer
  // unusable.
  if (offered_kind.is_null()) {
    chosen.kind = "binary";
  } else if (offered_kind.is_string()) {
    chosen.kind = offered_kind.get<std::string>();
  } else {
    return std::nullopt;
  }
  // Upper-case hex is lowered before the checks, so a checksum given in either case passes the
  // same way.
  for (char& c : chosen.sha256) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (chosen.kind != kind || chosen.version.empty() || chosen.sha256.size() != 64 || !is_lower_hex(chosen.sha256) ||
      chosen.url.size() < 4 || !chosen.url.starts_with("http")) {
    return std::nullopt;
  }
  return chosen;
}

std::vector<std::uint64_t> parse_version(std::string_view text) {
  // For example, "1.2.3-rc4+7" loses "+7" and gives [1, 2, 3, 4]; a run too large for 64 bits
  // still counts toward the four runs but adds no number.
  text = text.substr(0, text.find('+'));
  std::vector<std::uint64_t> numbers;
  int runs = 0;
  std::size_t at = 0;
  while (at < text.size() && runs < 4) {
    if (text[at] < '0' || text[at] > '9') {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    ++runs;
    std::uint64_t value = 0;
    auto [ptr, error] = std::from_chars(text.data() + at, text.data() + end, value);
    if (error == std::errc() && ptr == text.data() + end) numbers.push_back(value);
    at = end;
  }
  return numbers;
}

bool version_is_older(std::string_view a, std::string_view b) {
  const auto left = parse_version(a);
  const auto right = parse_version(b);
  // Lexicographic order gives exactly "first difference smaller, or a proper beginning".
  return left < right;
}

bool signed_comment_fits(std::string_view comment, const ChosenUpdate& update, const platform::RuntimeTraits& build) {
  std::vector<std::string> words;
  std::istringstream in{std::string(comment)};
  // Words are split on any run of whitespace, so extra spaces in the comment do not change the
  // result.
  for (std::string word; in >> word;) words.push_back(word);
  return words.size() == 5 && words[0] == "veltrane-helper" && words[1] == update.version && words[2] == build.os &&
         (words[3] == "universal" || words[3] == build.arch) && words[4] == update.kind;
}

}  // namespace veltrane::helper
