/*
 * Every backend request goes through send_pb_request, which reads the stored session and renews it
 * when expiry is near. It then makes one exchange through execute_pb_request, and after a 401
 * renews with the refused token named and repeats once. The session sits in a shared SessionSlot
 * under an async read/write lock. Readers copy it out, and refresh_pb_token swaps in whatever the
 * provider answers. Each exchange runs the blocking HTTP client through run_blocking, with the
 * task's Asio cancellation wired to a stop token. Bodies are decoded to JSON or turned into a
 * PbError, and token expiry is read from the JWT payload's exp claim.
 */
#include "agent-host/src/pb/client.hpp"

#include <sodium.h>

#include <stop_token>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base/async/blocking.hpp"
#include "base/async/rwlock.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace veltrane::host {
namespace {

using json = nlohmann::ordered_json;
namespace asio = boost::asio;

// The answer's body as a JSON value: null when blank, the whole text as a string when not JSON.
json decode_answer(const std::string& bytes) {
  // The body is made valid UTF-8 first, so a non-JSON body kept whole as a JSON string holds only
  // valid UTF-8.
  std::string text = base::to_valid_utf8(bytes);
  if (base::trim_white_space(text).empty()) return nullptr;
  auto value = base::parse_json_fast(text);
  if (!value) return json(std::move(text));
  return std::move(*value);
}

// The message is picked in this order: a string "message", else a string "detail", else a string
// "message" inside an object "detail". "data" is kept whatever its type. With none of these the
// text is built from the status, e.g. "the workspace answered 418 <unknown status code>" when no
// reason phrase is known.
PbError error_from_answer(unsigned status, const json& answer) {
  PbError error;
  error.status = static_cast<std::uint16_t>(status);
  error.data = nullptr;
  std::optional<std::string> message;
  if (answer.is_object()) {
    if (auto m = answer.find("message"); m != answer.end() && m->is_string()) {
      message = m->get<std::string>();
    } else if (auto d = answer.find("detail"); d != answer.end() && d->is_string()) {
      message = d->get<std::string>();
    } else if (d != answer.end() && d->is_object()) {
      if (auto dm = d->find("message"); dm != d->end() && dm->is_string()) message = dm->get<std::string>();
    }
    if (auto data = answer.find("data"); data != answer.end()) error.data = *data;
  }
  if (message) {
    error.message = std::move(*message);
  } else {
    std::string_view phrase = base::reason_phrase(static_cast<std::uint16_t>(status));
    error.message = fmt::format("the workspace answered {} {}", status,
                                phrase.empty() ? "<unknown status code>" : phrase);
  }
  return error;
}

}  // namespace

// For example, {404, "not found"} displays as "not found (404)", and a status of 0 shows the
// message alone.
std::string PbError::display() const {
  return status == 0 ? message : fmt::format("{} ({})", message, status);
}

// The stored session; the lock is held only to copy or swap it.
struct PbClient::SessionSlot {
  base::async::AsyncRwLock lock;
  PbSession session;
};

PbClient::PbClient(std::string base_url, std::shared_ptr<const base::HttpClient> web_client,
                   std::shared_ptr<TokenProvider> token_provider, PbSession session,
                   WallClock wall_clock)
    : base_url_(std::move(base_url)),
      web_client_(std::move(web_client)),
      token_provider_(std::move(token_provider)),
      wall_clock_(std::move(wall_clock)),
      session_(std::make_shared<SessionSlot>()) {
  while (base_url_.ends_with('/')) base_url_.pop_back();
  // No lock is taken here: the object is not yet visible to any other task.
  session_->session = std::move(session);
}

std::chrono::system_clock::time_point PbClient::now() const {
  // The injected clock is used when set, otherwise the system clock.
  return wall_clock_ ? wall_clock_() : std::chrono::system_clock::now();
}

std::shared_ptr<const base::HttpClient> build_pb_http_client() {
  return std::make_shared<const base::HttpClient>(base::HttpClientOptions{
      .user_agent = "VeltraneAgentHost/0.1.0",
      .connect_timeout = std::chrono::seconds(10),
      .total_timeout = std::chrono::seconds(60),
  });
}

asio::awaitable<std::expected<std::shared_ptr<PbClient>, std::string>> connect_pb_client(
    std::string_view workspace, std::shared_ptr<TokenProvider> token_provider) {
  std::string base_url(workspace);
  // The first session is requested with no rejected token.
  auto session = co_await token_provider->fetch_token(std::nullopt);
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return std::make_shared<PbClient>(std::move(base_url), build_pb_http_client(),
                                       std::move(token_provider), std::move(*session));
}

asio::awaitable<std::string> read_pb_user_id(const PbClient& client) {
  // The read lock is shared with other readers and released when the guard leaves scope after the
  // copy.
  auto guard = co_await client.session_->lock.read_lock();
  co_return client.session_->session.user;
}

asio::awaitable<PbSession> read_pb_token(const PbClient& client) {
  auto guard = co_await client.session_->lock.read_lock();
  co_return client.session_->session;
}

asio::awaitable<std::expected<PbSession, std::string>> refresh_pb_token(
    const PbClient& client, std::optional<std::string> rejected) {
  // The provider is called without holding the lock, so concurrent refreshes each reach the
  // provider, and the last one to take the write lock decides the stored session.
  auto fetched = co_await client.token_provider().fetch_token(std::move(rejected));
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  // A copy is stored because the fetched session is also returned to the caller.
  PbSession copy = *fetched;
  {
    auto guard = co_await client.session_->lock.async_write_lock();
    // Nothing below can be interrupted: the swap is never left half done.
    client.session_->session = std::move(copy);
  }
  co_return std::move(*fetched);
}

asio::awaitable<std::expected<json, PbError>> execute_pb_request(const PbClient& client,
                                                                 std::string_view method,
                                                                 std::string_view path,
                                                                 std::string_view token,
                                                                 const json* body, PbAnswerUse use) {
  base::HttpRequest request;
  request.method = std::string(method);
  request.url = client.base_url() + std::string(path);
  request.headers.emplace_back("Authorization", make_authorization_value(path, token));
  if (body) {
    request.body = base::dump_json_compact(*body);
    request.headers.emplace_back("Content-Type", "application/json");
  }
  // An aborted task stops its exchange at once instead of waiting out the blocking call, and
  // then unwinds as from any other wait.
  std::stop_source stop;
  request.stop = stop.get_token();
  asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = cancellation.slot();
  // Only when the task has a connected cancellation slot; otherwise the exchange runs until the
  // HTTP client returns.
  if (slot.is_connected()) {
    // Cleared by Asio when the wait below completes.
    slot.assign([stop](asio::cancellation_type) mutable { stop.request_stop(); });
  }
  const base::HttpClient& http = client.web_client();
  auto exchange = [&http, &request] { return http.send(request); };
  auto answer = co_await base::async::run_blocking(std::move(exchange));
  // This is checked after the blocking call returns, so a cancelled task throws even if a full
  // answer arrived.
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  // The reported limit is the client's configured limit for this request's answer kind.
  if (!answer && answer.error().kind == base::HttpError::Kind::answer_too_large) {
    co_return std::unexpected(answer_too_large_error(http.options().answer_limits.of(request.answer_kind)));
  }
  if (!answer) co_return std::unexpected(unreachable_workspace_error(answer.error().text()));
  auto status = static_cast<unsigned>(answer->status);
  // A 204 gives null without decoding any body, for either answer use.
  if (status == 204) co_return json(nullptr);
  // A heartbeat's update is answered with the whole record, which nobody reads.
  if (use == PbAnswerUse::drop && status >= 200 && status <= 299) co_return json(nullptr);
  json value = decode_answer(answer->body);
  // A successful answer returns the decoded body; every other status becomes a PbError built from
  // that body.
  if (status >= 200 && status <= 299) co_return value;
  co_return std::unexpected(error_from_answer(status, value));
}

namespace {

// A missing expiry is never due. For example, with exp 1000, margin 600 and now 450, 1000 <= 1050,
// so renewal is due. A clock before the epoch counts as 0.
bool expiry_within(std::optional<std::uint64_t> exp, std::chrono::seconds margin,
                   std::chrono::system_clock::time_point now) {
  if (!exp) return false;
  auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::uint64_t now_seconds = since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch);
  return *exp <= now_seconds + static_cast<std::uint64_t>(margin.count());
}

// Every request carries the same token until it is renewed, so its expiry is read from it once
// (per thread), not decoded and parsed again for each request.
bool renewal_due(std::string_view token, std::chrono::system_clock::time_point now) {
  // The cache is per thread. A different token is re-read, and an unreadable one gives no expiry,
  // so it is never renewed ahead.
  thread_local std::string read_token;
  thread_local std::optional<std::uint64_t> read_exp;
  if (token != read_token) {
    read_exp = read_token_exp(token);
    read_token.assign(token);
  }
  return expiry_within(read_exp, kTokenRenewMargin, now);
}

}  // namespace

asio::awaitable<std::expected<json, PbError>> send_pb_request(const PbClient& client,
                                                              std::string_view method,
                                                              std::string_view path,
                                                              const json* body, PbAnswerUse use) {
  // The session is copied so the lock is not held across the renewal or the exchange.
  PbSession session = co_await read_pb_token(client);
  if (renewal_due(session.token, client.now())) {
    // A failed renewal here is no failure of the request: the old token may still do. (The
    // result goes to a local first: g++ 12 miscompiles co_await inside a condition.)
    auto ahead = co_await refresh_pb_token(client, std::nullopt);
    if (ahead) session = std::move(*ahead);
  }
  auto result = co_await execute_pb_request(client, method, path, session.token, body, use);
  // Only a 401 leads to the renewal and retry; success and every other error return as they are.
  if (result || result.error().status != 401) co_return result;

  auto renewed = co_await refresh_pb_token(client, session.token);
  // A failed renewal after a 401 is reported as status 401 carrying the provider's text.
  if (!renewed) co_return std::unexpected(PbError{401, std::move(renewed.error()), nullptr});
  // A second 401 is returned unchanged, with no further renewal.
  co_return co_await execute_pb_request(client, method, path, renewed->token, body, use);
}

std::string make_authorization_value(std::string_view path, std::string_view token) {
  // For example, "/v1/x" gives "Bearer t", while "/api/collections" gives just "t".
  if (path.starts_with("/v1/")) return fmt::format("Bearer {}", token);
  return std::string(token);
}

PbError unreachable_workspace_error(std::string_view failure) {
  return PbError{0, fmt::format("could not reach the workspace: {}", failure), nullptr};
}

PbError answer_too_large_error(std::uint64_t limit) {
  PbError error{0, fmt::format("the workspace's answer is larger than {}", base::describe_answer_limit(limit)), nullptr};
  error.answer_too_large = true;
  return error;
}

std::optional<std::uint64_t> read_token_exp(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1);
  // The payload is the text between the first and second dots. Trailing "=" are stripped because
  // decoding uses the unpadded URL-safe variant.
  payload = payload.substr(0, payload.find('.'));
  while (payload.ends_with('=')) payload.remove_suffix(1);

  // A buffer the size of the base64 text is enough, since decoding always yields fewer bytes than
  // the text.
  std::string bytes(payload.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), payload.data(),
                        payload.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    return std::nullopt;
  }
  bytes.resize(length);
  auto claims = base::parse_json(bytes);
  if (!claims || !claims->is_object()) return std::nullopt;
  auto exp = claims->find("exp");
  // A negative, fractional or non-numeric exp gives no expiry.
  if (exp == claims->end() || !exp->is_number_unsigned()) return std::nullopt;
  return exp->get<std::uint64_t>();
}

bool token_expires_within(std::string_view token, std::chrono::seconds margin,
                          std::chrono::system_clock::time_point now) {
  return expiry_within(read_token_exp(token), margin, now);
}

bool token_expires_within(std::string_view token, std::chrono::seconds margin) {
  // This overload uses the system clock, not a client's injected clock.
  return token_expires_within(token, margin, std::chrono::system_clock::now());
}

}  // namespace veltrane::host
