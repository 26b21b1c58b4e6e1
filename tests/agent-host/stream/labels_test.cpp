/*
 * Table-driven checks of the helpers that turn a tool call's raw title and kind, an MCP-style tool
 * name, a shell command and a tool's raw input into display fields. Each test runs literal cases
 * through one helper and compares the result, mostly as compact JSON text, so key order and
 * missing keys are part of each expectation. The describe_tool_call cases show the same name
 * splitting and program-word picking that the later tests check one helper at a time.
 */
#include "agent-host/src/stream/labels.hpp"

#include <gtest/gtest.h>

#include <string>
#include "tests/support/json_parse.hpp"

using namespace veltrane::host;
using veltrane::base::dump_json_compact;
using veltrane::base::Json;

namespace {

using veltrane::test::parse;

// An empty title falls back to the kind (other, read), except for execute, which gives an empty
// command and title. A non-empty execute title is kept whole as command, and only the program word
// is shown, so run.sh comes out of the FOO and BAR assignments and the ./scripts path.
TEST(Labels, DescribeToolCall) {
  struct Case {
    const char* title;
    const char* kind;
    const char* fields;
  };
  for (const Case& c : {
           Case{"", "execute", R"({"command":"","title":""})"},
           Case{"", "other", R"({"title":"other"})"},
           Case{"", "read", R"({"title":"read"})"},
           Case{"Read file.txt", "read", R"({"title":"Read file.txt"})"},
           Case{"MCP__Docs__Search", "other",
                R"({"title":"Docs: Search","tool":"Search","server":"Docs"})"},
           Case{"github__list_issues", "fetch",
                R"({"title":"github: list_issues","tool":"list_issues","server":"github"})"},
           Case{"FOO=\"a b\" BAR=1 ./scripts/run.sh --fast x", "execute",
                R"({"command":"FOO=\"a b\" BAR=1 ./scripts/run.sh --fast x","title":"run.sh"})"},
           // An MCP-shaped title of an execute call is still a command.
           Case{"mcp__a__b", "execute", R"({"command":"mcp__a__b","title":"mcp__a__b"})"},
       }) {
    // Compact dumps make the expected text also fix which keys exist: a read call has only a
    // title, while a split MCP name adds tool and server.
    EXPECT_EQ(dump_json_compact(describe_tool_call(c.title, c.kind)), c.fields) << c.title;
  }
}

// The text before the first double underscore is the server and everything after it is the tool,
// so search__v2 stays whole. A leading mcp of any case is dropped only when two parts follow it,
// which is why mcp__x gives server mcp. A hyphen passes in the server but not in the tool, and a
// dot, a blank or no separator gives no split.
TEST(Labels, SplitMcpToolName) {
  struct Case {
    const char* name;
    const char* server;  // nullptr: no MCP tool name
    const char* tool;
  };
  for (const Case& c : {
           Case{"mcp__git_hub__create_issue", "git_hub", "create_issue"},
           Case{"mcp__docs__search__v2", "docs", "search__v2"},
           Case{"a__b__c", "a", "b__c"},
           Case{"mcp__x", "mcp", "x"},
           Case{"MCP__Docs__Search", "Docs", "Search"},
           Case{"github__list_issues", "github", "list_issues"},
           Case{"mcp__veltrane-dev__notes_get", "veltrane-dev", "notes_get"},
           Case{"mcp__srv__tool-name", nullptr, nullptr},
           Case{"read file", nullptr, nullptr},
           Case{"a.b__c", nullptr, nullptr},
           Case{"nounderscores", nullptr, nullptr},
           Case{"", nullptr, nullptr},
       }) {
    const auto split = split_mcp_tool_name(c.name);
    // A null expected server marks a case that must give no split, so the tool is not compared.
    if (!c.server) {
      EXPECT_FALSE(split) << c.name;
      continue;
    }
    // ASSERT stops the case here, because dereferencing an empty result below would be undefined.
    ASSERT_TRUE(split) << c.name;
    EXPECT_EQ(split->server, c.server) << c.name;
    EXPECT_EQ(split->tool, c.tool) << c.name;
  }
}

// Leading blanks, assignments (even with quoted blanks or an empty value) and an opening quote,
// parenthesis or backtick are skipped. Then the last path part of the first word is kept, ending
// at a blank or an operator such as ; or |. Windows-style paths, a word of 33 characters and a
// command that starts with an operator give an empty word, and 32 characters still pass.
TEST(Labels, ShellProgramWord) {
  struct Case {
    const char* command;
    const char* word;
  };
  for (const Case& c : {
           Case{"git status", "git"},
           Case{"  ls -la", "ls"},
           Case{"/usr/bin/python3 -m x", "python3"},
           Case{"\"/opt/my tools/run\" a", "my"},  // a quoted path with a blank ends at the blank
           Case{"\"/opt/tools/run.sh\" a", "run.sh"},
           Case{"'./build.sh'", "build.sh"},
           Case{"(cd x && make)", "cd"},
           Case{"`which node` x", "which"},
           Case{"C:\\tools\\run.exe x", ""},
           Case{"c:run", ""},
           Case{"abcdefghijklmnopqrstuvwxyzabcdefg x", ""},  // 33 characters
           Case{"abcdefghijklmnopqrstuvwxyzabcdef x", "abcdefghijklmnopqrstuvwxyzabcdef"},
           Case{"NAME=\"with blanks inside\" npm test", "npm"},
           Case{"A='x y' B= C=1 cargo build", "cargo"},
           Case{"ls;rm -rf x", "ls"},
           Case{"cat a|grep b", "cat"},
           Case{";ls", ""},
           Case{"", ""},
           Case{"g++ -O2 a.cpp", "g++"},
       }) {
    EXPECT_EQ(shell_program_word(c.command), c.word) << c.command;
  }
}

// The wrapper is replaced by its tool_input only when tool_name is a string (an empty one counts)
// and tool_input is an object or a string holding a JSON object. A number as tool_name, an array
// input, text that does not parse, a plain object or null all come back unchanged.
TEST(Labels, UnwrapToolInput) {
  struct Case {
    const char* raw;
    const char* result;
  };
  for (const Case& c : {
           Case{R"({"tool_name":"x","tool_input":"{\"name\":\"notes_get\"}"})",
                R"({"name":"notes_get"})"},
           Case{R"({"tool_name":"x","tool_input":"not json"})",
                R"({"tool_name":"x","tool_input":"not json"})"},
           Case{R"({"tool_name":"","tool_input":{"a":1}})", R"({"a":1})"},
           Case{R"({"tool_name":"x","tool_input":[1]})", R"({"tool_name":"x","tool_input":[1]})"},
           Case{R"({"tool_name":1,"tool_input":{"a":1}})", R"({"tool_name":1,"tool_input":{"a":1}})"},
           Case{R"({"command":"ls"})", R"({"command":"ls"})"},
           Case{"null", "null"},
       }) {
    EXPECT_EQ(dump_json_compact(unwrap_tool_input(parse(c.raw))), c.result) << c.raw;
  }
}

// Pairs follow the input's key order. Empty strings, nulls and empty arrays are dropped, arrays of
// scalars are joined with a comma and blank (null printed as null), arrays holding an object and
// objects are written as compact JSON, and 2.0 prints as 2.
TEST(Labels, ToolArgsList) {
  EXPECT_EQ(dump_json_compact(tool_args_list(parse(
                R"({"path":"a.txt","empty":"","none":null,"nums":[1,2,3],"mixed":[1,{"a":2}],)"
                R"("obj":{"k":[true]},"flag":false,"n":2.0,"list":[],"strs":["x",null]})"))),
            R"([["path","a.txt"],["nums","1, 2, 3"],["mixed","[1,{\"a\":2}]"],)"
            R"(["obj","{\"k\":[true]}"],["flag","false"],["n","2"],["strs","x, null"]])");
  // An argument that is not an object gives an empty list.
  EXPECT_EQ(dump_json_compact(tool_args_list(parse("[1]"))), "[]");

  // Sorted keys would make k5 the sixteenth, so k15 being last shows that the first sixteen in
  // insertion order are kept.
  Json many = Json::object();
  for (int i = 0; i < 20; ++i) many["k" + std::to_string(i)] = "v";
  const Json args = tool_args_list(many);
  ASSERT_EQ(args.size(), 16u);
  EXPECT_EQ(args.back()[0], "k15");

  // 299 letters then an emoji (two units): the cut falls before the emoji.
  const std::string long_text = std::string(299, 'a') + "\xF0\x9F\x98\x80" + "tail";
  // The limit is 300 UTF-16 units. An emoji that would fill units 300 and 301 is dropped whole and
  // replaced by an ellipsis, while exactly 300 letters pass untouched.
  const Json clipped = tool_args_list(Json{{"t", long_text}, {"ok", std::string(300, 'b')}});
  EXPECT_EQ(clipped[0][1], std::string(299, 'a') + "\u2026");
  EXPECT_EQ(clipped[1][1], std::string(300, 'b'));
}

}  // namespace
