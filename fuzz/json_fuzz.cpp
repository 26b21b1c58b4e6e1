// The fast JSON reader against nlohmann's: it must accept exactly the texts nlohmann's reader
// accepts and build the same value (same types, same key order, same compact text). The reader
// that keeps positions (configuration files) must agree too, and a written value must read back.
// Where nlohmann's reader takes lists and objects nested deeper than the readers' limit, every
// reader must refuse the text, and say so.
#include <algorithm>
#include <optional>

#include "base/json.hpp"
#include "check.hpp"

namespace {

using veltrane::base::Json;
using veltrane::fuzz::check;

// Equal structure and types: nlohmann's == takes 1 and 1.0, and signed and unsigned numbers of
// one value, as equal.
bool same_types(const Json& a, const Json& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_types(a[i], b[i])) return false;
  } else if (a.is_object()) {
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (x.key() != y.key() || !same_types(*x, *y)) return false;
  }
  return true;
}

bool same_value(const Json& a, const Json& b) {
  return a == b && same_types(a, b) &&
         veltrane::base::dump_json_compact(a) == veltrane::base::dump_json_compact(b);
}

// nlohmann's reading of the text, and how deeply its lists and objects nest.
Json reference_reading(std::string_view text, std::size_t& depth) {
  depth = 0;
  const Json::parser_callback_t measure = [&depth](int above, Json::parse_event_t event, Json&) {
    if (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start)
      depth = std::max(depth, static_cast<std::size_t>(above) + 1);
    return true;
  };
  return Json::parse(text.begin(), text.end(), measure, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = veltrane::fuzz::as_text(data, size);
  std::size_t depth = 0;
  const Json reference = reference_reading(text, depth);
  // Every reader refuses nesting past the limit, which nlohmann's takes.
  const bool too_deep = !reference.is_discarded() && depth > veltrane::base::kMaxJsonDepth;
  const bool accepted = !reference.is_discarded() && !too_deep;

  const std::optional<Json> fast = veltrane::base::parse_json_fast(text);
  check(fast.has_value() == accepted, accepted ? "the fast reader refused a text nlohmann's reader takes"
                                               : "the fast reader took a text nlohmann's reader refuses");
  const auto document = veltrane::base::parse_json_document(text);
  check(document.has_value() == accepted, "the positional reader and nlohmann's reader disagree on a text");
  check(veltrane::base::parse_json(text).has_value() == accepted, "parse_json and nlohmann's reader disagree on a text");
  if (!accepted) {
    check(!document.error().description.empty(), "a refused text without a reason");
    check(!too_deep || document.error().description.starts_with("nesting deeper than"),
          "a text nested too deeply refused for another reason");
    check(!too_deep || veltrane::base::parse_json_bounded(text, size + 1).error() == veltrane::base::JsonRefusal::too_deep,
          "the bounded reader refused a text nested too deeply for another reason");
    return 0;
  }
  // Every value takes a byte at least: no text of `size` bytes passes a bound of `size` values.
  check(veltrane::base::parse_json_bounded(text, size).has_value(), "the bounded reader refused a text within its bounds");
  check(same_value(*fast, reference), "the fast reader built another value than nlohmann's reader");
  check(same_value(document->value, reference), "the positional reader built another value");

  // Only "-0" changes type on the way: it reads as a signed zero and is written as "0".
  const auto again = veltrane::base::parse_json_fast(veltrane::base::dump_json_compact(reference));
  check(again && *again == reference &&
            veltrane::base::dump_json_compact(*again) == veltrane::base::dump_json_compact(reference),
        "a value written compactly does not read back");
  return 0;
}
