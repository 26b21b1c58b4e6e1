#include "agent-host/src/pb/realtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "agent-host/src/log.hpp"
#include "agent-host/src/pb/records.hpp"
#include "base/async/interval.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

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
struct StreamEnd {
  std::string reason;
};
struct Tick {};
struct HeadLate {};
using ConnectionItem = std::variant<StreamStatus, StreamPiece, StreamEnd, Tick, HeadLate>;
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

// The limit for the answer's head: once it has passed, says so in the connection's queue.
asio::awaitable<void> run_head_limit(ConnectionSender queue, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  co_await timer.async_wait(asio::use_awaitable);
  queue.send(HeadLate{});
}

// The event's collection: its name up to the first "/".
std::string collection_of(std::string_view name) {
  return std::string(name.substr(0, name.find('/')));
}

// What the reader has handed over and the task has not handled yet, in bytes. The reader waits
// while it is at the limit, so a busy task (a slow subscription, a long event) holds back the
// connection instead of letting its body pile up in memory.
class Backlog {
 public:
  explicit Backlog(std::size_t limit) : limit_(limit) {}

  // Waits for room, then counts the piece; false when a stop came first.
  bool take(std::size_t bytes, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!room_.wait(lock, stop, [&] { return unread_ < limit_; })) return false;
    unread_ += bytes;
    return true;
  }
  void handled(std::size_t bytes) {
    {
      std::lock_guard lock(mutex_);
      unread_ -= std::min(bytes, unread_);
    }
    room_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any room_;
  std::size_t unread_ = 0;
  const std::size_t limit_;
};

// An outside text made fit for one log line.
std::string for_log(std::string_view text) {
  return base::escape_control_characters(base::clip_code_points(text, 300));
}

// The stream's request on a thread of its own, feeding the connection's queue: the status once
// the answer's head is in, each piece of the body (as the backlog lets it), and the end. Destroying
// it stops the transfer at once and waits for the thread.
class StreamReader {
 public:
  StreamReader(base::HttpClient http, std::string url, ConnectionSender queue, std::shared_ptr<Backlog> backlog)
      : thread_([http = std::move(http), url = std::move(url), queue, backlog](std::stop_token stop) {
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
            return backlog->take(piece.size(), stop) && queue.send(StreamPiece{std::string(piece)});
          };
          base::HttpResult result = http.send(request);
          queue.send(StreamEnd{result ? std::string("the backend ended the stream")
                                      : fmt::format("the stream broke: {}", result.error().text())});
        }) {}

 private:
  std::jthread thread_;
};

// POSTs the subscription; the session's token afterwards, or the request's failure.
asio::awaitable<std::expected<std::string, PbError>> subscribe(const PbClient& client, std::string_view client_id,
                                                               const std::vector<std::string>& collections) {
  json body = json::object();
  body["clientId"] = client_id;
  body["subscriptions"] = collections;
  auto answer = co_await post_pb_json(client, "/api/realtime", body);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  PbSession session = co_await read_pb_token(client);
  co_return std::move(session.token);
}

std::string seconds_text(std::chrono::steady_clock::duration elapsed) {
  return fmt::format("{:.1f} s", std::chrono::duration<double>(elapsed).count());
}

}  // namespace

// ---- the stream ----

void RealtimeHealth::failed(std::string_view reason) {
  if (failing_) return;
  failing_ = true;
  log_agent_line(fmt::format("agent host: the realtime stream failed ({}); connecting again with growing delays",
                             for_log(reason)));
}

void RealtimeHealth::healthy() {
  if (!failing_) return;
  failing_ = false;
  log_agent_line("agent host: the realtime stream is connected again");
}

asio::awaitable<std::optional<std::string>> subscribe_realtime(
    const PbClient& client, std::string_view client_id, const std::vector<std::string>& collections) {
  auto token = co_await subscribe(client, client_id, collections);
  if (!token) co_return std::nullopt;
  co_return std::move(*token);
}

asio::awaitable<AttemptEnd> run_connection(const PbClient& client, const std::vector<std::string>& collections,
                                           const RealtimeSender& sender, const RealtimeTimings& timings,
                                           const RealtimeClocks& clocks, RealtimeHealth& health) {
  auto executor = co_await asio::this_coro::executor;
  auto [queue, items] = base::async::make_channel<ConnectionItem>();
  auto backlog = std::make_shared<Backlog>(timings.max_unread_bytes);
  auto ended = [](AttemptOutcome outcome, std::string reason) { return AttemptEnd{outcome, std::move(reason), false}; };

  std::optional<StreamReader> reader;
  try {
    base::HttpClient http(base::HttpClientOptions{
        .user_agent = "VeltraneAgentHost/0.1.0",
        .connect_timeout = timings.connect_timeout,
        .total_timeout = std::chrono::milliseconds::zero(),  // the answer may stay open
    });
    reader.emplace(std::move(http), client.base_url() + "/api/realtime", queue, backlog);
  } catch (const std::exception& error) {
    co_return ended(AttemptOutcome::Failed, fmt::format("no HTTP client for the stream: {}", error.what()));
  }

  // A connection whose answer never starts would otherwise hold the stream for good: only the
  // connect has a time-out, and the watchdog starts with the body.
  std::optional<ConnectionItem> first;
  {
    base::async::TaskHandle head_limit = base::async::spawn_task(executor, run_head_limit(queue, timings.head_timeout));
    first = co_await items.async_receive();
  }
  if (!first) co_return ended(AttemptOutcome::Failed, "no answer");
  if (std::holds_alternative<HeadLate>(*first)) {
    co_return ended(AttemptOutcome::Failed, fmt::format("no answer within {}", seconds_text(timings.head_timeout)));
  }
  if (auto* end = std::get_if<StreamEnd>(&*first)) co_return ended(AttemptOutcome::Failed, std::move(end->reason));
  auto* status = std::get_if<StreamStatus>(&*first);
  if (!status) co_return ended(AttemptOutcome::Failed, "no answer");
  if (status->status < 200 || status->status > 299) {
    co_return ended(AttemptOutcome::Failed, fmt::format("answered with status {}", status->status));
  }

  SseParser parser;
  parser.max_line_bytes = timings.max_line_bytes;
  parser.max_event_bytes = timings.max_event_bytes;
  std::string client_id;
  std::optional<std::string> subscribed_token;
  auto last_wall = clocks.wall();
  auto last_tick = clocks.monotonic();
  auto last_data = last_tick;
  const auto opened = last_tick;
  // How the connection ended: a Reconnect of one that lived counts as healthy, the rest as failed.
  auto closed = [&](AttemptOutcome outcome, std::string reason) {
    auto lived = clocks.monotonic() - opened;
    if (outcome == AttemptOutcome::Reconnect && lived < timings.healthy_after) {
      reason = fmt::format("{}, {} after it was opened", reason, seconds_text(lived));
    }
    return AttemptEnd{outcome, std::move(reason), lived >= timings.healthy_after};
  };
  auto body_ended = [&](std::string reason) {
    return subscribed_token ? closed(AttemptOutcome::Reconnect, std::move(reason))
                            : closed(AttemptOutcome::Failed, reason + " before its subscription");
  };

  // The watchdog's first tick is due one period from now; it stops with its handle.
  base::async::TaskHandle watchdog = base::async::spawn_task(executor, run_watchdog(queue, timings.watchdog_period));
  queue = ConnectionSender();  // the reader and the watchdog hold the others

  for (;;) {
    std::optional<ConnectionItem> next = co_await items.async_receive();
    if (!next) co_return body_ended("the stream ended");
    ConnectionItem& item = *next;

    if (auto* piece = std::get_if<StreamPiece>(&item)) {
      if (!sender.has_room()) {
        // The consumer is behind by the channel's bound: hold the piece (and so the reader, and
        // the backend) until it takes more or goes. A stop ends this wait like any other.
        co_await sender.wait_for_room();
      }
      last_data = clocks.monotonic();
      auto events = parse_sse_chunk(parser, piece->bytes);
      if (!events) {
        co_return closed(AttemptOutcome::Failed,
                         events.error().kind == SseOverflow::Kind::line
                             ? fmt::format("a line longer than {} bytes", timings.max_line_bytes)
                             : fmt::format("an event longer than {} bytes", timings.max_event_bytes));
      }
      for (auto& event : *events) {
        if (event.event == "PB_CONNECT") {
          json data = base::parse_json_fast(event.data).value_or(json());
          client_id.clear();
          if (data.is_object()) {
            if (auto id = data.find("clientId"); id != data.end() && id->is_string()) client_id = id->get<std::string>();
          }
          // Meanwhile no tick is taken, and the reader stops once the backlog is full.
          auto token = co_await subscribe(client, client_id, collections);
          if (!token) {
            co_return closed(AttemptOutcome::Failed, fmt::format("the subscription failed: {}", token.error().display()));
          }
          subscribed_token = std::move(*token);
          if (!sender.send(RealtimeSubscribed{})) co_return closed(AttemptOutcome::ConsumerGone, {});
          continue;
        }
        std::string collection = collection_of(event.event);
        if (collection.empty()) continue;
        // Every write to a watched record comes back here, the host's own heartbeats included.
        std::optional<json> data = base::parse_json_fast(event.data);
        if (!data) continue;
        const std::size_t weight = event.event.size() + event.data.size();
        RealtimeEvent record_event{std::move(collection), {}, nullptr};
        if (data->is_object()) {
          if (auto action = data->find("action"); action != data->end() && action->is_string()) {
            record_event.action = action->get<std::string>();
          }
          if (auto record = data->find("record"); record != data->end()) record_event.record = std::move(*record);
        }
        if (!sender.send(std::move(record_event), weight)) co_return closed(AttemptOutcome::ConsumerGone, {});
      }
      backlog->handled(piece->bytes.size());
      continue;
    }

    if (auto* end = std::get_if<StreamEnd>(&item)) co_return body_ended(std::move(end->reason));

    if (std::holds_alternative<Tick>(item)) {
      if (sender.is_closed()) co_return closed(AttemptOutcome::ConsumerGone, {});
      auto wall_now = clocks.wall();
      auto mono_now = clocks.monotonic();
      auto wall_elapsed = std::max(wall_now - last_wall, std::chrono::system_clock::duration::zero());
      auto mono_elapsed = mono_now - last_tick;
      last_wall = clocks.wall();
      last_tick = mono_now;
      if (wall_elapsed > mono_elapsed + timings.wall_lead_limit) {
        co_return closed(AttemptOutcome::Reconnect, "the system clock jumped ahead");
      }
      if (mono_now - last_data > timings.silence_limit) {
        co_return closed(AttemptOutcome::Reconnect, fmt::format("no data for {}", seconds_text(mono_now - last_data)));
      }
      if (subscribed_token && mono_now - opened >= timings.healthy_after) health.healthy();
      if (client_id.empty()) continue;
      PbSession session = co_await read_pb_token(client);
      if (subscribed_token && session.token == *subscribed_token) continue;
      auto token = co_await subscribe(client, client_id, collections);
      if (!token) {
        co_return closed(AttemptOutcome::Failed,
                         fmt::format("the renewed subscription failed: {}", token.error().display()));
      }
      subscribed_token = std::move(*token);
    }
  }
}

asio::awaitable<void> run_realtime_stream(std::shared_ptr<PbClient> client,
                                          std::vector<std::string> collections,
                                          RealtimeSender sender, RealtimeTimings timings,
                                          RealtimeClocks clocks) {
  auto delay = timings.first_delay;
  RealtimeHealth health;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    AttemptEnd end = co_await run_connection(*client, collections, sender, timings, clocks, health);
    if (end.outcome == AttemptOutcome::ConsumerGone) co_return;
    // Only a connection that lived earns the short wait: one dropped soon after it opened is a
    // failure, however it ended, or a backend that drops every stream would be asked every second.
    if (end.outcome == AttemptOutcome::Reconnect && end.lived) {
      delay = timings.first_delay;
      health.healthy();
    } else {
      delay = std::min(delay * 2, timings.max_delay);
      health.failed(end.reason);
    }
    if (sender.is_closed()) co_return;
    timer.expires_after(delay);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

std::pair<RealtimeSender, RealtimeReceiver> make_realtime_channel(const RealtimeTimings& timings) {
  return base::async::make_bounded_channel<RealtimeMessage>(timings.max_queued_event_bytes);
}

RealtimeStart start_realtime(asio::any_io_executor executor, std::shared_ptr<PbClient> client,
                             std::vector<std::string> collections, RealtimeTimings timings,
                             RealtimeClocks clocks) {
  auto [sender, receiver] = make_realtime_channel(timings);
  auto task = base::async::spawn_task(
      executor, run_realtime_stream(std::move(client), std::move(collections), std::move(sender),
                                    std::move(timings), std::move(clocks)));
  return RealtimeStart{std::move(task), std::move(receiver)};
}

}  // namespace veltrane::host
