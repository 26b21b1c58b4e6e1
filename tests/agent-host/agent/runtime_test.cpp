#include "agent-host/src/agent/runtime.hpp"

#include <gtest/gtest.h>

namespace veltrane::host {
namespace {

TEST(RequestIdText, IsTheCompactJsonOfTheId) {
  EXPECT_EQ(request_id_text(7), "7");
  EXPECT_EQ(request_id_text(nullptr), "null");
  EXPECT_EQ(request_id_text("r\"1"), R"("r\"1")");
  EXPECT_EQ(request_id_text(Json::parse(R"({"b":1,"a":[2]})")), R"({"b":1,"a":[2]})");
}

TEST(IsFormElicitation, NeedsFormModeAndAnObjectSchema) {
  const struct {
    const char* params;
    bool form;
  } cases[] = {
      {R"({"requestedSchema":{}})", true},
      {R"({"mode":"url","requestedSchema":{}})", false},
      {R"({"mode":"Form","requestedSchema":{}})", false},
      {R"({"mode":"form"})", false},
      {R"({"mode":5,"requestedSchema":{}})", true},
      {R"({"mode":null,"requestedSchema":{}})", true},
      {R"({"mode":"form","requestedSchema":[]})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_form_elicitation(Json::parse(c.params)), c.form) << c.params;
}

TEST(IsVersionErrorUpdate, OnlyAgentMessageChunksWithTheText) {
  const std::string text =
      "Claude Code 1.0.3 does not support this model. Update: version 2.0.0 or newer is required.";
  const auto update = [&](const char* kind, Json content) {
    return Json{{"sessionId", "s"}, {"update", {{"sessionUpdate", kind}, {"content", content}}}};
  };
  EXPECT_TRUE(is_version_error_update(update("agent_message_chunk", {{"type", "text"}, {"text", text}})));
  EXPECT_FALSE(is_version_error_update(update("agent_thought_chunk", {{"type", "text"}, {"text", text}})));
  EXPECT_FALSE(is_version_error_update(update("agent_message_chunk", {{"type", "text"}, {"text", "hello"}})));
  EXPECT_FALSE(is_version_error_update(update("agent_message_chunk", {{"type", "text"}, {"text", 5}})));
  EXPECT_FALSE(is_version_error_update(Json{{"sessionId", "s"}}));
  EXPECT_FALSE(is_version_error_update(nullptr));
}

}  // namespace
}  // namespace veltrane::host
