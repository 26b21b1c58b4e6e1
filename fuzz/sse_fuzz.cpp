// The realtime event-stream parser: any bytes, cut into pieces anywhere, give the same events (or
// the same overflow) as when they come in one piece, the same events as a plain line-by-line
// reading of the whole text, and every event's texts are valid UTF-8. Between pieces the parser
// holds no more than its limits allow.
// The cuts, and a second pair of small line and event limits, come from a hash of the input, so
// that a finding reproduces from its input alone.
#include <random>
#include <vector>

#include "agent-host/src/pb/realtime.hpp"
#include "base/text.hpp"
#include "check.hpp"

namespace {

using veltrane::fuzz::check;
using veltrane::host::SseEvent;
using veltrane::host::SseParser;

struct Outcome {
  std::vector<SseEvent> events;
  bool overflow = false;
};

// Feeds the pieces one after another; stops at an overflow, as a connection does.
Outcome feed(const std::vector<std::string_view>& pieces, std::size_t max_line, std::size_t max_event) {
  SseParser parser;
  parser.max_line_bytes = max_line;
  parser.max_event_bytes = max_event;
  Outcome outcome;
  for (std::string_view piece : pieces) {
    auto events = veltrane::host::parse_sse_chunk(parser, piece);
    if (!events) {
      outcome.overflow = true;
      break;
    }
    check(parser.buffer.size() <= max_line, "the parser holds more than a line");
    check(parser.event_bytes <= max_event, "the parser holds more than an event");
    check(parser.event_name.size() + parser.data.size() <= parser.event_bytes, "an event's share is miscounted");
    check(parser.scanned == parser.buffer.size(), "the parser would search its buffer again");
    for (auto& event : *events) outcome.events.push_back(std::move(event));
  }
  return outcome;
}

// The events of the whole stream read the plain way: decoded at once, split at each line feed.
std::vector<SseEvent> reference(std::string_view stream) {
  const std::string text = veltrane::base::to_valid_utf8(stream);
  std::vector<SseEvent> events;
  std::string name;
  std::vector<std::string> data;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      if (!name.empty() || !data.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < data.size(); ++i) joined += (i > 0 ? "\n" : "") + data[i];
        events.push_back({name, joined});
      }
      name.clear();
      data.clear();
      continue;
    }
    if (line.front() == ':') continue;
    const std::size_t colon = line.find(':');
    const std::string field = line.substr(0, colon);
    std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
    if (value.starts_with(' ')) value.erase(0, 1);
    if (field == "event") name = value;
    if (field == "data") data.push_back(value);
  }
  return events;
}

void compare(std::string_view stream, std::minstd_rand& random, std::size_t max_line, std::size_t max_event) {
  const Outcome whole = feed({stream}, max_line, max_event);
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t length = std::min<std::size_t>(stream.size() - at, 1 + random() % 8);
    pieces.push_back(stream.substr(at, length));
    at += length;
  }
  const Outcome cut = feed(pieces, max_line, max_event);
  check(whole.overflow == cut.overflow, "an overflow depends on where the stream was cut");
  if (whole.overflow) return;
  check(whole.events == cut.events, "the events depend on where the stream was cut");
  for (const SseEvent& event : whole.events) {
    check(veltrane::base::is_valid_utf8(event.event) && veltrane::base::is_valid_utf8(event.data),
          "an event with text that is not UTF-8");
    check(event.event.find('\n') == std::string::npos, "an event name holding a line break");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stream = veltrane::fuzz::as_text(data, size);
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char c : stream) hash = (hash ^ c) * 16777619u;
  std::minstd_rand random(hash | 1);
  const SseParser defaults;
  compare(stream, random, defaults.max_line_bytes, defaults.max_event_bytes);
  const Outcome whole = feed({stream}, defaults.max_line_bytes, defaults.max_event_bytes);
  if (!whole.overflow) check(whole.events == reference(stream), "the events differ from a plain reading");
  const std::size_t max_line = 1 + random() % 32;
  const std::size_t max_event = 1 + random() % 64;
  compare(stream, random, max_line, max_event);
  return 0;
}
