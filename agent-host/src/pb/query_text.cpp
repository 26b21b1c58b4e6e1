// The text tools of the backend client: percent-encoding, query strings and filter binding, and the
// reading of a list answer. Kept apart from the record operations so that they build without the
// client.
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "agent-host/src/pb/records.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace veltrane::host {
namespace {

// The value as a single-quoted filter text, or nothing when it cannot read back exactly.
std::optional<std::string> quote_filter_value(std::string_view value) {
  // The parser's closing quote must not follow a backslash; it turns bytes that are not UTF-8
  // into U+FFFD; and it takes a NUL for the end of the filter, leaving the text unclosed.
  if (value.ends_with('\\') || value.find('\0') != std::string_view::npos ||
      !base::is_valid_utf8(value)) {
    return std::nullopt;
  }
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

std::string percent_encode(std::string_view text) { return base::percent_encode(text); }

std::string build_query_string(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (value.empty()) continue;
    out += out.empty() ? '?' : '&';
    out += key;
    out += '=';
    out += percent_encode(value);
  }
  return out;
}

std::expected<std::string, PbError> bind_filter_params(std::string_view filter,
                                                       const FilterParams& params) {
  std::vector<std::optional<std::string>> quoted;
  quoted.reserve(params.size());
  for (const auto& [name, value] : params) quoted.push_back(quote_filter_value(value));

  std::string out;
  out.reserve(filter.size());
  std::size_t i = 0;
  while (i < filter.size()) {
    bool replaced = false;
    if (filter.compare(i, 2, "{:") == 0) {
      for (std::size_t p = 0; p < params.size(); ++p) {
        const std::string& name = params[p].first;
        if (filter.compare(i + 2, name.size(), name) != 0 || i + 2 + name.size() >= filter.size() ||
            filter[i + 2 + name.size()] != '}') {
          continue;
        }
        if (!quoted[p]) {
          return std::unexpected(PbError{
              0, fmt::format("the filter value for {{:{}}} cannot be written safely", name), nullptr});
        }
        out += *quoted[p];
        i += name.size() + 3;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += filter[i++];
  }
  return out;
}

namespace {

PbError wrong_list_answer(std::string_view collection, std::string_view what) {
  return PbError{0, fmt::format("the backend's list of {} {}", collection, what), nullptr};
}

// A count of the answer when it is a non-negative integer: PocketBase answers -1 for totals it
// skipped, and a count of another type is no count.
std::optional<std::uint64_t> count_at(const nlohmann::ordered_json& answer, std::string_view key) {
  const auto found = answer.find(key);
  if (found == answer.end() || !found->is_number_integer()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  const auto value = found->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

}  // namespace

std::expected<ListAnswer, PbError> read_list_answer(nlohmann::ordered_json answer, std::string_view collection,
                                                    std::uint32_t page) {
  if (!answer.is_object()) return std::unexpected(wrong_list_answer(collection, "is not an object"));
  const auto items = answer.find("items");
  if (items == answer.end() || !items->is_array()) {
    return std::unexpected(wrong_list_answer(collection, "has no items array"));
  }
  if (answer.contains("page")) {
    const std::optional<std::uint64_t> answered = count_at(answer, "page");
    if (!answered) return std::unexpected(wrong_list_answer(collection, "names no page number"));
    if (*answered != page) {
      return std::unexpected(wrong_list_answer(collection, fmt::format("answered page {} for page {}", *answered, page)));
    }
  }
  ListAnswer listed;
  listed.total_pages = count_at(answer, "totalPages");
  listed.total_items = count_at(answer, "totalItems");
  // Moved, not copied: a page of chat messages is hundreds of records, and a copy would double
  // the burst of allocations an adoption makes.
  listed.records.assign(std::make_move_iterator(items->begin()), std::make_move_iterator(items->end()));
  return listed;
}

}  // namespace veltrane::host
