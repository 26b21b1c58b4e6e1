/*
 * Matches agent error text against fixed patterns to tell a signed-out agent from a gone session,
 * to pull the readable sentence out of a usage-limit error, and to read the two versions named in
 * an outdated-adapter message.
 */
#include "agent-host/src/stream/failure.hpp"

#include "base/regex.hpp"

namespace veltrane::host {

namespace {

const base::Regex kAuthErrorCode{"agent error -32000\\b"};
const base::Regex kAuthRequired{"(?i)authentication required"};
const base::Regex kSessionGone{
    "(?i)unknown agent session|agent is not running|agent exited before responding"};
const base::Regex kUsageLimit{
    "(?i)agent error -32003\\b|\\bstatus 429\\b|usage[ -]limit|usage-exhausted"};
const base::Regex kLimitDetail{"\\):\\s*(?:[a-z_-]+(?::[a-z_-]+)*:\\s*)?([A-Z].*)$"};
const base::Regex kOutdatedAdapter{
    "Claude Code (\\S+) does not support this model; version (\\S+) or newer is required"};

}  // namespace

std::optional<std::string_view> classify_agent_failure(std::string_view text) {
  // Sign-in patterns are tried first, so text matching both families is reported as signed out.
  if (kAuthErrorCode.search(text) || kAuthRequired.search(text)) return kFailureSignedOut;
  if (kSessionGone.search(text)) return kFailureGone;
  return std::nullopt;
}

std::optional<std::string> extract_usage_limit_detail(std::string_view text) {
  if (!kUsageLimit.search(text)) return std::nullopt;
  const auto detail = kLimitDetail.find(text);
  // A usage-limit error without a readable sentence yields an empty detail, which differs from
  // nullopt, meaning no limit was hit. For example, "failed (status 429): rate_limit: Try later"
  // gives "Try later".
  if (!detail) return std::string();
  return std::string(detail->group(1));
}

std::optional<OutdatedAdapter> parse_outdated_adapter(std::string_view text) {
  const auto match = kOutdatedAdapter.find(text);
  if (!match) return std::nullopt;
  return OutdatedAdapter{std::string(match->group(1)), std::string(match->group(2))};
}

}  // namespace veltrane::host
