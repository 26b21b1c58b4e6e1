// A backend's answer to a list request, for any text and any page asked for: a page is read only
// from an object with an `items` array that names no other page, its records are exactly those
// items in order, and the list's totals are counts only when they are non-negative integers.
// Anything else is refused with a reason.
#include "agent-host/src/pb/records.hpp"
#include "base/json.hpp"
#include "check.hpp"

namespace {

using veltrane::fuzz::check;
using Json = nlohmann::ordered_json;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint32_t page = 1 + data[0] % 4;
  auto parsed = veltrane::base::parse_json(veltrane::fuzz::as_text(data + 1, size - 1));
  if (!parsed) return 0;
  const Json answer = *parsed;
  auto listed = veltrane::host::read_list_answer(*parsed, "cards", page);
  const bool page_shape = answer.is_object() && answer.contains("items") && answer["items"].is_array();
  if (!listed) {
    check(listed.error().status == 0, "a refused list answer with an HTTP status");
    check(!listed.error().message.empty(), "a refused list answer without a reason");
    check(!page_shape || answer.contains("page"), "a page refused although it names no page");
    return 0;
  }
  check(page_shape, "a page read from an answer without an items array");
  const Json& items = answer["items"];
  check(listed->records.size() == items.size(), "a page that lost or gained records");
  for (std::size_t i = 0; i < items.size(); ++i) check(listed->records[i] == items[i], "a record changed on reading");
  if (answer.contains("page")) {
    check(answer["page"].is_number_integer() && answer["page"] == page, "a page read although it names another");
  }
  for (const auto& [key, total] : {std::pair{"totalPages", listed->total_pages}, std::pair{"totalItems", listed->total_items}}) {
    if (!total) continue;
    const Json& given = answer[key];
    check(given.is_number_integer() && given >= 0 && given == *total, "a total that the answer does not give");
  }
  return 0;
}
