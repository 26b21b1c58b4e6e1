// An adapter's output line, classified by parse_acp_message, against a plain reading of the same
// line: trim Unicode white space, read one JSON text (no NUL, no byte order mark) with nlohmann's
// reader, and sort the object by its members. Any line gives a message or nothing, never a crash;
// a line nested deeper than the readers' limit is refused as past a bound.
#include <algorithm>
#include <variant>

#include "agent-host/src/agent/acp.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "check.hpp"

namespace {

using veltrane::fuzz::check;
using veltrane::host::AcpMessage;
using veltrane::host::AcpNotification;
using veltrane::host::AcpRequest;
using veltrane::host::AcpResponse;
using veltrane::host::Json;

bool same(const Json& a, const Json& b) {
  return veltrane::base::dump_json_compact(a) == veltrane::base::dump_json_compact(b);
}

// The JSON value the line holds (discarded when none), and how deeply its lists and objects nest.
Json reference_value(std::string_view line, std::size_t& depth) {
  depth = 0;
  const std::string_view text = veltrane::base::trim_white_space(line);
  if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF")) return Json(Json::value_t::discarded);
  const Json::parser_callback_t measure = [&depth](int above, Json::parse_event_t event, Json&) {
    if (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start)
      depth = std::max(depth, static_cast<std::size_t>(above) + 1);
    return true;
  };
  return Json::parse(text.begin(), text.end(), measure, false);
}

Json member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? Json() : *it;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = veltrane::fuzz::as_text(data, size);
  const auto classified = veltrane::host::classify_acp_line(line);
  const std::optional<AcpMessage> message = veltrane::host::parse_acp_message(line);
  std::size_t depth = 0;
  const Json value = reference_value(line, depth);
  // JSON nested past the readers' limit breaks the adapter's stream, whatever it holds; no line of
  // `size` bytes holds more values than the bound.
  if (!value.is_discarded() && depth > veltrane::base::kMaxJsonDepth) {
    check(!classified && classified.error().starts_with("a line nested deeper than") && !message,
          "a line nested too deeply is not refused as such");
    return 0;
  }
  // Text that nests past the limit before it turns out not to be JSON may be refused for either
  // fault: the reader meets the depth first.
  if (value.is_discarded() && depth > veltrane::base::kMaxJsonDepth) {
    check(!message && (classified ? !classified->has_value()
                                  : classified.error().starts_with("a line nested deeper than")),
          "a broken line nested too deeply is read as a message or refused for another fault");
    return 0;
  }
  check(classified.has_value(), "a line within the reader's bounds refused as past them");
  check(classified->has_value() == message.has_value(), "the line's two classifications differ");
  const std::optional<Json> object = value.is_object() ? std::optional<Json>(value) : std::nullopt;
  if (!object) {
    check(!message, "a message from a line that holds no JSON object");
    return 0;
  }

  const auto method = object->find("method");
  const auto id = object->find("id");
  if (method != object->end() && method->is_string()) {
    if (id != object->end()) {
      const auto* request = message ? std::get_if<AcpRequest>(&*message) : nullptr;
      check(request != nullptr, "a line with a method and an id is not a request");
      check(request->method == method->get<std::string>() && same(request->id, *id) &&
                same(request->params, member(*object, "params")),
            "a request's method, id or params differ from the line's");
    } else {
      const auto* notification = message ? std::get_if<AcpNotification>(&*message) : nullptr;
      check(notification != nullptr, "a line with a method and no id is not a notification");
      check(notification->method == method->get<std::string>() &&
                same(notification->params, member(*object, "params")),
            "a notification's method or params differ from the line's");
    }
    return 0;
  }

  // A response needs an id that is an unsigned integer ("-0" included).
  const bool usable_id = id != object->end() && id->is_number_integer() &&
                         (id->is_number_unsigned() || id->get<std::int64_t>() == 0);
  if (!usable_id) {
    check(!message, "a message from a line without a method or a usable id");
    return 0;
  }
  const auto* response = message ? std::get_if<AcpResponse>(&*message) : nullptr;
  check(response != nullptr, "a line with a usable id and no method is not a response");
  check(response->id == id->get<std::uint64_t>(), "a response's id differs from the line's");
  if (object->contains("error")) {
    check(!response->outcome.has_value(), "an error answer taken for a result");
    const auto& error = response->outcome.error();
    check(!veltrane::host::format_agent_error(error).empty(), "an agent error without a text");
    const Json& given = object->at("error");
    check(error.data.has_value() == (given.is_object() && given.contains("data")),
          "an error's data is present exactly when the error object has it");
  } else {
    check(response->outcome.has_value() && same(*response->outcome, member(*object, "result")),
          "a result answer's value differs from the line's");
  }
  return 0;
}
