#include "agent-host/src/pb/realtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stop_token>
#include <thread>

#include "agent-host/src/pb/records.hpp"
#include "base/async/interval.hpp"
#include "base/http.hpp"
#include "base/json.hpp"

namespace veltrane::host {
namespace {

using json = nlohmann::ordered_json;
namespace asio = boost::asio;

// What one connection waits for: its answer's status, pieces of its body, its end, and the
// watchdog's ticks, all in one queue so that none can be lost to a race between two waits.
struct StreamStatus {
  std::uint16_t status;
};
struct StreamPiece {
  std::string bytes;
};
struct StreamEnd {};
struct Tick {};
using ConnectionItem = std::variant<StreamStatus, StreamPiece, StreamEnd, Tick>;
using ConnectionSender = base::async::ChannelSender<ConnectionItem>;

// The watchdog: ticks every period into the connection's queue, catching up on ticks that fell
// due while the connection was busy.
asio::awaitable<void> run_watchdog(ConnectionSender queue, std::chrono::milliseconds period) {
  base::async::IntervalTimer timer(co_await asio::this_coro::executor, period);
  for (;;) {
    co_await timer.tick();
    if (!queue.send(Tick{})) co_return;
  }
}

// The event's collection: its name up to the first "/".
std::string collection_of(std::string_view name) {
  return std::string(name.substr(0, name.find('/')));
}

// The stream's request on a thread of its own, feeding the connection's queue: the status once
// the answer's head is in, each piece of the body, and the end. Destroying it stops the transfer
// at once and waits for the thread.
class StreamReader {
 public:
  StreamReader(base::HttpClient http, std::string url, ConnectionSender queue)
      : thread_([http = std::move(http), url = std::move(url), queue](std::stop_token stop) {
          base::HttpRequest request;
          request.url = url;
          request.headers.emplace_back("Accept", "text/event-stream");
          request.total_timeout = std::chrono::milliseconds::zero();
          request.answer_kind = base::AnswerKind::event_stream;
          request.stop = stop;
          request.on_response = [&](const base::HttpResponse& head) {
            return queue.send(StreamStatus{head.status});
          };
          request.on_body = [&](std::string_view piece) {
            return queue.send(StreamPiece{std::string(piece)});
          };
          (void)http.send(request);
          queue.send(StreamEnd{});
        }) {}

 private:
  std::jthread thread_;
};

}  // namespace

// ---- the stream ----

asio::awaitable<std::optional<std::string>> subscribe_realtime(
    const PbClient& client, std::string_view client_id, const std::vector<std::string>& collections) {
  json body = json::object();
  body["clientId"] = client_id;
  body["subscriptions"] = collections;
  auto answer = co_await post_pb_json(client, "/api/realtime", body);
  if (!answer) co_return std::nullopt;
  PbSession session = co_await read_pb_token(client);
  co_return std::move(session.token);
}

asio::awaitable<AttemptOutcome> run_connection(const PbClient& client,
                                               const std::vector<std::string>& collections,
                                               const RealtimeSender& sender,
                                               const RealtimeTimings& timings,
                                               const RealtimeClocks& clocks) {
  auto executor = co_await asio::this_coro::executor;
  auto [queue, items] = base::async::make_channel<ConnectionItem>();

  std::optional<StreamReader> reader;
  try {
    base::HttpClient http(base::HttpClientOptions{
        .user_agent = "VeltraneAgentHost/0.1.0",
        .connect_timeout = timings.connect_timeout,
        .total_timeout = std::chrono::milliseconds::zero(),  // the answer may stay open
    });
    reader.emplace(std::move(http), client.base_url() + "/api/realtime", queue);
  } catch (const std::exception&) {
    co_return AttemptOutcome::Failed;
  }

  std::optional<ConnectionItem> first = co_await items.async_receive();
  auto* status = first ? std::get_if<StreamStatus>(&*first) : nullptr;
  if (!status || status->status < 200 || status->status > 299) co_return AttemptOutcome::Failed;

  SseParser parser;
  parser.max_line_bytes = timings.max_line_bytes;
  parser.max_event_bytes = timings.max_event_bytes;
  std::string client_id;
  std::optional<std::string> subscribed_token;
  auto last_wall = clocks.wall();
  auto last_tick = clocks.monotonic();
  auto last_data = last_tick;

  // The watchdog's first tick is due one period from now; it stops with its handle.
  base::async::TaskHandle watchdog = base::async::spawn_task(executor, run_watchdog(queue, timings.watchdog_period));
  queue = ConnectionSender();  // the reader and the watchdog hold the others

  for (;;) {
    std::optional<ConnectionItem> next = co_await items.async_receive();
    if (!next) co_return subscribed_token ? AttemptOutcome::Reconnect : AttemptOutcome::Failed;
    ConnectionItem& item = *next;

    if (auto* piece = std::get_if<StreamPiece>(&item)) {
      last_data = clocks.monotonic();
      auto events = parse_sse_chunk(parser, piece->bytes);
      if (!events) co_return AttemptOutcome::Failed;
      for (auto& event : *events) {
        if (event.event == "PB_CONNECT") {
          json data = base::parse_json_fast(event.data).value_or(json());
          client_id.clear();
          if (data.is_object()) {
            if (auto id = data.find("clientId"); id != data.end() && id->is_string()) client_id = id->get<std::string>();
          }
          // Meanwhile the body is not read and no tick is taken.
          auto token = co_await subscribe_realtime(client, client_id, collections);
          if (!token) co_return AttemptOutcome::Failed;
          subscribed_token = std::move(*token);
          if (!sender.send(RealtimeSubscribed{})) co_return AttemptOutcome::ConsumerGone;
          continue;
        }
        std::string collection = collection_of(event.event);
        if (collection.empty()) continue;
        // Every write to a watched record comes back here, the host's own heartbeats included.
        std::optional<json> data = base::parse_json_fast(event.data);
        if (!data) continue;
        RealtimeEvent record_event{std::move(collection), {}, nullptr};
        if (data->is_object()) {
          if (auto action = data->find("action"); action != data->end() && action->is_string()) {
            record_event.action = action->get<std::string>();
          }
          if (auto record = data->find("record"); record != data->end()) record_event.record = std::move(*record);
        }
        if (!sender.send(std::move(record_event))) co_return AttemptOutcome::ConsumerGone;
      }
      continue;
    }

    if (std::holds_alternative<StreamEnd>(item)) {
      co_return subscribed_token ? AttemptOutcome::Reconnect : AttemptOutcome::Failed;
    }

    if (std::holds_alternative<Tick>(item)) {
      if (sender.is_closed()) co_return AttemptOutcome::ConsumerGone;
      auto wall_now = clocks.wall();
      auto mono_now = clocks.monotonic();
      auto wall_elapsed = std::max(wall_now - last_wall, std::chrono::system_clock::duration::zero());
      auto mono_elapsed = mono_now - last_tick;
      last_wall = clocks.wall();
      last_tick = mono_now;
      if (wall_elapsed > mono_elapsed + timings.wall_lead_limit) co_return AttemptOutcome::Reconnect;
      if (mono_now - last_data > timings.silence_limit) co_return AttemptOutcome::Reconnect;
      if (client_id.empty()) continue;
      PbSession session = co_await read_pb_token(client);
      if (subscribed_token && session.token == *subscribed_token) continue;
      auto token = co_await subscribe_realtime(client, client_id, collections);
      if (!token) co_return AttemptOutcome::Failed;
      subscribed_token = std::move(*token);
    }
  }
}

asio::awaitable<void> run_realtime_stream(std::shared_ptr<PbClient> client,
                                          std::vector<std::string> collections,
                                          RealtimeSender sender, RealtimeTimings timings,
                                          RealtimeClocks clocks) {
  auto delay = timings.first_delay;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    AttemptOutcome outcome = co_await run_connection(*client, collections, sender, timings, clocks);
    if (outcome == AttemptOutcome::ConsumerGone) co_return;
    if (outcome == AttemptOutcome::Reconnect) {
      delay = timings.first_delay;
    } else {
      delay = std::min(delay * 2, timings.max_delay);
    }
    if (sender.is_closed()) co_return;
    timer.expires_after(delay);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

RealtimeStart start_realtime(asio::any_io_executor executor, std::shared_ptr<PbClient> client,
                             std::vector<std::string> collections, RealtimeTimings timings,
                             RealtimeClocks clocks) {
  auto [sender, receiver] = base::async::make_channel<RealtimeMessage>();
  auto task = base::async::spawn_task(
      executor, run_realtime_stream(std::move(client), std::move(collections), std::move(sender),
                                    std::move(timings), std::move(clocks)));
  return RealtimeStart{std::move(task), std::move(receiver)};
}

}  // namespace veltrane::host
