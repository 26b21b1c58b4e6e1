// Reading an agent failure: the host holds only a line of text ("agent error {code}: {message}",
// one of the pool's own texts, or what an adapter wrote). These tell the failed-turn handling and
// agent setup what kind of failure it was. Pure; the patterns are compiled once, on first use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrane::host {

inline constexpr std::string_view kFailureSignedOut = "signed_out";
inline constexpr std::string_view kFailureGone = "gone";

// kFailureSignedOut for the auth error code (-32000, as written) or "authentication required" in
// any letter case; else kFailureGone when the agent session or the agent is gone; else nothing.
std::optional<std::string_view> classify_agent_failure(std::string_view text);

// Nothing unless the text is a usage or rate limit; then the readable sentence after the last
// line's ")" and ":" (and an optional lower-case code word), or the empty text when there is none.
std::optional<std::string> extract_usage_limit_detail(std::string_view text);

struct OutdatedAdapter {
  std::string have;  // the adapter's version
  std::string need;  // the version the model requires
};

// The Claude Code adapter's "Claude Code {have} does not support this model; version {need} or
// newer is required", anywhere in the text and in this letter case; nothing otherwise.
std::optional<OutdatedAdapter> parse_outdated_adapter(std::string_view text);

}  // namespace veltrane::host
