// The backend client: one PbClient per agent host, shared by all of its tasks, through which every
// request to the workspace's backend goes (the PocketBase record server under "/api/" and the web
// application's endpoints under "/v1/"). It holds the session token, renews it through the
// injected TokenProvider ahead of expiry and after a 401, and turns every failure into a PbError.
//
// Thread-safety: any number of tasks on any threads may send through one client at once. The
// session sits under an asynchronous read/write lock held only to copy or swap it, never across an
// exchange or a provider call.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/http.hpp"

namespace veltrane::host {

// The backend session: a JWT (only its `exp` claim is read) and the signed-in user's record id.
struct PbSession {
  std::string token;
  std::string user;
  bool operator==(const PbSession&) const = default;
};

// The error of every backend operation. `status` is 0 when no complete HTTP answer came.
struct PbError {
  std::uint16_t status = 0;
  std::string message;
  nlohmann::ordered_json data;  // null when there is none
  // The answer came but was refused for its size (past the HTTP client's limit of API answers):
  // the workspace was reached, and a smaller request may do.
  bool answer_too_large = false;

  // "message (status)", or the message alone when the status is 0.
  std::string display() const;
};

// The injected source of fresh sessions (the helper implements it over the workspace API).
// Contract: the session it answers is the one to use from then on; given a rejected token it
// answers a different token whenever the workspace grants one; it may be called from several
// tasks at once; its error text becomes the message of the 401 PbError when a renewal after a 401
// fails.
class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  // `rejected` is the token the backend refused; none when renewing ahead of expiry.
  virtual boost::asio::awaitable<std::expected<PbSession, std::string>> fetch_token(
      std::optional<std::string> rejected) = 0;
};

// Where "now" comes from for judging token expiry; tests set it.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

class PbClient {
 public:
  // `base_url` loses every trailing "/". `session` is the first session the creator fetched.
  PbClient(std::string base_url, std::shared_ptr<const base::HttpClient> web_client,
           std::shared_ptr<TokenProvider> token_provider, PbSession session,
           WallClock wall_clock = nullptr);

  const std::string& base_url() const { return base_url_; }
  const base::HttpClient& web_client() const { return *web_client_; }
  TokenProvider& token_provider() const { return *token_provider_; }
  std::chrono::system_clock::time_point now() const;

 private:
  friend boost::asio::awaitable<PbSession> read_pb_token(const PbClient& client);
  friend boost::asio::awaitable<std::string> read_pb_user_id(const PbClient& client);
  friend boost::asio::awaitable<std::expected<PbSession, std::string>> refresh_pb_token(
      const PbClient& client, std::optional<std::string> rejected);

  std::string base_url_;
  std::shared_ptr<const base::HttpClient> web_client_;
  std::shared_ptr<TokenProvider> token_provider_;
  WallClock wall_clock_;
  struct SessionSlot;
  std::shared_ptr<SessionSlot> session_;
};

// The HTTP client of a PbClient: user agent "VeltraneAgentHost/0.1.0", connect time-out 10 s,
// 60 s for each whole exchange; redirects are not followed, so the token stays on its origin.
std::shared_ptr<const base::HttpClient> build_pb_http_client();

// What a caller makes of a successful answer: its decoded body, or nothing (`drop`: the body is
// not decoded and the call answers null). An error's body is decoded either way, for its message.
enum class PbAnswerUse { decode, drop };

// The request path of the whole client: renews the token ahead of expiry (600 s; a failure there
// is dropped), makes the exchange, and after a 401 renews once (naming the refused token) and
// repeats the exchange once. `body`, when given, is sent as JSON both times.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, PbError>> send_pb_request(
    const PbClient& client, std::string_view method, std::string_view path,
    const nlohmann::ordered_json* body, PbAnswerUse use = PbAnswerUse::decode);

// Asks the provider for a first session (no rejected token) and builds the shared client on it:
// `workspace` without its trailing "/" as the base address, a new HTTP client from
// build_pb_http_client, and the provider kept for renewals. Fails with the provider's text.
boost::asio::awaitable<std::expected<std::shared_ptr<PbClient>, std::string>> connect_pb_client(
    std::string_view workspace, std::shared_ptr<TokenProvider> token_provider);

// A copy of the current session.
boost::asio::awaitable<PbSession> read_pb_token(const PbClient& client);

// The id of the user the current token was issued for (a copy, under the read lock).
boost::asio::awaitable<std::string> read_pb_user_id(const PbClient& client);

// Asks the provider; on success the answered session becomes the stored one. On failure the
// provider's text comes back and the stored session is unchanged.
boost::asio::awaitable<std::expected<PbSession, std::string>> refresh_pb_token(
    const PbClient& client, std::optional<std::string> rejected);

// Exactly one exchange with the given token. 204 gives null; a body empty or only white space
// gives null; a body that is not JSON gives the JSON string of the whole text; outside 200-299 a
// PbError from the answer's `message`/`detail`/`detail.message` and `data`; `use` drop: null for
// every answer in 200-299. When the awaiting task
// is cancelled (terminal), the transfer is stopped at once and the call throws operation_aborted,
// as any other wait of the task does.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, PbError>> execute_pb_request(
    const PbClient& client, std::string_view method, std::string_view path, std::string_view token,
    const nlohmann::ordered_json* body, PbAnswerUse use = PbAnswerUse::decode);

// "Bearer {token}" for paths under "/v1/", the bare token otherwise.
std::string make_authorization_value(std::string_view path, std::string_view token);

// Status 0, "could not reach the workspace: {}" with the transport's description (which never
// holds the address or the token).
PbError unreachable_workspace_error(std::string_view failure);

// Status 0, `answer_too_large`, "the workspace's answer is larger than {limit}".
PbError answer_too_large_error(std::uint64_t limit);

// The JWT's `exp` claim when it is a non-negative integer written without fraction or exponent.
std::optional<std::uint64_t> read_token_exp(std::string_view token);

// Whether the token's expiry is within `margin` (whole seconds) of now; false when unreadable.
bool token_expires_within(std::string_view token, std::chrono::seconds margin,
                          std::chrono::system_clock::time_point now);
bool token_expires_within(std::string_view token, std::chrono::seconds margin);

// The margin of renewing ahead of expiry, for the client and the token provider.
inline constexpr std::chrono::seconds kTokenRenewMargin{600};

}  // namespace veltrane::host
