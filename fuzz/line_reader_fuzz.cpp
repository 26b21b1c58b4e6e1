// An adapter's output split into lines by AsyncPipeReader, with a line limit, against a plain
// reading of the same bytes: lines end at '\n' (one '\r' before it dropped), the unterminated rest
// is a last line, and a line longer than the limit is cut (its lost bytes counted) or ends the
// reading with message_size. The first input byte picks the limit (1..64) and the mode; the rest
// goes through a real pipe.
#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/process_async.hpp"
#include "check.hpp"

namespace {

using veltrane::base::AsyncPipeReader;
using veltrane::fuzz::check;

struct Line {
  std::string text;
  std::size_t cut = 0;
  bool operator==(const Line&) const = default;
};

struct Reading {
  std::vector<Line> lines;
  bool too_long = false;
};

Reading reference(std::string_view bytes, std::size_t limit, bool cut) {
  Reading reading;
  while (!bytes.empty()) {
    const auto newline = bytes.find('\n');
    std::string_view line = bytes.substr(0, newline);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    bytes.remove_prefix(newline == std::string_view::npos ? bytes.size() : newline + 1);
    if (line.size() > limit) {
      if (!cut) {
        reading.too_long = true;
        return reading;
      }
      reading.lines.push_back({std::string(line.substr(0, limit)), line.size() - limit});
    } else {
      reading.lines.push_back({std::string(line), 0});
    }
  }
  return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 60000) return 0;  // the rest must fit in the pipe
  const std::size_t limit = (data[0] & 0x3F) + 1;
  const bool cut = (data[0] & 0x40) != 0;
  const std::string_view bytes = veltrane::fuzz::as_text(data + 1, size - 1);

  int fds[2];
  check(::pipe2(fds, O_CLOEXEC) == 0, "no pipe");
  check(::write(fds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "short write");
  ::close(fds[1]);

  boost::asio::io_context io;
  AsyncPipeReader reader(io.get_executor(), veltrane::base::UniqueFd(fds[0]), 1 + data[0] % 7);
  reader.set_line_limit(limit, cut ? AsyncPipeReader::LongLines::cut : AsyncPipeReader::LongLines::fail);
  Reading read;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (;;) {
          auto line = co_await reader.read_line();
          if (!line) break;
          read.lines.push_back({std::move(*line), reader.cut_bytes()});
        }
        read.too_long = reader.error() == std::errc::message_size;
        check(!reader.error() || read.too_long, "a read error of a whole pipe");
      },
      boost::asio::detached);
  io.run();

  const Reading expected = reference(bytes, limit, cut);
  check(read.too_long == expected.too_long, "a line past the limit failed, or one within it did");
  check(read.lines == expected.lines, "the lines differ from a plain split");
  check(reader.largest_buffer() <= bytes.size() + 64 + 2 * AsyncPipeReader::kStepBytes, "a buffer past its bound");
  return 0;
}
