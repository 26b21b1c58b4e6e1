// The parser of the realtime event stream (server-sent events). Kept apart from the stream itself
// so that it builds without the client.
#include "agent-host/src/pb/realtime.hpp"

#include <algorithm>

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

// Makes room for `needed` bytes in `text`, which never holds more than `limit`: doubling while
// small, then straight to the limit, so that a text growing towards its limit never has a copy of
// nearly twice that size beside it.
void make_room(std::string& text, std::size_t needed, std::size_t limit) {
  if (needed <= text.capacity()) return;
  constexpr std::size_t kDoublingUpTo = std::size_t{1} << 20;
  // A fresh string gets exactly the room asked for (reserve on the old one may round it up to
  // twice its present room).
  std::string room;
  room.reserve(needed > kDoublingUpTo ? std::max(needed, limit) : std::max(needed, 2 * text.capacity()));
  room.append(text);
  text.swap(room);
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
  const std::string text = base::to_valid_utf8(bytes.substr(0, bytes.size() - held));
  // The line that this piece leaves open must fit, or the stream has failed: found before the
  // buffer grows, so an endless line never holds more than the limit.
  const std::size_t last_feed = text.rfind('\n');
  const std::size_t open_line = last_feed == std::string::npos ? parser.buffer.size() + text.size()
                                                               : text.size() - last_feed - 1;
  if (open_line > parser.max_line_bytes) return std::unexpected(SseOverflow{SseOverflow::Kind::line});
  make_room(parser.buffer, parser.buffer.size() + text.size(), parser.max_line_bytes);
  parser.buffer += text;
  std::vector<SseEvent> events;
  // Each byte is searched for a line feed once: the start of the buffer was searched with the
  // pieces before, so a long line costs no more than its length however it is cut.
  std::size_t start = 0;
  std::size_t from = std::min(parser.scanned, parser.buffer.size());
  for (;;) {
    std::size_t end = parser.buffer.find('\n', from);
    if (end == std::string::npos) break;
    std::string_view line(parser.buffer.data() + start, end - start);
    start = from = end + 1;
    if (line.size() > parser.max_line_bytes) return std::unexpected(SseOverflow{SseOverflow::Kind::line});
    while (line.ends_with('\r')) line.remove_suffix(1);

    if (line.empty()) {
      if (!parser.event_name.empty() || parser.data_lines > 0) {
        events.push_back(SseEvent{std::move(parser.event_name), std::move(parser.data)});
      }
      parser.event_name.clear();
      parser.data.clear();
      parser.data_lines = 0;
      parser.event_bytes = 0;
      continue;
    }
    if (line.front() == ':') continue;

    std::size_t colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    // An event past its limit fails before it grows.
    const auto too_long = [&](std::size_t bytes) { return bytes > parser.max_event_bytes; };
    if (field == "event") {
      if (too_long(parser.event_bytes - parser.event_name.size() + value.size())) {
        return std::unexpected(SseOverflow{SseOverflow::Kind::event});
      }
      parser.event_bytes -= parser.event_name.size();
      parser.event_name.assign(value);
      parser.event_bytes += value.size();
    } else if (field == "data") {
      if (too_long(parser.event_bytes + value.size() + 1)) return std::unexpected(SseOverflow{SseOverflow::Kind::event});
      // Held joined, as the event will carry them: one string, not one per line, so that an
      // event of many short lines costs its bytes and no more.
      make_room(parser.data, parser.data.size() + value.size() + 1, parser.max_event_bytes);
      if (parser.data_lines > 0) parser.data += '\n';
      parser.data += value;
      ++parser.data_lines;
      parser.event_bytes += value.size() + 1;
    }
  }
  parser.buffer.erase(0, start);
  // A long line that has ended leaves no room of its size behind for the rest of the connection.
  if (parser.buffer.capacity() > (std::size_t{1} << 20) && parser.buffer.size() < parser.buffer.capacity() / 4) {
    parser.buffer.shrink_to_fit();
  }
  parser.scanned = parser.buffer.size();
  return events;
}

}  // namespace veltrane::host
