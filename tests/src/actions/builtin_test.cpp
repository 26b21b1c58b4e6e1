/*
 * Checks list_offered_actions, which returns built-in entries followed by the given Python
 * entries. In personal mode these are code.open, open, launch (only with at least one app),
 * folders.list and relay.fetch, then every Python entry. In shared mode they are only folders.list
 * and relay.fetch, then the Python entries whose interactive is not the boolean true.
 */
#include "src/actions/builtin.hpp"

#include <gtest/gtest.h>

namespace veltrane::helper {
namespace {

using json = nlohmann::ordered_json;

// Reduces entries to their ids for comparison, with ? for an entry that has none.
std::vector<std::string> ids(const std::vector<json>& entries) {
  std::vector<std::string> out;
  for (const json& entry : entries) out.push_back(entry.value("id", "?"));
  return out;
}

TEST(ListOfferedActions, DependsOnModeAndApps) {
  // The interactive flags here are a boolean false, a boolean true, an absent one and a string. In
  // shared mode only review, the boolean true, is dropped, so texty's string is not taken as true.
  const std::vector<json> python = {
      json{{"id", "publish"}, {"interactive", false}, {"file", "a.py"}, {"applies_to", "task"},
           {"outputs", json::array({{{"key", "url"}, {"label", "Url"}}})}},
      json{{"id", "review"}, {"interactive", true}, {"file", "b.py"}},
      json{{"id", "plain"}, {"file", "c.py"}},
      json{{"id", "texty"}, {"interactive", "true"}, {"file", "d.py"}},
  };
  struct Case {
    const char* name;
    std::size_t apps;
    bool shared;
    std::vector<json> python;
    std::vector<std::string> ids;
  };
  // With 0 apps launch is absent, and with 1 it is third. In shared mode even 5 apps give no
  // launch, code.open or open.
  const Case cases[] = {
      {"personal, no apps, no Python", 0, false, {},
       {"code.open", "open", "folders.list", "relay.fetch"}},
      {"personal with an app", 1, false, {},
       {"code.open", "open", "launch", "folders.list", "relay.fetch"}},
      {"personal keeps every Python entry", 3, false, python,
       {"code.open", "open", "launch", "folders.list", "relay.fetch", "publish", "review", "plain",
        "texty"}},
      {"shared, whatever the apps", 5, true, python,
       {"folders.list", "relay.fetch", "publish", "plain", "texty"}},
  };
  for (const Case& c : cases) {
    const auto offered = list_offered_actions(c.apps, c.shared, c.python);
    EXPECT_EQ(ids(offered), c.ids) << c.name;
  }
  // With one app in personal mode the five built-ins fill indices 0 to 4. Index 5 is therefore the
  // first Python entry, compared with all its fields including outputs.
  const auto offered = list_offered_actions(1, false, python);
  EXPECT_EQ(offered[5], python[0]);  // copied whole
}

TEST(ListOfferedActions, EntriesInFull) {
  const auto offered = list_offered_actions(1, false, {});
  // Compared as dumped text, which also fixes the key order that ordered_json keeps. open and
  // launch carry no hidden key.
  EXPECT_EQ(offered[0].dump(),
            R"({"id":"code.open","name":"Open in a coding tool","description":"Opens a task's repository in a coding tool on this computer, with its prompt.","builtin":true,"hidden":true,"interactive":true,"inputs":[{"key":"url","label":"Link","type":"text","required":true}]})");
  EXPECT_EQ(offered[1].dump(),
            R"({"id":"open","name":"Open a file or folder","description":"Opens a file or folder on this computer in its default app.","builtin":true,"interactive":true,"inputs":[{"key":"path","label":"Path","type":"path","required":true}]})");
  EXPECT_EQ(offered[2].dump(),
            R"({"id":"launch","name":"Launch an app","description":"Starts an app on this computer with the task's context.","builtin":true,"interactive":true,"inputs":[{"key":"app","label":"App","type":"app","required":true},{"key":"path","label":"File","type":"path","required":false}]})");
  EXPECT_EQ(offered[3].dump(),
            R"({"id":"folders.list","name":"List folders","description":"Answers the subfolders of a folder on this computer, names only.","builtin":true,"hidden":true,"interactive":false,"inputs":[{"key":"path","label":"Folder","type":"path","required":false}]})");
  EXPECT_EQ(offered[4].dump(),
            R"({"id":"relay.fetch","name":"Relay a call","description":"Makes one HTTP call from this computer and answers what came back.","builtin":true,"hidden":true,"interactive":false,"inputs":[{"key":"url","label":"Address","type":"text","required":true}]})");
}

}  // namespace
}  // namespace veltrane::helper
