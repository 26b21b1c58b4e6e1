// The client of a workspace's helper API (`/v1/helpers` under the workspace's address): pairing,
// the helper's own record, the manifest and icons, update offers, and the job calls.
//
// One operation per endpoint, each blocking on the calling thread and returning its result or an
// `ApiError`. The rules that turn an HTTP answer into a result live here once: 2xx bodies must be
// JSON, a few statuses mean something particular per endpoint (204 no job, 409 taken, 410 expired),
// and every other answer becomes an error with the workspace's own `detail` text when it gave one.
// Nothing is retried or logged here; callers decide.
//
// An `ApiClient` holds no mutable state: copies are cheap and may be used from several threads at
// once; they share one HTTP client.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/http.hpp"
#include "src/jobs/job.hpp"

namespace veltrane::helper {

using Json = nlohmann::ordered_json;

// The program's version, as sent to the workspace.
inline constexpr std::string_view kApiHelperVersion = "0.2.27";

struct ApiError {
  enum class Kind { unauthorized, answered, unreachable };
  Kind kind = Kind::unreachable;
  std::uint16_t status = 0;  // the HTTP status of `answered` (401 for `unauthorized`)
  std::string message;

  static ApiError unauthorized(std::string message);
  static ApiError answered(std::uint16_t status, std::string message);
  static ApiError unreachable(std::string message);

  // The message alone; "the workspace answered {}: {}"; "could not reach the workspace: {}".
  std::string text() const;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

// The members of GET /self that the helper reads; JSON null when absent.
struct SelfAnswer {
  Json helper;
  Json roots;
  Json apps;
};

struct PairingStatus {
  enum class Kind { pending, approved, expired };
  Kind kind = Kind::pending;
  Json helper;  // with `approved`: the answer's `helper` member (null when absent)
};

// The largest answer of the long poll or a claim: a job whose inputs may carry a file of some MB
// (a relayed upload), so four times the API's other answers (32 MB). An endless answer still costs
// at most this much memory.
std::uint64_t job_answer_limit(const base::AnswerLimits& limits);

// How slowly the answer of the long poll or a claim may arrive. Its head must come within the HTTP
// client's whole-request limit (which leaves room past the poll's hold); its body, a job of up to
// job_answer_limit, may then take as long as it keeps moving: it is given up once a stretch of
// `window` brings fewer than `bytes_per_second` per second.
struct JobRoadPace {
  std::uint32_t bytes_per_second = 1024;
  std::chrono::milliseconds window{std::chrono::seconds(30)};
};

// A job too large to take (its answer passed job_answer_limit): what could be read of it.
struct OversizedJob {
  std::string id;                     // the job's id when the head of the answer named it, else empty
  std::optional<std::uint64_t> size;  // the answer's length, when it announced one
  std::uint64_t limit = 0;            // the largest answer the job road reads

  // "This job is 40.5 MB, more than the 32 MB this computer takes." (or "larger than" when the
  // size was not announced): the job's failure and the log's reason.
  std::string describe() const;
};

struct NextJob {
  enum class Kind { job, no_job, recheck, oversized };
  Kind kind = Kind::no_job;
  Json job;                 // with `job`: the job object
  OversizedJob oversized;  // with `oversized`
};

struct ClaimResult {
  bool taken = false;  // someone else has the job, or it is gone
  Json job;            // when claimed: the job with `run_token` and `roots` merged in
  // Claimed, but the answer was too large to read: the job cannot run here.
  std::optional<OversizedJob> oversized;
};

// The process-wide HTTP client of the helper API: user agent "VeltraneHelper/0.2.27", 10 seconds
// to connect, 45 for a whole request.
std::shared_ptr<const base::HttpClient> default_api_http_client();

class ApiClient {
 public:
  // The workspace address followed by "/v1/helpers", unchanged.
  const std::string& base() const { return base_; }
  const base::HttpClient& http() const { return *http_; }

  ApiResult<Json> start_pairing(const Json& body) const;
  ApiResult<PairingStatus> get_pairing_status(std::string_view pairing_id) const;
  ApiResult<SelfAnswer> get_self() const;
  ApiResult<Json> get_self_helper() const;
  ApiResult<Json> rename_helper(std::string_view name) const;
  ApiResult<void> delete_self() const;
  ApiResult<Json> put_manifest(const Json& manifest) const;
  ApiResult<void> put_icon(std::string_view app_id, std::string png) const;
  // Nothing when the workspace has no offer (204).
  ApiResult<std::optional<Json>> get_update_offer(std::string_view kind) const;
  // The long poll and the claim answer with whole jobs: read up to job_answer_limit of the HTTP
  // client's limits, and past it only the head (the job is then `oversized`, never a failure of
  // the call), at `pace`. `on_progress` (when set) is called on the calling thread each time a
  // piece of the answer arrives, so the caller can show it is alive through a long transfer;
  // returning false ends the call ("cancelled").
  ApiResult<NextJob> get_next_job(std::uint32_t wait_seconds, const JobRoadPace& pace = {},
                                  const std::function<bool()>& on_progress = {}) const;
  ApiResult<ClaimResult> claim_job(std::string_view job_id, const JobRoadPace& pace = {},
                                   const std::function<bool()>& on_progress = {}) const;
  // A progress that is not finite is sent as null.
  ApiResult<void> post_job_progress(std::string_view job_id, std::optional<double> progress,
                                    std::string_view message) const;
  ApiResult<void> finish_job(std::string_view job_id, const JobOutcome& outcome) const;

  // A request to base() + `path`, with the `Authorization` header added; for the calls other parts
  // make with requests of their own (the agents endpoints). The transport failure is unreachable
  // with the HTTP client's text. A plain-HTTP address of another computer is refused as
  // unreachable without sending anything (may_carry_secret).
  ApiResult<base::HttpResponse> send_authorized(base::HttpRequest request) const;
  base::HttpRequest make_request(std::string method, std::string_view path) const;

 private:
  struct JobRoadAnswer;
  ApiResult<JobRoadAnswer> send_job_road(base::HttpRequest request, const JobRoadPace& pace,
                                         const std::function<bool()>& on_progress) const;

  friend std::expected<ApiClient, std::string> create_api_client(std::string_view, std::string_view,
                                                                  std::shared_ptr<const base::HttpClient>);
  std::string base_;
  std::string secret_;
  std::shared_ptr<const base::HttpClient> http_;
};

// A client for the workspace address and secret, over `http` (the process-wide client when null).
std::expected<ApiClient, std::string> create_api_client(std::string_view workspace_address, std::string_view secret,
                                                        std::shared_ptr<const base::HttpClient> http = nullptr);

// 2xx: the whole body as one JSON value ("the answer was not JSON: {}" as unreachable otherwise);
// any other status: api_error_from_answer.
ApiResult<Json> check_api_answer(const base::HttpResponse& answer);

// The error of a non-2xx answer: the body's `detail` when it is a text, else `detail`.`message`
// when that is, else "HTTP {status}"; 401 is unauthorized, every other status answered.
ApiError api_error_from_answer(const base::HttpResponse& answer);

// The parts of the answers to GET /self, the long poll and a claim that the helper reads, from the
// HTTP answer (the calls above use them; kept apart so they can be checked on any bytes).
ApiResult<SelfAnswer> read_self_answer(const base::HttpResponse& answer);
ApiResult<NextJob> read_next_job_answer(const base::HttpResponse& answer);
ApiResult<ClaimResult> read_claim_answer(const base::HttpResponse& answer);

// The id of the job in the first bytes of a long-poll or claim answer (`job`.`id` when it is a
// text and comes before the text is cut), else empty.
std::string job_id_in_head(std::string_view head);

// Whether an id from the workspace can stand as one segment of a request path: not empty, not
// "." or "..", and without control characters. Such ids are placed percent-encoded (so "/", "?"
// and "#" stay inside the segment); calls given another id send nothing and fail as unreachable.
bool is_usable_path_id(std::string_view id);

// Whether a request to `address` may carry the secret: https, or plain http to this computer
// itself (localhost, 127.0.0.0/8, [::1]).
bool may_carry_secret(std::string_view address);

// `text` cut to `n` Unicode characters, the last of them an ellipsis, when it is longer.
std::string clip_chars(std::string_view text, std::size_t n);

}  // namespace veltrane::helper
