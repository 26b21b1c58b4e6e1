/*
 * Checks how a streamed assistant message body is built from session updates and then settled.
 * apply_session_update takes one parsed update at a time and changes the body in place, so tests
 * apply updates in order and compare the whole body, or one field, as compact JSON. Some calls
 * also pass a ToolListState and a record budget, which makes the body drop its oldest tool calls
 * and count them. Tool-call updates reach an earlier call by its id, or, without one, the first
 * kept call that has none. settle_turn_message then closes the body from a stop reason and a
 * fallback text.
 */
#include "agent-host/src/stream/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include "tests/support/json_parse.hpp"

using namespace veltrane::host;
using veltrane::base::dump_json_compact;
using veltrane::base::Json;

namespace {

using veltrane::test::parse;

// Applies the updates in order and gives the results of apply_session_update.
std::vector<bool> apply_all(Json& message, const std::vector<std::string>& updates) {
  std::vector<bool> results;
  for (const auto& update : updates) results.push_back(apply_session_update(message, parse(update)));
  return results;
}

// The text is spliced in unescaped, so callers write JSON escapes themselves, as "A\\n" does for a
// line feed.
std::string chunk(std::string_view kind, std::string_view text) {
  return R"({"sessionUpdate":")" + std::string(kind) + R"(","content":{"type":"text","text":")" +
         std::string(text) + R"("}})";
}

// A fresh body is marked streaming with empty texts, no tool calls and a null plan; the Settling
// cases show which of these fields settling removes.
TEST(StreamMessage, NewBody) {
  EXPECT_EQ(dump_json_compact(new_assistant_message()),
            R"({"role":"assistant","streaming":true,"acp":true,"content":"","thinking":"",)"
            R"("acp_tools":[],"acp_plan":null})");
}

// A thought between two answer chunks makes the next answer start a new paragraph, so A, hm, B
// gives "A\n\nB", and once that break is written no par_break mark stays on the body.
TEST(StreamMessage, ParagraphBreaks) {
  Json message = new_assistant_message();
  EXPECT_EQ(apply_all(message, {chunk("agent_message_chunk", "A"), chunk("agent_thought_chunk", "hm"),
                                chunk("agent_message_chunk", "B")}),
            (std::vector<bool>{true, true, true}));
  EXPECT_EQ(message["content"], "A\n\nB");
  EXPECT_EQ(message["thinking"], "hm");
  EXPECT_EQ(message.count("par_break"), 0u);

  // A text that already ends with a line feed gets nothing more.
  Json lf = new_assistant_message();
  // Here the update between the chunks is a plan, and the first chunk ends in a line feed, so the
  // texts join with that single line feed.
  apply_all(lf, {chunk("agent_message_chunk", "A\\n"), R"({"sessionUpdate":"plan","entries":[]})",
                 chunk("agent_message_chunk", "B")});
  EXPECT_EQ(lf["content"], "A\nB");

  // A plan or a tool call before any answer text marks nothing.
  Json first = new_assistant_message();
  apply_all(first, {R"({"sessionUpdate":"plan","entries":[{"content":"x"}]})",
                    R"({"sessionUpdate":"tool_call","toolCallId":"t","title":"Read","kind":"read"})",
                    chunk("agent_message_chunk", "Hello")});
  EXPECT_EQ(first["content"], "Hello");
}

// A thought after answer text sets par_break before any more answer arrives. An image chunk, an
// unknown kind and a non-string kind then each return false and leave the body, the mark included,
// exactly as it was.
TEST(StreamMessage, ImageChunkChangesNothingAndKeepsTheMark) {
  Json message = new_assistant_message();
  apply_all(message, {chunk("agent_message_chunk", "A"), chunk("agent_thought_chunk", "t")});
  ASSERT_EQ(message["par_break"], true);
  const std::string before = dump_json_compact(message);
  EXPECT_FALSE(apply_session_update(
      message, parse(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"AA"}})")));
  EXPECT_FALSE(apply_session_update(message, parse(R"({"sessionUpdate":"unknown_kind"})")));
  EXPECT_FALSE(apply_session_update(message, parse(R"({"sessionUpdate":5})")));
  EXPECT_EQ(dump_json_compact(message), before);
}

// Calls without toolCallId are appended with an empty id, kind other and status pending. The
// update without an id changes the first of them (a, not b), and an update naming an unknown id
// returns false.
TEST(StreamMessage, ToolCallsWithoutIdAppendAndUpdateTheFirstEmptyId) {
  Json message = new_assistant_message();
  EXPECT_EQ(apply_all(message, {R"({"sessionUpdate":"tool_call","title":"a"})",
                                R"({"sessionUpdate":"tool_call","title":"b"})",
                                R"({"sessionUpdate":"tool_call_update","status":"in_progress"})",
                                R"({"sessionUpdate":"tool_call_update","toolCallId":"nope","status":"completed"})"}),
            (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(dump_json_compact(message["acp_tools"]),
            R"([{"id":"","kind":"other","status":"in_progress","title":"a"},)"
            R"({"id":"","kind":"other","status":"pending","title":"b"}])");
}

// A body that keeps only what its record can hold drops its oldest tool calls; an update without
// `toolCallId` then changes the first call without an id that the body still holds.
TEST(StreamMessage, AnUpdateWithoutIdFindsTheFirstKeptCallWithoutOne) {
  Json message = new_assistant_message();
  ToolListState tools;
  constexpr std::size_t kRecordBudget = 4000;  // about a hundred and thirty calls kept
  // Even n gives a call without an id and odd n one with an id, so bare and identified calls
  // alternate through the list that trimming shortens.
  for (int n = 0; n < 400; ++n) {
    const Json call = n % 2 == 0 ? Json{{"sessionUpdate", "tool_call"}, {"title", "bare " + std::to_string(n)}}
                                 : Json{{"sessionUpdate", "tool_call"}, {"toolCallId", "t" + std::to_string(n)}};
    ASSERT_TRUE(apply_session_update(message, call, tools, kRecordBudget));
  }
  // A count above zero shows that the budget of 4000 was reached and the oldest calls were
  // dropped.
  ASSERT_GT(message["acp_tools_trimmed"].get<std::uint64_t>(), 0u);
  const Json& list = message["acp_tools"];
  std::size_t first_bare = 0;
  while (list[first_bare]["id"] != "") ++first_bare;
  const Json expected_title = list[first_bare]["title"];
  EXPECT_TRUE(apply_session_update(message, parse(R"({"sessionUpdate":"tool_call_update","status":"completed"})"),
                                   tools, kRecordBudget));
  EXPECT_EQ(message["acp_tools"][first_bare]["title"], expected_title);
  EXPECT_EQ(message["acp_tools"][first_bare]["status"], "completed");
  // Every later bare call is still pending, so the update reached only the first kept one.
  for (std::size_t i = first_bare + 1; i < message["acp_tools"].size(); ++i) {
    EXPECT_EQ(message["acp_tools"][i]["status"], "pending") << i;
  }
}

// A second tool_call with the same id merges into the existing entry: title and kind are replaced,
// status goes back to pending, and the command taken from the first, execute-kind title stays.
TEST(StreamMessage, ToolCallAnnouncedAgain) {
  Json message = new_assistant_message();
  apply_all(message, {R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"ls","kind":"execute","status":"in_progress"})",
                      R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Read x","kind":"read"})"});
  // Merged in place, status back to pending, the earlier command kept.
  EXPECT_EQ(dump_json_compact(message["acp_tools"]),
            R"([{"id":"t1","kind":"read","status":"pending","command":"ls","title":"Read x"}])");

  // A call that had finished keeps its status when announced again without one.
  Json done = new_assistant_message();
  // t1 is completed before its second announcement, which has no status. t2 is announced failed
  // and then in_progress, so it is still running when the turn is settled.
  apply_all(done, {R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Read","kind":"read"})",
                   R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed"})",
                   R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Read again","kind":"read"})",
                   R"({"sessionUpdate":"tool_call","toolCallId":"t2","title":"Edit","kind":"edit","status":"failed"})",
                   R"({"sessionUpdate":"tool_call","toolCallId":"t2","title":"Edit","kind":"edit","status":"in_progress"})"});
  settle_turn_message(done, "end_turn", "");
  EXPECT_EQ(done["acp_tools"][0]["status"], "completed");
  EXPECT_EQ(done["acp_tools"][0]["title"], "Read again");
  // An explicit status still replaces it (and settling fails what is still running).
  EXPECT_EQ(done["acp_tools"][1]["status"], "failed");
}

// The edit call brings 25 locations, a diff whose oldText is null and a parentToolUseId under
// _meta.claudeCode.
TEST(StreamMessage, ToolItemFields) {
  Json message = new_assistant_message();
  std::string locations = "[";
  for (int i = 0; i < 25; ++i) locations += std::string(i ? "," : "") + R"({"path":"f)" + std::to_string(i) + R"("})";
  locations += "]";
  apply_all(message,
            {R"({"sessionUpdate":"tool_call","toolCallId":"e","kind":"edit","title":"Edit a","locations":)" + locations +
                 R"(,"content":[{"type":"diff","path":"a.txt","oldText":null,"newText":"new"}],)"
                 R"("_meta":{"claudeCode":{"parentToolUseId":"p1"}}})",
             R"({"sessionUpdate":"tool_call","toolCallId":"r","kind":"read","title":"Read a","locations":[{"path":"a"}]})",
             R"({"sessionUpdate":"tool_call","toolCallId":"x","kind":"execute","title":"NODE_ENV=test ./scripts/check.sh --all",)"
                 R"("content":[{"type":"content","content":{"type":"text","text":"```sh\nrunning\n```"}}]})"});
  const Json& tools = message["acp_tools"];
  // The 25 locations are cut to 20 paths, the null old side becomes empty text, and the parent id
  // is copied out of _meta.
  EXPECT_EQ(tools[0]["paths"].size(), 20u);
  EXPECT_EQ(dump_json_compact(tools[0]["diff"]), R"({"path":"a.txt","old_text":"","new_text":"new"})");
  EXPECT_EQ(tools[0]["parent"], "p1");
  // The read call has a location, yet no paths key is written for it.
  EXPECT_EQ(tools[1].count("paths"), 0u);
  // For execute, the whole title becomes command, the title shrinks to the program word check.sh,
  // and the fenced content becomes a note with its fence taken off.
  EXPECT_EQ(dump_json_compact(tools[2]),
            R"({"id":"x","kind":"execute","status":"pending","command":"NODE_ENV=test ./scripts/check.sh --all",)"
            R"("title":"check.sh","note":"running"})");
}

TEST(StreamMessage, ToolCallUpdates) {
  Json message = new_assistant_message();
  apply_all(message,
            {R"({"sessionUpdate":"tool_call","toolCallId":"x","kind":"execute","title":"make",)"
             R"("content":[{"type":"content","content":"same"}]})",
             // Output equal to the note is not repeated.
             R"({"sessionUpdate":"tool_call_update","toolCallId":"x","content":[{"type":"content","content":"same"}]})",
             R"({"sessionUpdate":"tool_call_update","toolCallId":"x","status":"completed","title":"make all",)"
             R"("content":[{"type":"content","content":"built"}]})",
             R"({"sessionUpdate":"tool_call","toolCallId":"f","kind":"fetch","title":"Fetch"})",
             R"({"sessionUpdate":"tool_call_update","toolCallId":"f","status":"failed",)"
             R"j("content":[{"type":"content","content":"Found\nDocs (https://d.example/x)\nBlog (http://b.example)"}]})j",
             R"({"sessionUpdate":"tool_call","toolCallId":"o","kind":"other","title":"Thing"})",
             R"({"sessionUpdate":"tool_call_update","toolCallId":"o","content":[{"type":"content","content":"quiet"}]})",
             R"({"sessionUpdate":"tool_call_update","toolCallId":"o","status":"failed","kind":"edit","title":"Edit b",)"
             R"("locations":[{"path":"b"}],"content":[{"type":"content","content":"boom"}]})"});
  const Json& tools = message["acp_tools"];
  // Content sent with the tool_call is the note, update content equal to the note is skipped, and
  // the next content becomes output. A new title on an execute call replaces command while title
  // keeps the first program word.
  EXPECT_EQ(dump_json_compact(tools[0]),
            R"({"id":"x","kind":"execute","status":"completed","command":"make all","title":"make",)"
            R"("note":"same","output":"built"})");
  // For a fetch call the content is parsed into sources, so there is no output key, and the line
  // Found, which has no address, is not among them.
  EXPECT_EQ(dump_json_compact(tools[1]),
            R"j({"id":"f","kind":"fetch","status":"failed","title":"Fetch","sources":[{"title":"Docs","url":"https://d.example/x"},)j"
            R"j({"title":"Blog","url":"http://b.example"}]})j");
  // An update can change kind and title, adds paths from its locations, and its content becomes
  // the output, so boom is what remains after quiet.
  EXPECT_EQ(dump_json_compact(tools[2]),
            R"({"id":"o","kind":"edit","status":"failed","title":"Edit b","paths":["b"],"output":"boom"})");
}

// Each plan entry keeps only content and status, with the same defaults as collect_plan_entries,
// and an entries value that is not an array empties the plan rather than leaving the old one.
TEST(StreamMessage, PlanAndUsage) {
  Json message = new_assistant_message();
  EXPECT_TRUE(apply_session_update(
      message, parse(R"({"sessionUpdate":"plan","entries":[{"content":"a","priority":"high","status":"in_progress"},{}]})")));
  EXPECT_EQ(dump_json_compact(message["acp_plan"]),
            R"([{"content":"a","status":"in_progress"},{"content":"","status":"pending"}])");
  EXPECT_TRUE(apply_session_update(message, parse(R"({"sessionUpdate":"plan","entries":"x"})")));
  EXPECT_EQ(dump_json_compact(message["acp_plan"]), "[]");

  // usage_update returns false even though it stores usage. used may be a numeric string with
  // blanks and is rounded, 1234.5 giving 1235.
  EXPECT_FALSE(apply_session_update(
      message, parse(R"({"sessionUpdate":"usage_update","used":" 1234.5 ","size":200000})")));
  EXPECT_EQ(dump_json_compact(message["acp_usage"]), R"({"used":1235,"size":200000})");
  // A zero, missing or non-numeric size, a boolean used, or a used value out of range leaves the
  // stored usage as it was.
  for (const char* bad : {R"({"sessionUpdate":"usage_update","used":5,"size":0})",
                          R"({"sessionUpdate":"usage_update","used":5,"size":"big"})",
                          R"({"sessionUpdate":"usage_update","used":5})",
                          R"({"sessionUpdate":"usage_update","used":true,"size":9})",
                          R"({"sessionUpdate":"usage_update","used":"1e999","size":9})"}) {
    EXPECT_FALSE(apply_session_update(message, parse(bad)));
    EXPECT_EQ(dump_json_compact(message["acp_usage"]), R"({"used":1235,"size":200000})") << bad;
  }
  // -2.5 rounds away from zero to -3, and a size of 1e30 is clamped to the largest signed 64-bit
  // integer.
  apply_session_update(message, parse(R"({"sessionUpdate":"usage_update","used":-2.5,"size":"1e30"})"));
  EXPECT_EQ(dump_json_compact(message["acp_usage"]), R"({"used":-3,"size":9223372036854775807})");
}

// Non-array content gives empty text. The text of each content entry is joined with line feeds,
// empty ones are skipped and trailing blanks and line feeds are dropped while a leading blank
// stays. A text that is one fenced block, with or without a language and with trailing blanks, is
// unwrapped, but text after the closing fence leaves it as it is.
TEST(StreamMessage, ToolContentText) {
  const auto content = [](const std::string& text) {
    return Json::array({Json{{"type", "content"}, {"content", Json{{"type", "text"}, {"text", text}}}}});
  };
  EXPECT_EQ(tool_content_text(Json("x"), 10), "");
  EXPECT_EQ(tool_content_text(parse(R"([{"type":"content","content":"a"},{"type":"content","content":""},)"
                                     R"({"type":"content","content":{"type":"text","text":" b \n"}}])"),
                              100),
            "a\n b");
  EXPECT_EQ(tool_content_text(content("```\ninside\n\n```"), 100), "inside");
  EXPECT_EQ(tool_content_text(content("```py\nx = 1\n```  "), 100), "x = 1");
  EXPECT_EQ(tool_content_text(content("```py\nx\n``` and more"), 100), "```py\nx\n``` and more");

  // 5000 units; the kept tail starts inside a short line, which is dropped.
  std::string long_text;
  while (long_text.size() < 5000) long_text += "line of output\n";
  long_text.resize(5000);
  long_text.back() = 'x';  // nothing for the trim to take
  // With a limit of 4000, the last 4000 of 5000 units are kept. That tail begins inside a line, so
  // the partial line is dropped and an ellipsis line is put in front.
  const std::string out = tool_content_text(content(long_text), 4000);
  ASSERT_TRUE(out.starts_with("\u2026\n"));
  const std::string tail = long_text.substr(1000);
  EXPECT_EQ(out, "\u2026\n" + tail.substr(tail.find('\n') + 1));
  // A large fenced block is still unwrapped (the pattern scans it without running out of room).
  std::string big(300'000, 'b');
  for (std::size_t i = 100; i < big.size(); i += 100) big[i] = '\n';
  const std::string fenced = tool_content_text(content("```log\n" + big + "\n```"), 400'000);
  EXPECT_EQ(fenced, big);
  // A long first line stays, cut.
  const std::string wide = std::string(4500, 'w') + "\nend";
  // 4504 characters less 4000 puts the cut at 504. The partial first line is the only line before
  // end, so its last 3996 w's are kept behind the ellipsis.
  EXPECT_EQ(tool_content_text(content(wide), 4000), "\u2026\n" + wide.substr(504));
}

// Content that is not an array, or a diff entry without newText, gives no diff. A non-string side
// becomes empty text and a missing path an empty path.
TEST(StreamMessage, DiffSides) {
  EXPECT_FALSE(diff_of_content(parse(R"([{"type":"diff","path":"a","oldText":null}])")));
  EXPECT_FALSE(diff_of_content(parse(R"({"type":"diff"})")));
  EXPECT_EQ(dump_json_compact(*diff_of_content(parse(
                R"([{"type":"content","content":"x"},{"type":"diff","oldText":"o","newText":7}])"))),
            R"({"path":"","old_text":"o","new_text":""})");
  // 5999 letters plus a two-unit emoji pass the 6000-unit limit, so the cut falls before the emoji
  // and a truncation line is added, while exactly 6000 units pass untouched.
  const std::string big = std::string(5999, 'a') + "\xF0\x9F\x98\x80" + "z";
  EXPECT_EQ(clip_diff_side(Json(big)), std::string(5999, 'a') + "\n[... truncated]");
  EXPECT_EQ(clip_diff_side(Json(std::string(6000, 'b'))), std::string(6000, 'b'));
}

// Settling drops streaming, par_break, empty thinking, empty tool lists and empty or null plans. A
// cancelled turn keeps its empty content and is marked stopped, without the fallback. Otherwise
// empty content takes the fallback, an actions block is moved into actions, and pending or
// in_progress tools become failed, while a non-object entry such as 3 is left as it is.
TEST(StreamMessage, Settling) {
  struct Case {
    const char* name;
    std::string body;
    const char* status;
    const char* fallback;
    std::string settled;
  };
  for (const Case& c : {
           Case{"cancelled_empty",
                R"({"role":"assistant","streaming":true,"acp":true,"content":"","thinking":"","acp_tools":[],"acp_plan":null,"cid":"c"})",
                "cancelled", "fallback", R"({"role":"assistant","cid":"c","acp":true,"content":"","stopped":true})"},
           Case{"error_fallback",
                R"({"role":"assistant","streaming":true,"acp":true,"content":"","thinking":"t","acp_tools":[],"acp_plan":[]})",
                "error", "Something went wrong", R"({"role":"assistant","thinking":"t","acp":true,"content":"Something went wrong"})"},
           Case{"actions_only",
                R"({"role":"assistant","streaming":true,"acp":true,"content":"```actions\n[{\"kind\":\"build_automation\"}]\n```","thinking":"","acp_tools":[{"id":"a","status":"pending"},{"id":"b","status":"completed"},{"id":"c","status":"in_progress"},3],"acp_plan":[{"content":"x","status":"pending"}],"par_break":true,"acp_usage":{"used":1,"size":2}})",
                "end_turn", "fb",
                R"({"role":"assistant","acp_usage":{"used":1,"size":2},"acp":true,"content":"fb","acp_plan":[{"content":"x","status":"pending"}],"acp_tools":[{"id":"a","status":"failed"},{"id":"b","status":"completed"},{"id":"c","status":"failed"},3],"actions":[{"kind":"build_automation"}]})"},
       }) {
    Json message = parse(c.body);
    settle_turn_message(message, c.status, c.fallback);
    EXPECT_EQ(dump_json_compact(message), c.settled) << c.name;
  }
}

// Only tool_call and tool_call_update with a string status of completed or failed count as
// finished; the same status on a plan update, or a numeric status, does not.
TEST(StreamMessage, FinishedToolUpdates) {
  EXPECT_TRUE(is_finished_tool_update(parse(R"({"sessionUpdate":"tool_call","status":"completed"})")));
  EXPECT_TRUE(is_finished_tool_update(parse(R"({"sessionUpdate":"tool_call_update","status":"failed"})")));
  EXPECT_FALSE(is_finished_tool_update(parse(R"({"sessionUpdate":"tool_call_update","status":"in_progress"})")));
  EXPECT_FALSE(is_finished_tool_update(parse(R"({"sessionUpdate":"plan","status":"completed"})")));
  EXPECT_FALSE(is_finished_tool_update(parse(R"({"sessionUpdate":"tool_call","status":1})")));
}

}  // namespace
