#include "src/workspace/api.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace veltrane::helper {

namespace {

constexpr std::string_view kJsonType = "application/json";

// The answer's body as JSON, or the reader's description of why it is not.
std::expected<Json, std::string> parse_body(const std::string& body) {
  auto parsed = base::parse_json(body);
  if (!parsed) return std::unexpected(parsed.error().description);
  return std::move(*parsed);
}

const Json& member_or_null(const Json& value, std::string_view key) {
  static const Json null_value;
  if (!value.is_object()) return null_value;
  auto it = value.find(key);
  return it == value.end() ? null_value : *it;
}

base::HttpRequest with_json_body(base::HttpRequest request, const Json& body) {
  request.headers.emplace_back("Content-Type", std::string(kJsonType));
  request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return request;
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The failure of a call that got no answer to use. An answer cut off at its size limit is the
// workspace's doing, and says so.
ApiError unreachable_from(const base::HttpError& error) {
  constexpr std::string_view kAnswer = "the answer";
  if (error.kind == base::HttpError::Kind::answer_too_large && error.message.starts_with(kAnswer)) {
    return ApiError::unreachable("the workspace's answer" + error.message.substr(kAnswer.size()));
  }
  return ApiError::unreachable(error.text());
}

// Sent nothing: the id would leave its endpoint's path.
ApiError unusable_id_error(std::string_view what) {
  return ApiError::unreachable(fmt::format("the {} id cannot be placed in a request", what));
}

// A host as the URL parser serialises it: "localhost", a dotted IPv4 address, or "[::1]".
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  int parts = 0;
  unsigned first = 0;
  std::string_view rest = host;
  while (true) {
    auto dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc{} || end != part.data() + part.size() || value > 255) return false;
    if (parts++ == 0) first = value;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts == 4 && first == 127;
}

}  // namespace

ApiError ApiError::unauthorized(std::string message) { return {Kind::unauthorized, 401, std::move(message)}; }

ApiError ApiError::answered(std::uint16_t status, std::string message) {
  return {Kind::answered, status, std::move(message)};
}

ApiError ApiError::unreachable(std::string message) { return {Kind::unreachable, 0, std::move(message)}; }

std::string ApiError::text() const {
  switch (kind) {
    case Kind::unauthorized: return message;
    case Kind::answered: return fmt::format("the workspace answered {}: {}", status, message);
    case Kind::unreachable: return fmt::format("could not reach the workspace: {}", message);
  }
  return message;
}

std::shared_ptr<const base::HttpClient> default_api_http_client() {
  // Never destroyed: a run-loop thread nobody waits for may still create its client at exit.
  static const auto* client = new std::shared_ptr<const base::HttpClient>(
      std::make_shared<const base::HttpClient>(base::HttpClientOptions{
          .user_agent = fmt::format("VeltraneHelper/{}", kApiHelperVersion),
          .connect_timeout = std::chrono::seconds(10),
          .total_timeout = std::chrono::seconds(45),
      }));
  return *client;
}

std::expected<ApiClient, std::string> create_api_client(std::string_view workspace_address, std::string_view secret,
                                                        std::shared_ptr<const base::HttpClient> http) {
  ApiClient client;
  client.base_ = std::string(workspace_address) + "/v1/helpers";
  client.secret_ = std::string(secret);
  client.http_ = http ? std::move(http) : default_api_http_client();
  return client;
}

base::HttpRequest ApiClient::make_request(std::string method, std::string_view path) const {
  base::HttpRequest request;
  request.method = std::move(method);
  request.url = base_ + std::string(path);
  // A workspace that moved its API keeps working: redirects are followed, and the credentials
  // are dropped as soon as a hop leaves the workspace's origin.
  request.follow_redirects = true;
  request.max_redirects = 10;
  return request;
}

bool may_carry_secret(std::string_view address) {
  const auto url = base::parse_url(address);
  if (!url || !url->host) return false;
  if (url->scheme == "https") return true;
  return url->scheme == "http" && is_loopback_host(*url->host);
}

ApiResult<base::HttpResponse> ApiClient::send_authorized(base::HttpRequest request) const {
  // Pairing refuses such addresses; a configuration edited by hand must not leak the secret
  // either. An address the URL parser cannot read is not handed on: the HTTP library would guess
  // a scheme for it ("team.example" as plain http). Other schemes never leave the HTTP client,
  // which speaks only http and https.
  const auto url = base::parse_url(request.url);
  if (!url) return std::unexpected(ApiError::unreachable("the address is not valid"));
  if (url->scheme == "http" && !may_carry_secret(request.url)) {
    return std::unexpected(ApiError::unreachable("plain HTTP to another computer would expose the helper's secret"));
  }
  request.headers.emplace_back("Authorization", "Helper " + secret_);
  auto answer = http_->send(request);
  if (!answer) return std::unexpected(unreachable_from(answer.error()));
  return std::move(*answer);
}

bool is_usable_path_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  std::size_t pos = 0;
  while (auto c = base::next_code_point(id, pos)) {
    if (*c < 0x20 || *c == 0x7F || (*c >= 0x80 && *c <= 0x9F)) return false;
  }
  return true;
}

ApiResult<Json> check_api_answer(const base::HttpResponse& answer) {
  if (!is_success(answer.status)) return std::unexpected(api_error_from_answer(answer));
  auto body = parse_body(answer.body);
  if (!body) return std::unexpected(ApiError::unreachable("the answer was not JSON: " + body.error()));
  return std::move(*body);
}

ApiError api_error_from_answer(const base::HttpResponse& answer) {
  std::string message = fmt::format("HTTP {}", answer.status);
  if (auto body = parse_body(answer.body)) {
    const Json& detail = member_or_null(*body, "detail");
    if (detail.is_string()) {
      message = detail.get<std::string>();
    } else if (const Json& inner = member_or_null(detail, "message"); inner.is_string()) {
      message = inner.get<std::string>();
    }
  }
  if (answer.status == 401) return ApiError::unauthorized(std::move(message));
  return ApiError::answered(answer.status, std::move(message));
}

std::string clip_chars(std::string_view text, std::size_t n) {
  // Characters are counted by their lead bytes; continuation bytes (10xxxxxx) belong to the
  // character before them.
  auto is_lead = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
  std::size_t count = static_cast<std::size_t>(std::count_if(text.begin(), text.end(), is_lead));
  if (count <= n) return std::string(text);
  if (n == 0) return {};
  std::size_t kept = 0;
  std::size_t end = 0;
  for (; end < text.size(); ++end) {
    if (is_lead(text[end]) && kept++ == n - 1) break;
  }
  return std::string(text.substr(0, end)) + "\u2026";
}

ApiResult<Json> ApiClient::start_pairing(const Json& body) const {
  // The only call without credentials: the workspace learns the secret's hash from this body.
  auto answer = http_->send(with_json_body(make_request("POST", "/pair"), body));
  if (!answer) return std::unexpected(unreachable_from(answer.error()));
  return check_api_answer(*answer);
}

ApiResult<PairingStatus> ApiClient::get_pairing_status(std::string_view pairing_id) const {
  if (!is_usable_path_id(pairing_id)) return std::unexpected(unusable_id_error("pairing"));
  auto answer = send_authorized(make_request("GET", "/pair/" + base::percent_encode(pairing_id)));
  if (!answer) return std::unexpected(answer.error());
  if (answer->status == 410) return PairingStatus{PairingStatus::Kind::expired, nullptr};
  auto body = check_api_answer(*answer);
  if (!body) return std::unexpected(body.error());
  const Json& status = member_or_null(*body, "status");
  if (status.is_string() && status.get<std::string>() == "approved") {
    return PairingStatus{PairingStatus::Kind::approved, member_or_null(*body, "helper")};
  }
  return PairingStatus{PairingStatus::Kind::pending, nullptr};
}

ApiResult<SelfAnswer> read_self_answer(const base::HttpResponse& answer) {
  auto body = check_api_answer(answer);
  if (!body) return std::unexpected(body.error());
  // The run loop decides from the record whether this helper is shared: an answer without it is
  // no answer, not a personal helper with no id.
  const Json& helper = member_or_null(*body, "helper");
  if (!helper.is_object()) {
    return std::unexpected(ApiError::answered(answer.status, "no helper record in the answer"));
  }
  return SelfAnswer{helper, member_or_null(*body, "roots"), member_or_null(*body, "apps")};
}

ApiResult<SelfAnswer> ApiClient::get_self() const {
  auto answer = send_authorized(make_request("GET", "/self"));
  if (!answer) return std::unexpected(answer.error());
  return read_self_answer(*answer);
}

ApiResult<Json> ApiClient::get_self_helper() const {
  auto self = get_self();
  if (!self) return std::unexpected(self.error());
  return std::move(self->helper);
}

ApiResult<Json> ApiClient::rename_helper(std::string_view name) const {
  Json body = Json::object();
  body["name"] = std::string(name);
  auto answer = send_authorized(with_json_body(make_request("PATCH", "/self"), body));
  if (!answer) return std::unexpected(answer.error());
  auto checked = check_api_answer(*answer);
  if (!checked) return std::unexpected(checked.error());
  return member_or_null(*checked, "helper");
}

ApiResult<void> ApiClient::delete_self() const {
  auto answer = send_authorized(make_request("DELETE", "/self"));
  if (!answer) return std::unexpected(answer.error());
  if (!is_success(answer->status)) return std::unexpected(api_error_from_answer(*answer));
  return {};
}

ApiResult<Json> ApiClient::put_manifest(const Json& manifest) const {
  auto answer = send_authorized(with_json_body(make_request("PUT", "/self/manifest"), manifest));
  if (!answer) return std::unexpected(answer.error());
  return check_api_answer(*answer);
}

ApiResult<void> ApiClient::put_icon(std::string_view app_id, std::string png) const {
  if (!is_usable_path_id(app_id)) return std::unexpected(unusable_id_error("app"));
  auto request = make_request("PUT", "/self/icons/" + base::percent_encode(app_id));
  request.headers.emplace_back("Content-Type", "image/png");
  request.body = std::move(png);
  auto answer = send_authorized(std::move(request));
  if (!answer) return std::unexpected(answer.error());
  return {};  // whatever the workspace answered: an icon is a nicety, never an error
}

ApiResult<std::optional<Json>> ApiClient::get_update_offer(std::string_view kind) const {
  // The kind is one of the program's own words; encode it anyway so it cannot change the query.
  auto answer = send_authorized(make_request("GET", "/self/update?kind=" + base::percent_encode(kind)));
  if (!answer) return std::unexpected(answer.error());
  if (answer->status == 204) return std::optional<Json>();
  auto body = check_api_answer(*answer);
  if (!body) return std::unexpected(body.error());
  return std::optional<Json>(std::move(*body));
}

std::uint64_t job_answer_limit(const base::AnswerLimits& limits) { return 4 * limits.api; }

// The head of an oversized job-road answer that is kept: enough for a job's id, title and action
// ahead of its inputs.
constexpr std::size_t kJobHeadBytes = 64 * 1024;

// What one job-road call read: the answer whole (`body` in `answer`), or only its head when it was
// too large.
struct ApiClient::JobRoadAnswer {
  base::HttpResponse answer;
  std::optional<OversizedJob> oversized;
};

ApiResult<ApiClient::JobRoadAnswer> ApiClient::send_job_road(base::HttpRequest request, const JobRoadPace& pace,
                                                            const std::function<bool()>& on_progress) const {
  const std::uint64_t limit = job_answer_limit(http_->options().answer_limits);
  // A job of many MB over a slow link takes longer than the API's limit on a whole request: that
  // limit bounds the wait for the head only (the poll's hold included), and the body is given up
  // only when it stops moving.
  request.paced = base::HttpRequest::Paced{http_->options().total_timeout, pace.bytes_per_second, pace.window};
  struct Reading {
    std::uint16_t status = 0;
    base::HttpHeaders headers;
    std::optional<std::uint64_t> announced;
    bool too_large = false;
    // Kept in the pieces as they came when the length is not announced, so that an answer that
    // grows past the limit never costs a copy of itself on top (a string doubles as it grows).
    std::string body;
    std::vector<std::string> pieces;
    std::uint64_t kept = 0;
    std::string head;
  } reading;
  // Not cut off by the HTTP client, which refuses an answer announced past its limit before a
  // byte of it arrives: the reader below bounds it, and keeps the head where the job's id is.
  request.answer_kind = base::AnswerKind::event_stream;
  request.on_response = [&](const base::HttpResponse& head) {
    reading.status = head.status;
    reading.headers = head.headers;
    if (auto length = head.header("Content-Length")) {
      std::uint64_t value = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
      if (ec == std::errc{} && end == length->data() + length->size()) reading.announced = value;
    }
    if (reading.announced && *reading.announced > limit) {
      reading.too_large = true;
    } else if (reading.announced) {
      reading.body.reserve(*reading.announced);
    }
    return true;
  };
  request.on_body = [&](std::string_view chunk) {
    if (on_progress && !on_progress()) return false;
    if (!reading.too_large && reading.kept + chunk.size() <= limit) {
      if (reading.announced) {
        reading.body.append(chunk);
      } else {
        reading.pieces.emplace_back(chunk);
      }
      reading.kept += chunk.size();
      return true;
    }
    if (!reading.too_large) {
      // Past the limit: only the head stays, and the rest is not read.
      reading.too_large = true;
      for (const auto& piece : reading.pieces) {
        if (reading.head.size() >= kJobHeadBytes) break;
        reading.head.append(piece.substr(0, kJobHeadBytes - reading.head.size()));
      }
      if (reading.head.size() < kJobHeadBytes) {
        reading.head.append(reading.body.substr(0, kJobHeadBytes - reading.head.size()));
      }
      std::vector<std::string>().swap(reading.pieces);
      std::string().swap(reading.body);
    }
    reading.head.append(chunk.substr(0, kJobHeadBytes - std::min(kJobHeadBytes, reading.head.size())));
    return reading.head.size() < kJobHeadBytes;
  };
  auto sent = send_authorized(std::move(request));
  if (reading.too_large) {
    JobRoadAnswer result;
    result.answer.status = reading.status;
    result.answer.headers = std::move(reading.headers);
    result.answer.body = std::move(reading.head);
    result.oversized = OversizedJob{job_id_in_head(result.answer.body), reading.announced, limit};
    return result;
  }
  if (!sent) return std::unexpected(sent.error());
  if (!reading.pieces.empty()) {
    sent->body.reserve(reading.kept);
    for (auto& piece : reading.pieces) {
      sent->body.append(piece);
      std::string().swap(piece);
    }
  } else {
    sent->body = std::move(reading.body);
  }
  return JobRoadAnswer{std::move(*sent), std::nullopt};
}

std::string OversizedJob::describe() const {
  const std::string most = base::describe_answer_limit(limit);
  if (!size) return fmt::format("This job is larger than the {} this computer takes.", most);
  constexpr std::uint64_t kMiB = 1'048'576;
  const std::string named = *size >= kMiB ? fmt::format("{:.1f} MB", static_cast<double>(*size) / kMiB)
                                          : fmt::format("{} bytes", *size);
  return fmt::format("This job is {}, more than the {} this computer takes.", named, most);
}

namespace {

// Follows the keys down to `job`.`id` in a text that may be cut anywhere; stops once it is found.
struct JobIdFinder : nlohmann::json_sax<nlohmann::json> {
  struct Level {
    std::string name;  // the key that named this container; "" for the root and array elements
    bool object = false;
  };
  std::vector<Level> levels;
  std::string pending_key;
  std::string id;
  bool found = false;

  bool at_id() const {
    return levels.size() == 2 && levels[0].object && levels[1].object && levels[1].name == "job" &&
           pending_key == "id";
  }
  bool value() {
    pending_key.clear();
    return true;
  }
  bool enter(bool object) {
    levels.push_back({std::move(pending_key), object});
    pending_key.clear();
    return true;
  }
  bool leave() {
    if (!levels.empty()) levels.pop_back();
    return value();
  }
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t& text) override {
    if (!at_id()) return value();
    id = text;
    found = true;
    return false;  // nothing further is wanted
  }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return enter(true); }
  bool key(string_t& name) override {
    pending_key = name;
    return true;
  }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(false); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

std::string job_id_in_head(std::string_view head) {
  JobIdFinder finder;
  nlohmann::json::sax_parse(head.begin(), head.end(), &finder, nlohmann::json::input_format_t::json, true, false);
  return finder.found ? finder.id : std::string();
}

ApiResult<NextJob> ApiClient::get_next_job(std::uint32_t wait_seconds, const JobRoadPace& pace,
                                           const std::function<bool()>& on_progress) const {
  auto request = make_request("GET", fmt::format("/self/jobs/next?wait={}", std::min<std::uint32_t>(wait_seconds, 25)));
  auto read = send_job_road(std::move(request), pace, on_progress);
  if (!read) return std::unexpected(read.error());
  if (read->oversized) {
    if (!is_success(read->answer.status)) return std::unexpected(api_error_from_answer(read->answer));
    NextJob next;
    next.kind = NextJob::Kind::oversized;
    next.oversized = std::move(*read->oversized);
    return next;
  }
  return read_next_job_answer(read->answer);
}

ApiResult<NextJob> read_next_job_answer(const base::HttpResponse& answer) {
  if (answer.status == 204) return NextJob{NextJob::Kind::no_job, nullptr, {}};
  auto body = check_api_answer(answer);
  if (!body) return std::unexpected(body.error());
  const Json& job = member_or_null(*body, "job");
  if (job.is_object()) return NextJob{NextJob::Kind::job, job, {}};
  const Json& recheck = member_or_null(*body, "recheck");
  if (recheck.is_boolean() && recheck.get<bool>()) return NextJob{NextJob::Kind::recheck, nullptr, {}};
  return NextJob{NextJob::Kind::no_job, nullptr, {}};
}

namespace {

// A job call's path, the id encoded as one segment.
std::string job_path(std::string_view job_id, std::string_view call) {
  return fmt::format("/self/jobs/{}/{}", base::percent_encode(job_id), call);
}

}  // namespace

ApiResult<ClaimResult> ApiClient::claim_job(std::string_view job_id, const JobRoadPace& pace,
                                            const std::function<bool()>& on_progress) const {
  if (!is_usable_path_id(job_id)) return std::unexpected(unusable_id_error("job"));
  auto read = send_job_road(make_request("POST", job_path(job_id, "claim")), pace, on_progress);
  if (!read) return std::unexpected(read.error());
  if (read->oversized) {
    const auto status = read->answer.status;
    if (status == 409 || status == 404) return ClaimResult{true, nullptr, std::nullopt};
    if (!is_success(status)) return std::unexpected(api_error_from_answer(read->answer));
    // Claimed: the job is this helper's to finish, though it cannot run here.
    OversizedJob oversized = std::move(*read->oversized);
    oversized.id = std::string(job_id);
    return ClaimResult{false, Json::object({{"id", oversized.id}}), std::move(oversized)};
  }
  return read_claim_answer(read->answer);
}

ApiResult<ClaimResult> read_claim_answer(const base::HttpResponse& answer) {
  if (answer.status == 409 || answer.status == 404) return ClaimResult{true, nullptr, std::nullopt};
  auto body = check_api_answer(answer);
  if (!body) return std::unexpected(body.error());
  Json job = member_or_null(*body, "job");
  if (job.is_null()) {
    job = Json::object();
  } else if (!job.is_object()) {
    // A claim that hands over something other than a job cannot be run; say so rather than guess.
    return std::unexpected(ApiError::answered(answer.status, "the claimed job was not an object"));
  }
  if (const Json& token = member_or_null(*body, "run_token"); token.is_string()) job["run_token"] = token;
  job["roots"] = member_or_null(*body, "roots");
  return ClaimResult{false, std::move(job), std::nullopt};
}

ApiResult<void> ApiClient::post_job_progress(std::string_view job_id, std::optional<double> progress,
                                             std::string_view message) const {
  if (!is_usable_path_id(job_id)) return std::unexpected(unusable_id_error("job"));
  Json body = Json::object();
  body["message"] = std::string(message);
  if (progress) body["progress"] = std::isfinite(*progress) ? Json(*progress) : Json(nullptr);
  auto answer = send_authorized(
      with_json_body(make_request("POST", job_path(job_id, "progress")), body));
  if (!answer) return std::unexpected(answer.error());
  auto checked = check_api_answer(*answer);
  if (!checked) return std::unexpected(checked.error());
  return {};
}

ApiResult<void> ApiClient::finish_job(std::string_view job_id, const JobOutcome& outcome) const {
  if (!is_usable_path_id(job_id)) return std::unexpected(unusable_id_error("job"));
  Json body = Json::object();
  if (outcome.failed) {
    body["status"] = "failed";
    body["error"] = clip_chars(outcome.error, 1000);
  } else {
    body["status"] = "done";
    body["outputs"] = outcome.outputs;
  }
  auto answer = send_authorized(
      with_json_body(make_request("POST", job_path(job_id, "finish")), body));
  if (!answer) return std::unexpected(answer.error());
  auto checked = check_api_answer(*answer);
  if (!checked) return std::unexpected(checked.error());
  return {};
}

}  // namespace veltrane::helper
