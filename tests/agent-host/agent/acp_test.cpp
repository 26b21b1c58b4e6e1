/*
 * Tests for the agent protocol helpers. Each one feeds a line or a set of values to one helper and
 * compares the result with literal JSON or exact text. `describe` turns the parser's three-way
 * message into one JSON value, so each parse case is a pair of strings. One test sets and then
 * unsets the VELTRANE_SUBAGENTS environment variable, so the other tests in the process run with
 * it unset.
 */
#include "agent-host/src/agent/acp.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace veltrane::host {
namespace {

// A parsed message as one comparable JSON value; "none" when the line is no message.
Json describe(const std::optional<AcpMessage>& message) {
  // The string "none", so a line that is not a message compares equal to the case text `"none"`.
  if (!message) return "none";
  Json out = Json::object();
  if (const auto* request = std::get_if<AcpRequest>(&*message)) {
    out["request"] = request->method;
    out["id"] = request->id;
    out["params"] = request->params;
  } else if (const auto* notification = std::get_if<AcpNotification>(&*message)) {
    out["notification"] = notification->method;
    out["params"] = notification->params;
  } else {
    // After request and notification, the only kind left here is a response.
    const auto& response = std::get<AcpResponse>(*message);
    out["response"] = response.id;
    // A response's outcome holds either the result JSON or an error with a code, a message and
    // optional data.
    if (response.outcome) {
      out["result"] = *response.outcome;
    } else {
      Json error = Json::object();
      error["code"] = response.outcome.error().code;
      error["message"] = response.outcome.error().message;
      // Data is written only when it is present, so `"data":null` from the agent survives and
      // missing data leaves the key out. This difference is what the "null data is present" case
      // checks.
      if (response.outcome.error().data) error["data"] = *response.outcome.error().data;
      out["error"] = error;
    }
  }
  return out;
}

struct ParseCase {
  const char* name;
  std::string line;
  const char* expected;  // JSON of describe()
};

// Read together, the cases give the rules. A response id must be a whole non-negative number up to
// 2^64-1; text, negative, fraction and exponent ids reject the line. An error wins over a result.
// A bad error code becomes 0, and a bad error message becomes "unknown agent error". A text method
// plus any id key, even null, makes a request, while a non-text method falls through to a
// response. The line must hold exactly one JSON object. Spaces around it are trimmed, including
// Unicode spaces and a carriage return. A byte order mark or a NUL byte rejects it.
TEST(ParseAcpMessage, ClassifiesEveryKindOfLine) {
  const ParseCase cases[] = {
      {"success with null result", R"({"jsonrpc":"2.0","id":5,"result":null})",
       R"({"response":5,"result":null})"},
      {"success without a result key", R"({"jsonrpc":"2.0","id":5})", R"({"response":5,"result":null})"},
      {"error wins over result", R"({"id":5,"result":1,"error":{"code":-32000,"message":"no"}})",
       R"({"response":5,"error":{"code":-32000,"message":"no"}})"},
      {"text id on a response", R"({"id":"5","result":1})", R"("none")"},
      {"negative id", R"({"id":-1,"result":1})", R"("none")"},
      {"fraction id", R"({"id":2.0,"result":1})", R"("none")"},
      {"exponent id", R"({"id":1e3,"result":1})", R"("none")"},
      {"neither method nor id", R"({"jsonrpc":"2.0","result":1})", R"("none")"},
      {"largest id", R"({"id":18446744073709551615,"result":"x"})",
       R"({"response":18446744073709551615,"result":"x"})"},
      {"id past 64 bits", R"({"id":18446744073709551616,"result":"x"})", R"("none")"},
      {"fraction code", R"({"id":3,"error":{"code":1.5}})",
       R"({"response":3,"error":{"code":0,"message":"unknown agent error"}})"},
      {"null data is present", R"({"id":3,"error":{"code":-32000,"message":"m","data":null}})",
       R"({"response":3,"error":{"code":-32000,"message":"m","data":null}})"},
      {"code out of range", R"({"id":3,"error":{"code":9223372036854775808,"message":"m"}})",
       R"({"response":3,"error":{"code":0,"message":"m"}})"},
      {"lowest code", R"({"id":3,"error":{"code":-9223372036854775808,"message":"m"}})",
       R"({"response":3,"error":{"code":-9223372036854775808,"message":"m"}})"},
      {"text code and message", R"({"id":3,"error":{"code":"1","message":7}})",
       R"({"response":3,"error":{"code":0,"message":"unknown agent error"}})"},
      {"error that is no object", R"({"id":3,"error":"boom"})",
       R"({"response":3,"error":{"code":0,"message":"unknown agent error"}})"},
      {"notification", R"({"jsonrpc":"2.0","method":"session/update","params":{"a":1}})",
       R"({"notification":"session/update","params":{"a":1}})"},
      {"notification without params", R"({"method":"x"})", R"({"notification":"x","params":null})"},
      {"request with null id", R"({"method":"session/update","id":null})",
       R"({"request":"session/update","id":null,"params":null})"},
      {"request with text id", R"({"method":"m","id":"r1","params":[1]})",
       R"({"request":"m","id":"r1","params":[1]})"},
      {"numeric method is a response", R"({"method":42,"id":1,"result":true})",
       R"({"response":1,"result":true})"},
      {"no jsonrpc", R"({"id":1,"result":2})", R"({"response":1,"result":2})"},
      {"other jsonrpc version", R"({"jsonrpc":"1.0","id":1,"result":2})", R"({"response":1,"result":2})"},
      {"spaces only", "    ", R"("none")"},
      {"empty", "", R"("none")"},
      {"array (batch)", R"([{"id":1,"result":2}])", R"("none")"},
      {"bare number", "42", R"("none")"},
      {"text after the object", R"({"id":1,"result":2} x)", R"("none")"},
      {"two objects", R"({"id":1}{"id":2})", R"("none")"},
      {"not JSON", "Loading model...", R"("none")"},
      {"NUL after the object", std::string("{\"id\":1,\"result\":2}\0", 20), R"("none")"},
      {"NUL and text after the object", std::string("{\"id\":1,\"result\":2}\0 x", 22), R"("none")"},
      {"byte order mark before the object", "\xEF\xBB\xBF{\"id\":1,\"result\":2}", R"("none")"},
      {"NUL inside a text", std::string("{\"id\":1,\"result\":\"a\0b\"}", 23), R"("none")"},
      {"spaces around and a carriage return", "  {\"id\":1,\"result\":2}  \r", R"({"response":1,"result":2})"},
      {"unicode spaces around", "\u00a0\u3000{\"id\":1,\"result\":2}\u2028", R"({"response":1,"result":2})"},
  };
  for (const auto& c : cases) {
    // The expected text is parsed too, so both sides are compared as JSON values; the case name
    // marks which case failed.
    EXPECT_EQ(describe(parse_acp_message(c.line)), Json::parse(c.expected)) << c.name;
  }
}

TEST(ParseAcpMessage, KeepsKeyOrderOfParams) {
  // Params dump in the order the agent wrote them, "z" before "a", not sorted.
  auto message = parse_acp_message(R"({"method":"m","params":{"z":1,"a":2}})");
  ASSERT_TRUE(message);
  EXPECT_EQ(std::get<AcpNotification>(*message).params.dump(), R"({"z":1,"a":2})");
}

TEST(AcpFrames, HaveFixedKeysAndOneLine) {
  // A request frame always has the keys jsonrpc, id, method and params, in that order. A null
  // params is written as `null`, not left out.
  EXPECT_EQ(acp_request_frame(0, "initialize", nullptr),
            R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":null})");
  // Line feeds and carriage returns in text are escaped, so one frame stays on one line.
  EXPECT_EQ(acp_request_frame(7, "session/prompt", Json{{"text", "a\nb\r\"c\\"}}),
            R"({"jsonrpc":"2.0","id":7,"method":"session/prompt","params":{"text":"a\nb\r\"c\\"}})");
  // The largest 64-bit id is printed in full, with no rounding through a double.
  EXPECT_EQ(acp_request_frame(18446744073709551615ull, "m", Json::array()),
            R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"m","params":[]})");
  EXPECT_EQ(acp_notification_frame("session/cancel", Json{{"sessionId", "s"}}),
            R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})");
  EXPECT_EQ(acp_result_frame("r1", Json{{"ok", true}}), R"({"jsonrpc":"2.0","id":"r1","result":{"ok":true}})");
  EXPECT_EQ(acp_result_frame(nullptr, nullptr), R"({"jsonrpc":"2.0","id":null,"result":null})");
  EXPECT_EQ(acp_error_frame(3, -32601, "client does not support fs/read_text_file"),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"client does not support fs/read_text_file"}})");
  // Non-ASCII stays UTF-8; control characters are escaped; bad UTF-8 does not throw.
  EXPECT_EQ(acp_notification_frame("m", "é\x01"), "{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":\"é\\u0001\"}");
  // The invalid byte 0xFF becomes U+FFFD (EF BF BD) in the frame instead of making the write fail.
  EXPECT_EQ(acp_notification_frame("m", std::string("a\xff")),
            "{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":\"a\xEF\xBF\xBD\"}");
}

TEST(AcpFrames, AnswerToATextIdCarriesTheText) {
  // A request's id is kept as the JSON the agent sent, so the answer carries the text "r1", not a
  // number.
  auto message = parse_acp_message(R"({"method":"session/request_permission","id":"r1"})");
  ASSERT_TRUE(message);
  EXPECT_EQ(acp_result_frame(std::get<AcpRequest>(*message).id, nullptr),
            R"({"jsonrpc":"2.0","id":"r1","result":null})");
}

// The result is "agent error {code}: {message}", plus ": detail" only when the data is non-empty
// text, or an object with a text "message", that differs from the error message. Number data,
// empty text and a repeat of the message add nothing.
TEST(FormatAgentError, AddsADetailThatSaysSomethingNew) {
  struct Case {
    const char* name;
    AgentError error;
    const char* expected;
  } cases[] = {
      {"data object message", {-32603, "Internal error", Json{{"message", "file not found"}}},
       "agent error -32603: Internal error: file not found"},
      {"data text equal to message", {-32603, "Internal error", Json("Internal error")},
       "agent error -32603: Internal error"},
      {"data text", {1, "m", Json("detail")}, "agent error 1: m: detail"},
      {"empty data text", {1, "m", Json("")}, "agent error 1: m"},
      {"number data", {1, "m", Json(5)}, "agent error 1: m"},
      {"object without text message", {1, "m", Json{{"message", 5}}}, "agent error 1: m"},
      {"no data", {0, "unknown agent error", std::nullopt}, "agent error 0: unknown agent error"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_agent_error(c.error), c.expected) << c.name;
}

TEST(InitializeParams, AnnouncesOurCapabilities) {
  // With `true` the "subagents" capability comes last in clientCapabilities; with `false` the key
  // is left out.
  EXPECT_EQ(build_initialize_params("0.1.0", true).dump(),
            R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},)"
            R"("terminal":false,"elicitation":{"form":{}},"subagents":{}},)"
            R"("clientInfo":{"name":"veltrane-desktop","title":"Veltrane Desktop","version":"0.1.0"}})");
  EXPECT_EQ(build_initialize_params("0.1.0", false)["clientCapabilities"].dump(),
            R"({"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false,"elicitation":{"form":{}}})");
}

TEST(InitializeParams, SubagentsAreOffOnlyForFlat) {
  const struct {
    const char* value;  // nullptr: unset
    bool subagents;
  } cases[] = {{"FLAT", false}, {"  flat \t", false}, {"Flat", false}, {"flatten", true},
               {"0", true},     {"", true},           {nullptr, true}, {"fl\xff" "at", true}};
  // The variable is read on each call, as the cases change it between calls. Only "flat", after
  // trimming and in any case, turns subagents off. Unset, empty, "flatten" and text with an
  // invalid byte all leave them on.
  for (const auto& c : cases) {
    if (c.value) {
      setenv("VELTRANE_SUBAGENTS", c.value, 1);
    } else {
      unsetenv("VELTRANE_SUBAGENTS");
    }
    EXPECT_EQ(initialize_params("0.1.0")["clientCapabilities"].contains("subagents"), c.subagents)
        << (c.value ? c.value : "unset");
  }
  // Without this, the last case's value would stay set for later tests.
  unsetenv("VELTRANE_SUBAGENTS");
}

TEST(SessionNewParams, AddsClaudeOptionsOnlyWhenNeeded) {
  const Json servers = Json::array({Json(session_mcp_server("https://w/mcp", "t", "", ""))});
  // With no denied servers and no token, the params hold only cwd and mcpServers, with no _meta.
  // Empty tool and session arguments leave only the Authorization header.
  EXPECT_EQ(session_new_params("/w", servers, {}, std::nullopt).dump(),
            R"({"cwd":"/w","mcpServers":[{"type":"http","name":"veltrane-session","url":"https://w/mcp",)"
            R"("headers":[{"name":"Authorization","value":"Bearer t"}]}]})");
  EXPECT_EQ(session_new_params("/w", Json::array(), {}, "tok").dump(),
            R"({"cwd":"/w","mcpServers":[],"_meta":{"claudeCode":{"options":{"env":{"VELTRANE_SESSION_TOKEN":"tok"}}}}})");
  // Each denied name appears twice: prefixed "mcp__" in disallowedTools, and as a serverName in
  // settings.deniedMcpServers.
  EXPECT_EQ(session_new_params("/w", Json::array(), {"a", "b"}, std::nullopt).dump(),
            R"({"cwd":"/w","mcpServers":[],"_meta":{"claudeCode":{"options":{"disallowedTools":["mcp__a","mcp__b"],)"
            R"("settings":{"deniedMcpServers":[{"serverName":"a"},{"serverName":"b"}]}}}}})");
  // With both given, env comes after the two denial entries.
  EXPECT_EQ(session_new_params("/w", Json::array(), {"a"}, "tok")["_meta"]["claudeCode"]["options"].dump(),
            R"({"disallowedTools":["mcp__a"],"settings":{"deniedMcpServers":[{"serverName":"a"}]},)"
            R"("env":{"VELTRANE_SESSION_TOKEN":"tok"}})");
}

TEST(SessionMcpServer, LeavesEmptyHeadersOut) {
  // The token text is sent as given after "Bearer ", even a placeholder. Empty arguments drop
  // their headers.
  EXPECT_EQ(Json(session_mcp_server("u", "${VELTRANE_SESSION_TOKEN}", "", "s1")).dump(),
            R"({"type":"http","name":"veltrane-session","url":"u","headers":[)"
            R"({"name":"Authorization","value":"Bearer ${VELTRANE_SESSION_TOKEN}"},{"name":"X-Veltrane-Session","value":"s1"}]})");
  // The header order is Authorization, X-Veltrane-Tools, X-Veltrane-Session.
  EXPECT_EQ(Json(session_mcp_server("u", "t", "task", "s1"))["headers"].dump(),
            R"([{"name":"Authorization","value":"Bearer t"},{"name":"X-Veltrane-Tools","value":"task"},)"
            R"({"name":"X-Veltrane-Session","value":"s1"}])");
}

TEST(OwnMcpServerNames, FindsOurServersByNameOrAddress) {
  const std::vector<Json> documents = {
      Json::parse(R"({"mcpServers":{"zeta":{"url":"https://app.example/mcp/"},"other":{"url":"https://else/mcp"},)"
                  R"("veltrane-session":{"url":"https://app.example/mcp"},"veltrane":{},"Veltrane-Board":{}}})"),
      Json::parse(R"({"mcpServers":{"veltrane":{"command":"x"},"alpha":{"url":" HTTPS://APP.example/MCP "}}})"),
      Json::parse(R"({"mcpServers":[]})"),
      Json("not a document"),
      Json::parse(R"({"other":{}})"),
  };
  // Addresses match after trimming, ignoring case and trailing slashes, so "zeta" and "alpha"
  // count. "veltrane" counts by its name alone and appears once although two documents hold it.
  // "veltrane-session" is not in the result even though its address matches. The names come out
  // sorted. A non-object document, an mcpServers list and a document without mcpServers add
  // nothing.
  EXPECT_EQ(own_mcp_server_names(documents, "  https://App.Example/mcp//  ", false),
            (std::vector<std::string>{"alpha", "veltrane", "zeta"}));
  // With `true`, "Veltrane-Board" is counted as well.
  EXPECT_EQ(own_mcp_server_names(documents, "https://app.example/mcp", true),
            (std::vector<std::string>{"Veltrane-Board", "alpha", "veltrane", "zeta"}));
  EXPECT_TRUE(own_mcp_server_names({}, "https://app.example/mcp", true).empty());
}

TEST(PermissionOutcome, SelectedOrCancelled) {
  // A chosen option is sent as a "selected" outcome with its optionId; no option means
  // "cancelled".
  EXPECT_EQ(permission_outcome("allow_once").dump(), R"({"outcome":{"outcome":"selected","optionId":"allow_once"}})");
  EXPECT_EQ(permission_outcome(std::nullopt).dump(), R"({"outcome":{"outcome":"cancelled"}})");
}

// "accept" must carry object content, and missing content becomes `{}` with the agent's key order
// kept. "decline" and "cancel" drop any content. Action names are case-sensitive, and a non-object
// answer is refused.
TEST(ParseElicitationAnswer, AcceptsOnlyTheThreeActions) {
  const struct {
    const char* answer;
    const char* expected;  // the result, or the error text
  } cases[] = {
      {R"({"action":"accept"})", R"({"action":"accept","content":{}})"},
      {R"({"content":{"b":1,"a":2},"action":"accept"})", R"({"action":"accept","content":{"b":1,"a":2}})"},
      {R"({"action":"accept","content":null})", "an accepted answer carries an object"},
      {R"({"action":"accept","content":[1]})", "an accepted answer carries an object"},
      {R"({"action":"decline","content":{"a":1}})", R"({"action":"decline"})"},
      {R"({"action":"cancel"})", R"({"action":"cancel"})"},
      {R"({"action":"Accept","content":{}})", "an answer is accept, decline or cancel"},
      {R"({"action":1})", "an answer is accept, decline or cancel"},
      {R"({})", "an answer is accept, decline or cancel"},
      {R"("accept")", "an answer is accept, decline or cancel"},
  };
  for (const auto& c : cases) {
    auto result = parse_elicitation_answer(Json::parse(c.answer));
    // Either the dumped result or the error text is compared with the single expected string.
    EXPECT_EQ(result ? result->dump() : result.error(), c.expected) << c.answer;
  }
}

}  // namespace
}  // namespace veltrane::host
