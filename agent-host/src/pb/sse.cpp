// The parser of the realtime event stream (server-sent events). Kept apart from the stream itself
// so that it builds without the client.
#include "agent-host/src/pb/realtime.hpp"
#include "base/text.hpp"

namespace veltrane::host {
namespace {

// How many bytes at the end of `bytes` are the start of a character that the next piece may
// complete (0 when the end is complete, or broken beyond repair).
std::size_t incomplete_tail(std::string_view bytes) {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    auto lead = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t need = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 && lead <= 0xEF ? 3
                     : lead >= 0xC2 && lead <= 0xDF ? 2 : 1;
    if (need <= back) return 0;
    if (back >= 2) {
      auto second = static_cast<unsigned char>(bytes[bytes.size() - back + 1]);
      unsigned char lo = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
      unsigned char hi = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
      if (second < lo || second > hi) return 0;
    }
    return back;
  }
  return 0;
}

}  // namespace

std::expected<std::vector<SseEvent>, SseOverflow> parse_sse_chunk(SseParser& parser,
                                                                  std::string_view bytes) {
  // A character cut at the end of a piece waits for the rest of it in the next one.
  std::string joined;
  if (!parser.utf8_carry.empty()) {
    joined = std::move(parser.utf8_carry) + std::string(bytes);
    parser.utf8_carry.clear();
    bytes = joined;
  }
  std::size_t held = incomplete_tail(bytes);
  parser.utf8_carry.assign(bytes.substr(bytes.size() - held));
  parser.buffer += base::to_valid_utf8(bytes.substr(0, bytes.size() - held));
  std::vector<SseEvent> events;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = parser.buffer.find('\n', start);
    if (end == std::string::npos) break;
    std::string_view line(parser.buffer.data() + start, end - start);
    start = end + 1;
    if (line.size() > parser.max_line_bytes) return std::unexpected(SseOverflow{});
    while (line.ends_with('\r')) line.remove_suffix(1);

    if (line.empty()) {
      if (!parser.event_name.empty() || !parser.data_lines.empty()) {
        SseEvent event{std::move(parser.event_name), {}};
        for (std::size_t i = 0; i < parser.data_lines.size(); ++i) {
          if (i > 0) event.data += '\n';
          event.data += parser.data_lines[i];
        }
        events.push_back(std::move(event));
      }
      parser.event_name.clear();
      parser.data_lines.clear();
      parser.event_bytes = 0;
      continue;
    }
    if (line.front() == ':') continue;

    std::size_t colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (field == "event") {
      parser.event_bytes -= parser.event_name.size();
      parser.event_name.assign(value);
      parser.event_bytes += value.size();
    } else if (field == "data") {
      parser.data_lines.emplace_back(value);
      parser.event_bytes += value.size() + 1;
    } else {
      continue;
    }
    if (parser.event_bytes > parser.max_event_bytes) return std::unexpected(SseOverflow{});
  }
  parser.buffer.erase(0, start);
  if (parser.buffer.size() > parser.max_line_bytes) return std::unexpected(SseOverflow{});
  return events;
}

}  // namespace veltrane::host
