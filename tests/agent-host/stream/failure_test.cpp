/*
 * Tests the classifiers that read agent error text: which failure class a message belongs to, what
 * user-facing detail a usage-limit error carries, and which versions an outdated-adapter error
 * names. An absent optional means the text did not match.
 */
#include "agent-host/src/stream/failure.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace veltrane::host;

namespace {

// Phrases match regardless of case, but "agent error -32000" must be lowercase and not followed by
// another digit. When both a sign-out phrase and "agent is not running" appear, signed_out wins.
// -32003 gets no class here.
TEST(Failure, Classify) {
  struct Case {
    std::string text;
    const char* kind;  // nullptr: none
  };
  for (const Case& c : {
           Case{"", nullptr},
           Case{"agent error -32000: Authentication needed", "signed_out"},
           Case{"agent error -32000", "signed_out"},
           Case{"Authentication Required", "signed_out"},
           Case{"AUTHENTICATION REQUIRED; agent is not running", "signed_out"},
           Case{"AGENT IS NOT RUNNING", "gone"},
           Case{"prompt failed: agent exited before responding (code 1)", "gone"},
           Case{"unknown agent session - open the chat again", "gone"},
           Case{"agent error -320001: odd", nullptr},
           Case{"AGENT ERROR -32000: x", nullptr},
           Case{"agent error -32003: limit", nullptr},
       }) {
    const auto kind = classify_agent_failure(c.text);
    if (!c.kind) {
      EXPECT_FALSE(kind) << c.text;
    } else {
      EXPECT_EQ(kind, std::optional<std::string_view>(c.kind)) << c.text;
    }
  }
  // The classes are the fixed texts themselves.
  EXPECT_EQ(classify_agent_failure("agent is not running")->data(), kFailureGone.data());
}

// An empty detail still means a usage limit was recognised, unlike nullopt. After a "(...):"
// marker and any leading code-like tokens, the detail must start with a capital letter and contain
// no line break, otherwise it is "". Leading blanks are skipped and trailing blanks kept. With two
// markers, the last marker that is followed by a capital wins.
TEST(Failure, UsageLimitDetail) {
  struct Case {
    std::string text;
    const char* detail;  // nullptr: not a usage limit
  };
  for (const Case& c : {
           Case{"", nullptr},
           Case{"agent error -32003: Request failed (status 429): rate_limit_error: You have hit "
                "your limit. Try again later.",
                "You have hit your limit. Try again later."},
           Case{"agent error -32003: over the limit", ""},
           Case{"HTTP STATUS 429", ""},
           Case{"status 4290 (x): Nope", nullptr},
           Case{"agent error -320031 (x): Nope", nullptr},
           Case{"Usage Limit reached (plan): Upgrade now  ", "Upgrade now  "},
           Case{"usage-exhausted (x):  a:b_c-d:  Wait an hour", "Wait an hour"},
           Case{"usage limit (x): wait a bit", ""},
           Case{"usage limit (x): Wait a bit\nthen again", ""},
           Case{"usage limit (a): b (c): Retry soon", "Retry soon"},
           Case{"usage limit (a): Retry (c): Soon", "Retry (c): Soon"},
       }) {
    const auto detail = extract_usage_limit_detail(c.text);
    if (!c.detail) {
      EXPECT_FALSE(detail) << c.text;
    } else {
      ASSERT_TRUE(detail) << c.text;
      EXPECT_EQ(*detail, c.detail) << c.text;
    }
  }
}

// Both versions come from one message. The lowercase "claude code" variant and a message missing
// the "or newer is required" clause both fail to parse.
TEST(Failure, OutdatedAdapter) {
  const auto versions = parse_outdated_adapter(
      "agent error -32603: Claude Code 1.0.3 does not support this model; version 1.2.0 or newer "
      "is required. Update it.");
  ASSERT_TRUE(versions);
  EXPECT_EQ(versions->have, "1.0.3");
  EXPECT_EQ(versions->need, "1.2.0");
  EXPECT_FALSE(parse_outdated_adapter(""));
  EXPECT_FALSE(parse_outdated_adapter(
      "claude code 1.0.3 does not support this model; version 1.2.0 or newer is required"));
  EXPECT_FALSE(parse_outdated_adapter("Claude Code 1.0.3 does not support this model"));
}

}  // namespace
