#include "agent-host/src/agent/pool.hpp"

#include <gtest/gtest.h>

namespace veltrane::host {
namespace {

using Json = nlohmann::ordered_json;

TEST(IsOwnMcpServer, DecidesByNameThenAddress) {
  const std::string url = normalize_mcp_url(" https://App.example/mcp// ");
  ASSERT_EQ(url, "https://app.example/mcp");
  const struct {
    const char* name;
    const char* entry;
    bool task;
    bool own;
  } cases[] = {
      {"veltrane", "{}", false, true},
      {"veltrane-session", R"({"url":"https://app.example/mcp"})", true, false},
      {"Veltrane", "{}", false, false},
      {"Veltrane", "{}", true, true},
      {"VELTRANE_board", "{}", true, true},
      {"veltrane-", "{}", true, true},
      {"veltranex", "{}", true, false},
      {"veltrane-board", "{}", false, false},
      {"x", R"({"url":"  HTTPS://app.example/MCP/ "})", false, true},
      {"x", R"({"url":"https://app.example/mcp2"})", false, false},
      {"x", R"({"url":5})", false, false},
      {"x", R"("https://app.example/mcp")", false, false},
      {"x", "{}", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_own_mcp_server(c.name, Json::parse(c.entry), c.task, url), c.own) << c.name << " " << c.entry;
}

TEST(ParseClaudeVersionError, FindsBothVersions) {
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(parse_claude_version_error("agent error -32603: Claude Code 1.0.3 does not support this model; "
                                       "version 2.1.0 or newer is required"),
            (Pair{"1.0.3", "2.1.0"}));
  EXPECT_EQ(parse_claude_version_error("Claude Code  1.0 does not support this model (version  2 or newer is required)"),
            (Pair{"1.0", "2"}));
  EXPECT_FALSE(parse_claude_version_error("Claude Code 1.0 does not support this model"));
  EXPECT_FALSE(parse_claude_version_error("Claude Code  does not support this model, version 2 or newer is required"));
  EXPECT_FALSE(parse_claude_version_error("Claude Code 1 does not support this model, version  or newer is required"));
  EXPECT_FALSE(parse_claude_version_error("model not supported"));
}

}  // namespace
}  // namespace veltrane::host
