// The realtime stream: one long-lived GET of the backend's "/api/realtime" event stream, subscribed
// to a fixed list of collections, whose record events reach the agent host core over a channel.
// The stream tells the consumer each time a new connection has been subscribed (so missed records
// can be looked up), reconnects on its own with growing delays, watches the open connection for
// silence and for the wall clock running ahead of the monotonic clock (a sleeping computer), and
// subscribes again when another request renewed the backend token.
//
// It logs nothing and reports no errors: a failure ends the connection and leads to a new attempt;
// an event that cannot be read is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
  std::chrono::milliseconds first_delay{1'000};     // and the wait after a Reconnect
  std::chrono::milliseconds max_delay{30'000};
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds watchdog_period{15'000};
  std::chrono::milliseconds silence_limit{330'000};  // more than this without bytes: reconnect
  std::chrono::milliseconds wall_lead_limit{30'000};  // wall clock ahead by more: reconnect
  // A line or an event longer than this fails the connection instead of growing without bound.
  std::size_t max_line_bytes = 8u << 20;
  std::size_t max_event_bytes = 8u << 20;
};

// Where "now" comes from; tests move the wall clock.
struct RealtimeClocks {
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
};

// The parser state of one connection.
struct SseParser {
  std::string buffer;  // text not yet ended by a line feed
  std::string event_name;
  std::vector<std::string> data_lines;
  std::size_t event_bytes = 0;  // size of event_name and data_lines together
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
struct SseOverflow {};

// Feeds one piece of the stream's bytes; gives the events it completes, in order.
std::expected<std::vector<SseEvent>, SseOverflow> parse_sse_chunk(SseParser& parser,
                                                                  std::string_view bytes);

// How one connection attempt ended.
enum class AttemptOutcome { ConsumerGone, Reconnect, Failed };

// The channel between the stream and its one consumer: unbounded, so sending never waits. The
// sender learns that the consumer is gone from a failed send or from is_closed(); the consumer
// sees the end of the channel (nullopt) once the stream's task has ended and every message sent
// before was taken.
using RealtimeSender = base::async::ChannelSender<RealtimeMessage>;
using RealtimeReceiver = base::async::ChannelReceiver<RealtimeMessage>;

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

// The task's body: connection after connection until the consumer is gone.
boost::asio::awaitable<void> run_realtime_stream(std::shared_ptr<PbClient> client,
                                                 std::vector<std::string> collections,
                                                 RealtimeSender sender, RealtimeTimings timings,
                                                 RealtimeClocks clocks);

// One connection from its start to its end.
boost::asio::awaitable<AttemptOutcome> run_connection(const PbClient& client,
                                                      const std::vector<std::string>& collections,
                                                      const RealtimeSender& sender,
                                                      const RealtimeTimings& timings,
                                                      const RealtimeClocks& clocks);

// POSTs {"clientId", "subscriptions"} to "/api/realtime" through the client's request path;
// answers the session's token as it stands afterwards, or none when the subscription failed.
boost::asio::awaitable<std::optional<std::string>> subscribe_realtime(
    const PbClient& client, std::string_view client_id, const std::vector<std::string>& collections);

}  // namespace veltrane::host
