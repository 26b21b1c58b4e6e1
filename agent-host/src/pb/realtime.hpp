// The realtime stream: one long-lived GET of the backend's "/api/realtime" event stream, subscribed
// to a fixed list of collections, whose record events reach the agent host core over a channel.
// The stream tells the consumer each time a new connection has been subscribed (so missed records
// can be looked up), reconnects on its own with growing delays, watches the open connection for
// silence and for the wall clock running ahead of the monotonic clock (a sleeping computer), and
// subscribes again when another request renewed the backend token.
//
// A failure ends the connection and leads to a new attempt; an event that cannot be read is
// dropped. The log gets one line when a run of failed attempts begins, with the reason, and one
// when a connection has lived long enough to count as healthy again.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent-host/src/pb/client.hpp"
#include "base/async/channel.hpp"
#include "base/async/task.hpp"

namespace veltrane::host {

// One record event: the collection (the event name up to its first "/", never empty), the data's
// `action` when it is a string (else empty) and a copy of its `record` (null when missing).
struct RealtimeEvent {
  std::string collection;
  std::string action;
  nlohmann::ordered_json record;
};

// Sent after each subscription made for a new connection ("PB_CONNECT"), the first included.
struct RealtimeSubscribed {};

using RealtimeMessage = std::variant<RealtimeEvent, RealtimeSubscribed>;

// Periods, time-outs and limits of the stream.
struct RealtimeTimings {
  std::chrono::milliseconds first_delay{1'000};     // and the wait after a stream that lived
  std::chrono::milliseconds max_delay{30'000};
  std::chrono::milliseconds connect_timeout{10'000};
  // From the request to the answer's head: past it the attempt fails.
  std::chrono::milliseconds head_timeout{30'000};
  std::chrono::milliseconds watchdog_period{15'000};
  std::chrono::milliseconds silence_limit{330'000};  // more than this without bytes: reconnect
  std::chrono::milliseconds wall_lead_limit{30'000};  // wall clock ahead by more: reconnect
  // A connection that ends sooner than this after it was opened counts as a failed attempt, so a
  // backend that drops every stream at once is met with growing delays, not a reconnect a second;
  // one that lived this long is healthy again.
  std::chrono::milliseconds healthy_after{60'000};
  // A line or an event longer than this fails the connection instead of growing without bound.
  std::size_t max_line_bytes = 8u << 20;
  std::size_t max_event_bytes = 8u << 20;
  // How far the connection's reader may read ahead of the stream's task: past this it waits (and
  // the backend with it), so the body is never piled up in memory while the task is busy, for
  // example with a subscription.
  std::size_t max_unread_bytes = 1u << 20;
  // How far the consumer may fall behind, in bytes of the events sent to it and not yet taken:
  // past this the stream's task waits for it before it reads on (and the reader, then the backend,
  // with it), so a flood of events the consumer handles slower than they come is not piled up in
  // memory. The channel is made with it (make_realtime_channel).
  std::size_t max_queued_event_bytes = 2u << 20;
};

// Where "now" comes from; tests move the wall clock.
struct RealtimeClocks {
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
};

// The parser state of one connection. It holds at most the current line and the current event,
// each within its limit.
struct SseParser {
  std::string buffer;  // text not yet ended by a line feed
  std::size_t scanned = 0;  // how much of `buffer` is known to hold no line feed
  std::string event_name;
  std::string data;             // the data lines so far, joined by line feeds
  std::size_t data_lines = 0;   // how many there were (an empty data line still counts)
  std::size_t event_bytes = 0;  // size of event_name and the data lines together
  std::string utf8_carry;       // bytes of a character cut off at the end of the last piece
  std::size_t max_line_bytes = 8u << 20;
  std::size_t max_event_bytes = 8u << 20;
};

struct SseEvent {
  std::string event;
  std::string data;
  bool operator==(const SseEvent&) const = default;
};

// A line or an event grew past its limit; the parser is unusable afterwards.
struct SseOverflow {
  enum class Kind { line, event };
  Kind kind = Kind::line;
};

// Feeds one piece of the stream's bytes; gives the events it completes, in order.
std::expected<std::vector<SseEvent>, SseOverflow> parse_sse_chunk(SseParser& parser,
                                                                  std::string_view bytes);

// How one connection attempt ended.
enum class AttemptOutcome { ConsumerGone, Reconnect, Failed };

// The channel between the stream and its one consumer, bounded by the bytes of the events queued:
// the stream waits for room before it reads on, so it never runs far ahead of the consumer. The
// sender learns that the consumer is gone from a failed send or from is_closed(); the consumer
// sees the end of the channel (nullopt) once the stream's task has ended and every message sent
// before was taken.
using RealtimeSender = base::async::ChannelSender<RealtimeMessage>;
using RealtimeReceiver = base::async::ChannelReceiver<RealtimeMessage>;

// The stream's channel, bounded by `timings.max_queued_event_bytes`.
std::pair<RealtimeSender, RealtimeReceiver> make_realtime_channel(const RealtimeTimings& timings);

// The stream's task handle (dropping it, or abort(), stops the task at its next wait; its
// connection and its sending side are dropped then) and the channel's receiving side.
struct RealtimeStart {
  base::async::TaskHandle task;
  RealtimeReceiver receiver;
};

// Starts the stream as a task on the executor and returns at once; all connecting happens in the
// task. The collections are the subscription's topics, in order.
RealtimeStart start_realtime(boost::asio::any_io_executor executor, std::shared_ptr<PbClient> client,
                             std::vector<std::string> collections, RealtimeTimings timings = {},
                             RealtimeClocks clocks = {});

// The task's body: connection after connection until the consumer is gone. The wait after an
// attempt is `first_delay` when its connection lived; otherwise it doubles, up to `max_delay`.
boost::asio::awaitable<void> run_realtime_stream(std::shared_ptr<PbClient> client,
                                                 std::vector<std::string> collections,
                                                 RealtimeSender sender, RealtimeTimings timings,
                                                 RealtimeClocks clocks);

// What the stream tells the log, kept by its task across attempts: the first failed attempt of a
// run of them, with its reason, and the return to health. One line each, however long the run.
class RealtimeHealth {
 public:
  void failed(std::string_view reason);
  void healthy();

 private:
  bool failing_ = false;
};

// How one attempt ended: its outcome; why, for the log; and whether the connection lived long
// enough (`healthy_after`) for its end to be met with the short wait.
struct AttemptEnd {
  AttemptOutcome outcome = AttemptOutcome::Failed;
  std::string reason;
  bool lived = false;
};

// One connection from its start to its end.
boost::asio::awaitable<AttemptEnd> run_connection(const PbClient& client,
                                                  const std::vector<std::string>& collections,
                                                  const RealtimeSender& sender,
                                                  const RealtimeTimings& timings,
                                                  const RealtimeClocks& clocks, RealtimeHealth& health);

// POSTs {"clientId", "subscriptions"} to "/api/realtime" through the client's request path;
// answers the session's token as it stands afterwards, or none when the subscription failed.
boost::asio::awaitable<std::optional<std::string>> subscribe_realtime(
    const PbClient& client, std::string_view client_id, const std::vector<std::string>& collections);

}  // namespace veltrane::host
