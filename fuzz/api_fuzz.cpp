// What the helper reads of the workspace's answers to the long poll, a claim and GET /self, from
// any status and body: a job handed on is always an object, a claimed job carries its roots, a
// self answer carries the helper's record, only success answers give results and 401 always means
// removal. An id that may go into a request path stays one segment once encoded, and any text
// escaped for a log line holds no control character. The id read from the head of an answer is the
// one its whole answer names.
#include "base/text.hpp"
#include "base/url.hpp"
#include "check.hpp"
#include "src/workspace/api.hpp"

namespace {

using veltrane::fuzz::check;
namespace base = veltrane::base;
namespace helper = veltrane::helper;

constexpr std::uint16_t kStatuses[] = {200, 201, 204, 401, 404, 409, 410, 422, 500, 503};

template <class T>
void check_error_kind(const helper::ApiResult<T>& result, std::uint16_t status) {
  if (status < 200 || status > 299) check(!result.has_value(), "a failure status gave a result");
  if (result || status == 204) return;
  if (status == 401) check(result.error().kind == helper::ApiError::Kind::unauthorized, "401 is not removal");
  if (status != 401) check(result.error().kind != helper::ApiError::Kind::unauthorized, "removal without 401");
}

void check_id(std::string_view id) {
  if (!helper::is_usable_path_id(id)) return;
  const std::string encoded = base::percent_encode(id);
  check(encoded != "." && encoded != ".." && !encoded.empty(), "an id that is a path step");
  check(encoded.find_first_of("/?#\\") == std::string::npos, "an encoded id that leaves its segment");
}

void check_escaped(std::string_view text) {
  const std::string shown = base::escape_control_characters(text);
  check(base::is_valid_utf8(shown), "an escaped text that is not UTF-8");
  std::size_t pos = 0;
  while (auto c = base::next_code_point(shown, pos)) {
    check(*c >= 0x20 && *c != 0x7F && (*c < 0x80 || *c > 0x9F), "a control character left in a log text");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  base::HttpResponse answer;
  answer.status = kStatuses[data[0] % std::size(kStatuses)];
  answer.body = std::string(veltrane::fuzz::as_text(data + 1, size - 1));

  const auto next = helper::read_next_job_answer(answer);
  check_error_kind(next, answer.status);
  if (answer.status == 204) check(next && next->kind == helper::NextJob::Kind::no_job, "204 is not no job");
  if (next && next->kind == helper::NextJob::Kind::job) {
    check(next->job.is_object(), "a job that is not an object");
    if (auto id = next->job.find("id"); id != next->job.end() && id->is_string()) check_id(id->get<std::string>());
  }

  const auto claim = helper::read_claim_answer(answer);
  if (answer.status == 409 || answer.status == 404) {
    check(claim && claim->taken, "409 or 404 is not taken");
  } else {
    check_error_kind(claim, answer.status);
  }
  if (claim && !claim->taken) {
    check(claim->job.is_object() && claim->job.contains("roots"), "a claimed job without its roots");
    if (auto token = claim->job.find("run_token"); token != claim->job.end()) {
      check(token->is_string(), "a run token that is not text");
    }
  }

  const auto self = helper::read_self_answer(answer);
  check_error_kind(self, answer.status);
  if (self) check(self->helper.is_object(), "a self answer without the helper's record");

  // The id read from the head of a job too large to take: the same at every cut that holds it.
  const std::string whole_id = helper::job_id_in_head(answer.body);
  const std::string head_id = helper::job_id_in_head(std::string_view(answer.body).substr(0, data[0] * 4u));
  check(head_id.empty() || head_id == whole_id, "a head that names another job than its whole answer");
  check_id(whole_id);

  check_escaped(answer.body);
  return 0;
}
