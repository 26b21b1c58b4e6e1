// Binding values into a backend filter: a value is either refused or lands inside one quoted text
// that the backend's filter scanner reads back as exactly that value, so the bound filter has the
// template's own texts and one text per bound value, and nothing else changes. The input builds up
// to three parameters and a template of plain text (no quotes, backslashes or braces), quoted
// texts and placeholders (through FuzzedDataProvider); the bound filter is then read as the
// scanner reads it: a text starts at a quote and ends at the next same quote that does not follow
// a backslash, and inside it a backslash before that quote is dropped.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent-host/src/pb/records.hpp"
#include "base/text.hpp"
#include "check.hpp"

namespace {

using veltrane::fuzz::check;
using veltrane::host::FilterParams;

std::string name_from(FuzzedDataProvider& in) {
  std::string name = in.ConsumeRandomLengthString(6);
  std::erase_if(name, [](char c) {
    return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
  });
  return name;
}

// Whether the backend could read the value back exactly from a quoted text.
bool writable(const std::string& value) {
  return !value.ends_with('\\') && value.find('\0') == std::string::npos && veltrane::base::is_valid_utf8(value);
}

// The filter as the backend's scanner splits it: the texts, unquoted, and everything outside them.
struct Reading {
  std::vector<std::string> texts;
  std::string outside;
};

Reading read_filter(std::string_view filter) {
  Reading reading;
  for (std::size_t i = 0; i < filter.size();) {
    const char c = filter[i];
    if (c != '\'' && c != '"') {
      reading.outside += c;
      ++i;
      continue;
    }
    std::size_t close = i + 1;
    char previous = 0;
    while (close < filter.size() && !(filter[close] == c && previous != '\\')) previous = filter[close++];
    check(close < filter.size(), "a quoted text that is never closed");
    std::string text(filter.substr(i + 1, close - i - 1));
    const std::string escaped = std::string("\\") + c;
    for (std::size_t at = text.find(escaped); at != std::string::npos; at = text.find(escaped, at + 1))
      text.replace(at, 2, 1, c);
    reading.texts.push_back(std::move(text));
    i = close + 1;
  }
  return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  FilterParams params;
  const int count = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < count; ++i) {
    std::string name = name_from(in);
    params.emplace_back(std::move(name), in.ConsumeRandomLengthString(48));
  }

  // The template, and what binding should make of it.
  std::string filter;
  Reading expected;
  bool refusable = false;
  for (int piece = 0; piece < 12 && in.remaining_bytes() > 0; ++piece) {
    const int kind = in.ConsumeIntegralInRange(0, 2);
    if (kind == 0) {
      const std::string name = !params.empty() && in.ConsumeBool()
                                   ? params[in.ConsumeIntegralInRange<std::size_t>(0, params.size() - 1)].first
                                   : name_from(in);
      const std::string placeholder = "{:" + name + "}";
      filter += placeholder;
      const auto param = std::find_if(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
      if (param == params.end()) {
        expected.outside += placeholder;
      } else {
        expected.texts.push_back(param->second);
        refusable = refusable || !writable(param->second);
      }
    } else {
      std::string text = in.ConsumeRandomLengthString(16);
      std::erase_if(text, [](char c) { return c == '\'' || c == '"' || c == '\\' || c == '{'; });
      if (kind == 1) {
        filter += text;
        expected.outside += text;
      } else {
        // A text of the template's own, such as status = 'done'.
        const char quote = in.ConsumeBool() ? '\'' : '"';
        filter += quote + text + quote;
        expected.texts.push_back(std::move(text));
      }
    }
  }

  const auto bound = veltrane::host::bind_filter_params(filter, params);
  if (!bound) {
    check(refusable, "a value that can be written safely was refused");
    check(!bound.error().message.empty(), "a refusal without a reason");
    return 0;
  }
  check(!refusable, "a value that cannot be read back exactly was bound");
  const Reading reading = read_filter(*bound);
  check(reading.outside == expected.outside, "binding changed the filter outside its values");
  check(reading.texts == expected.texts, "a bound value does not read back as one text holding exactly it");
  return 0;
}
