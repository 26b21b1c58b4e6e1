/*
 * Tests the permission helpers that turn an agent's permission request into an answer or an
 * approval message. find_allow_option picks the option id to send back. auto_allow_own_tool and
 * auto_allow_by_level return that id only for requests they may answer without the user, and an
 * empty string means the user must be asked. build_permission_ask shapes the approval message, and
 * build_codex_approval_ask turns a Codex elicitation into the same request shape so the same
 * automatic rules apply. Messages are compared as compact JSON text, so key order is part of each
 * expectation.
 */
#include "agent-host/src/stream/permission.hpp"

#include <gtest/gtest.h>

#include <string>
#include "tests/support/json_parse.hpp"

using namespace veltrane::host;
using veltrane::base::dump_json_compact;
using veltrane::base::Json;

namespace {

using veltrane::test::parse;

// Holds one option of each kind with allow_once first, which is why every allowed case below
// expects a1 rather than a2.
const char* const kAllowOptions =
    R"([{"optionId":"a1","name":"Allow","kind":"allow_once"},{"optionId":"a2","name":"Always","kind":"allow_always"},)"
    R"({"optionId":"r1","name":"Reject","kind":"reject_once"}])";

// Builds a request with requestId 7 and session s; tool_call and options are pasted in as raw JSON
// text, so each must be a complete JSON value.
Json request(std::string_view tool_call, std::string_view options = kAllowOptions) {
  return parse(R"({"requestId":"7","sessionId":"s","toolCall":)" + std::string(tool_call) +
                R"(,"options":)" + std::string(options) + "}");
}

TEST(Permission, FindAllowOption) {
  struct Case {
    const char* options;
    const char* allow;
  };
  for (const Case& c : {
           // Only the first allow_once option is looked at: in the second case its empty id makes
           // the later allow_once option late be passed over, and the allow_always id al is
           // returned. A non-string or empty id counts as none, and options that are not an array
           // give an empty result.
           Case{kAllowOptions, "a1"},
           Case{R"([{"optionId":"","kind":"allow_once"},{"optionId":"late","kind":"allow_once"},{"optionId":"al","kind":"allow_always"}])",
                "al"},
           Case{R"([{"optionId":5,"kind":"allow_once"},{"optionId":"","kind":"allow_always"}])", ""},
           Case{R"([{"optionId":"r","kind":"reject_once"}])", ""},
           Case{R"("none")", ""},
       }) {
    EXPECT_EQ(find_allow_option(request("{}", c.options)), c.allow) << c.options;
  }
  // A request with no options key at all also yields an empty id.
  EXPECT_EQ(find_allow_option(parse(R"({"toolCall":{}})")), "");
}

TEST(Permission, AutoAllowOwnTool) {
  struct Case {
    const char* name;
    std::string tool_call;
    bool allowed;
  };
  for (const Case& c : {
           // Kinds read, search, fetch and think pass whatever the name, even another server's,
           // while execute does not. For kind other, the name (or the title when there is no name)
           // must carry the server veltrane-session exactly, in any letter case. The tool must
           // also be one of the read-style tools: a _list or _get ending alone is not enough, as
           // tasks_list and tests_get show.
           Case{"read_any_server", R"({"kind":"read","name":"mcp__other__wipe"})", true},
           Case{"search", R"({"kind":"search","title":"grep"})", true},
           Case{"fetch", R"({"kind":"fetch"})", true},
           Case{"think", R"({"kind":"think"})", true},
           Case{"execute", R"({"kind":"execute","title":"ls"})", false},
           Case{"own_list", R"({"kind":"other","name":"mcp__veltrane-session__cards_list"})", true},
           Case{"own_from_title", R"({"kind":"other","title":"mcp__veltrane-session__notes_get"})", true},
           Case{"own_upper_case", R"({"kind":"other","name":"mcp__Veltrane-Session__Cards_List"})", true},
           Case{"own_update", R"({"kind":"other","name":"mcp__veltrane-session__cards_update"})", false},
           Case{"own_heartbeat", R"({"kind":"other","name":"mcp__veltrane-session__cards_heartbeat"})", true},
           Case{"own_ask_question", R"({"kind":"other","name":"mcp__veltrane-session__cards_ask_question"})", true},
           Case{"own_exact_name", R"({"kind":"other","name":"mcp__veltrane-session__cards_context"})", true},
           Case{"own_tasks_list", R"({"kind":"other","name":"mcp__veltrane-session__tasks_list"})", false},
           Case{"own_tests_get", R"({"kind":"other","name":"mcp__veltrane-session__tests_get"})", false},
           Case{"own_links", R"({"kind":"other","name":"mcp__veltrane-session__backlink_list"})", true},
           Case{"own_comment_end", R"({"kind":"other","name":"mcp__veltrane-session__card_comment"})", false},
           // Names a project can give its own servers are not trusted.
           Case{"veltrane", R"({"kind":"other","name":"mcp__veltrane__cards_list"})", false},
           Case{"veltrane_dev", R"({"kind":"other","name":"mcp__veltrane-dev__notes_get"})", false},
           Case{"veltrane_underscore", R"({"kind":"other","name":"mcp__veltrane_x__notes_get"})", false},
           Case{"other_server", R"({"kind":"other","name":"mcp__github__notes_get"})", false},
           Case{"no_mcp_name", R"({"kind":"other","title":"Run cards_list"})", false},
           Case{"tools_call_read",
                R"({"kind":"other","name":"mcp__veltrane-session__tools_call","rawInput":{"tool_name":"x","tool_input":"{\"name\":\"notes_get\"}"}})",
                true},
           Case{"tools_call_write",
                R"({"kind":"other","name":"mcp__veltrane-session__tools_call","rawInput":{"tool_name":"x","tool_input":"{\"name\":\"cards_update\"}"}})",
                false},
           Case{"tools_call_direct", R"({"kind":"other","name":"mcp__veltrane-session__tools_call","rawInput":{"name":"boards_get"}})",
                true},
           Case{"tools_call_no_name", R"({"kind":"other","name":"mcp__veltrane-session__tools_call"})", false},
       }) {
    // For the tools_call wrapper, the real tool name is read from rawInput, either as name inside
    // the tool_input JSON string or as rawInput.name directly; with neither, the call is refused.
    EXPECT_EQ(auto_allow_own_tool(request(c.tool_call)), c.allowed ? "a1" : "") << c.name;
  }
  // No allow option: never answered.
  EXPECT_EQ(auto_allow_own_tool(request(R"({"kind":"read"})", "[]")), "");
  // A request with no options key is not answered either, even for a read.
  EXPECT_EQ(auto_allow_own_tool(parse(R"({"toolCall":{"kind":"read"}})")), "");
}

TEST(Permission, AutoAllowByLevel) {
  const Json edit = request(R"({"kind":"edit"})");
  const Json execute = request(R"({"kind":"execute"})");
  // autonomous answers edit and execute, accept_edits answers only edit, and ask answers nothing.
  // With the third argument false, nothing is answered, and without an allow option there is no id
  // to return.
  EXPECT_EQ(auto_allow_by_level(edit, "autonomous", true), "a1");
  EXPECT_EQ(auto_allow_by_level(execute, "autonomous", true), "a1");
  EXPECT_EQ(auto_allow_by_level(edit, "accept_edits", true), "a1");
  EXPECT_EQ(auto_allow_by_level(execute, "accept_edits", true), "");
  EXPECT_EQ(auto_allow_by_level(edit, "ask", true), "");
  EXPECT_EQ(auto_allow_by_level(edit, "autonomous", false), "");
  EXPECT_EQ(auto_allow_by_level(request(R"({"kind":"edit"})", "[]"), "autonomous", true), "");
}

TEST(Permission, BuildPermissionAsk) {
  struct Case {
    const char* name;
    std::string request;
    std::string ask;
  };
  for (const Case& c : {
           // The first case shows the defaults: tool_kind other, summary Tool call, and empty ids.
           // For execute, the command comes from rawInput.command, falling back to the title when
           // that is empty, and the summary is then empty. args turns rawInput into [key, text]
           // pairs, so timeout 5 becomes the string 5.
           Case{"nothing",
                R"({"toolCall":{}})",
                R"({"role":"assistant","kind":"approval","acp":true,"relay":true,"state":{"request_id":""},"board_id":"",)"
                R"("tool_kind":"other","tool":{"server":"","name":""},"args":[],"pending":{"summary":"Tool call","danger":false,"details":[]},)"
                R"("acp_options":{"allow_once":"","allow_always":"","reject_once":""},"decided":""})"},
           Case{"execute_title_is_command",
                R"({"requestId":"12","toolCall":{"kind":"execute","title":"rm -rf build","rawInput":{"command":""}},)"
                R"("options":[{"optionId":"o","kind":"allow_once"},{"optionId":"x","kind":"reject_always"}]})",
                R"({"role":"assistant","kind":"approval","acp":true,"relay":true,"state":{"request_id":"12"},"board_id":"",)"
                R"("tool_kind":"execute","command":"rm -rf build","tool":{"server":"","name":""},"args":[],)"
                R"("pending":{"summary":"","danger":false,"details":[]},)"
                R"("acp_options":{"allow_once":"o","allow_always":"","reject_once":"x"},"decided":""})"},
           Case{"execute_with_command",
                R"({"requestId":"1","toolCall":{"kind":"execute","title":"Run tests","name":"Bash","rawInput":{"command":"npm test","timeout":5}},"options":[]})",
                R"({"role":"assistant","kind":"approval","acp":true,"relay":true,"state":{"request_id":"1"},"board_id":"",)"
                R"("tool_kind":"execute","command":"npm test","tool":{"server":"","name":"Bash"},)"
                R"("args":[["command","npm test"],["timeout","5"]],"pending":{"summary":"Run tests","danger":false,"details":[]},)"
                R"("acp_options":{"allow_once":"","allow_always":"","reject_once":""},"decided":""})"},
           Case{"mcp_delete",
                R"({"requestId":"3","toolCall":{"kind":"delete","title":"Delete card","name":"mcp__veltrane-session__cards_delete",)"
                R"("rawInput":{"tool_name":"cards_delete","tool_input":{"id":"c1"}}},"options":)" + std::string(kAllowOptions) + "}",
                R"({"role":"assistant","kind":"approval","acp":true,"relay":true,"state":{"request_id":"3"},"board_id":"",)"
                R"("tool_kind":"delete","tool":{"server":"veltrane-session","name":"cards_delete"},"args":[["id","c1"]],)"
                R"("pending":{"summary":"veltrane-session: cards_delete","danger":true,"details":[]},)"
                R"("acp_options":{"allow_once":"a1","allow_always":"a2","reject_once":"r1"},"decided":""})"},
           Case{"mcp_from_title",
                R"({"toolCall":{"kind":"other","title":"github__list_issues","name":"bad name"}})",
                R"({"role":"assistant","kind":"approval","acp":true,"relay":true,"state":{"request_id":""},"board_id":"",)"
                R"("tool_kind":"other","tool":{"server":"github","name":"list_issues"},"args":[],)"
                R"("pending":{"summary":"github: list_issues","danger":false,"details":[]},)"
                R"("acp_options":{"allow_once":"","allow_always":"","reject_once":""},"decided":""})"},
       }) {
    // A reject_always option fills reject_once when there is no reject_once. An mcp__server__tool
    // name is split into tool.server and tool.name, args come from rawInput.tool_input, kind
    // delete sets danger, and the summary reads server: tool. When the name doesn't split, a title
    // written as server__tool without the mcp__ prefix is used instead.
    EXPECT_EQ(dump_json_compact(build_permission_ask(parse(c.request))), c.ask) << c.name;
  }
}

TEST(Permission, CodexApproval) {
  // An elicitation is accepted only when _meta.codex_approval_kind is mcp_tool_call and the
  // message has this exact wording, closing question mark included; the server and tool are read
  // from that sentence.
  const Json elicitation = parse(
      R"({"requestId":"9","sessionId":"s1","message":"Allow the veltrane-session MCP server to run tool \"cards_list\"?",)"
      R"("_meta":{"codex_approval_kind":"mcp_tool_call","tool_params":{"board":"b"}},"requestedSchema":{}})");
  const auto request = build_codex_approval_ask(elicitation);
  ASSERT_TRUE(request);
  // The tool becomes mcp__server__tool in both title and name, tool_params moves to rawInput, and
  // the single allow_once option with id once lets the own-tool rule answer it.
  EXPECT_EQ(dump_json_compact(*request),
            R"({"requestId":"9","sessionId":"s1","toolCall":{"kind":"other","title":"mcp__veltrane-session__cards_list",)"
            R"("name":"mcp__veltrane-session__cards_list","rawInput":{"board":"b"}},)"
            R"("options":[{"optionId":"once","name":"Allow once","kind":"allow_once"}]})");
  EXPECT_EQ(auto_allow_own_tool(*request), "once");

  // Each of these fails one condition: the approval kind, the question mark, the wording, or the
  // missing _meta.
  for (const char* other : {
           R"({"message":"Allow the x MCP server to run tool \"t\"?","_meta":{"codex_approval_kind":"exec"}})",
           R"({"message":"Allow the x MCP server to run tool \"t\"","_meta":{"codex_approval_kind":"mcp_tool_call"}})",
           R"({"message":"Let the x MCP server run tool \"t\"?","_meta":{"codex_approval_kind":"mcp_tool_call"}})",
           R"({"message":"Allow the x MCP server to run tool \"t\"?"})",
       }) {
    EXPECT_FALSE(build_codex_approval_ask(parse(other))) << other;
  }
  // Without tool_params, rawInput is null; without requestId, the id is empty. A server other than
  // veltrane-session is not answered.
  const auto bare = build_codex_approval_ask(parse(
      R"({"message":"Allow the docs MCP server to run tool \"search\"?","_meta":{"codex_approval_kind":"mcp_tool_call"}})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(dump_json_compact((*bare)["toolCall"]),
            R"({"kind":"other","title":"mcp__docs__search","name":"mcp__docs__search","rawInput":null})");
  EXPECT_EQ((*bare)["requestId"], "");
  EXPECT_EQ(auto_allow_own_tool(*bare), "");
}

}  // namespace
