// The fast JSON reader against nlohmann's: it must accept exactly the texts nlohmann's reader
// accepts and build the same value (same types, same key order, same compact text). The reader
// that keeps positions (configuration files) must agree too, and a written value must read back.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = veltrane::fuzz::as_text(data, size);
  const Json reference = Json::parse(text.begin(), text.end(), nullptr, false);
  const bool accepted = !reference.is_discarded();

  const std::optional<Json> fast = veltrane::base::parse_json_fast(text);
  check(fast.has_value() == accepted, accepted ? "the fast reader refused a text nlohmann's reader takes"
                                               : "the fast reader took a text nlohmann's reader refuses");
  const auto document = veltrane::base::parse_json_document(text);
  check(document.has_value() == accepted, "the positional reader and nlohmann's reader disagree on a text");
  if (!accepted) {
    check(!document.error().description.empty(), "a refused text without a reason");
    return 0;
  }
  check(same_value(*fast, reference), "the fast reader built another value than nlohmann's reader");
  check(same_value(document->value, reference), "the positional reader built another value");

  // Only "-0" changes type on the way: it reads as a signed zero and is written as "0".
  const auto again = veltrane::base::parse_json_fast(veltrane::base::dump_json_compact(reference));
  check(again && *again == reference &&
            veltrane::base::dump_json_compact(*again) == veltrane::base::dump_json_compact(reference),
        "a value written compactly does not read back");
  return 0;
}
