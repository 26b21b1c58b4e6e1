/*
 * Tests the status file format and the folder-level helpers built on it. It checks the exact JSON
 * text status_record_to_text produces and the reading rules of status_record_from_text. It also
 * checks the round trip through write_status_file and read_status_file, including planted links.
 * Finally it covers the age rule of is_helper_running, and how mark_all_stopped and
 * is_held_by_other_helper treat this process's file compared with another process's.
 */
#include "src/home/status.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

using test::TempFolder;

// A record with every list filled: one app with an icon and one without, and a job error holding
// an escaped quote and a non-ASCII character.
StatusRecord sample() {
  StatusRecord r;
  r.state = "online";
  r.name = "Desk";
  r.mode = "personal";
  r.workspace = "https://team.example";
  r.version = "0.2.27";
  r.apps = {"Blender"};
  r.app_list = {{"blender", "Blender", "/usr/bin/blender", "found", ""}, {"my-x", "X", "/x", "added", "abc"}};
  r.actions = {"Render"};
  r.roots = {};
  r.jobs = {{"j2", "Open \"a\"", "failed", "Ada", 20, "no \u00e9"}, {"j1", "Run", "done", "Ada", 10, ""}};
  r.message = "";
  r.pid = 4242;
  r.updated = 1700000000;
  return r;
}

TEST(StatusFile, WritesTheFixedLayout) {
  StatusRecord r = sample();
  // Keeping only the first app and the first job drops the entry with an icon, so the layout shows
  // that an empty icon key is left out.
  r.app_list.resize(1);
  r.jobs.resize(1);
  // Two-space indentation and a fixed key order. An empty list is written as [] on one line, and
  // non-ASCII text is written as UTF-8 rather than escaped.
  EXPECT_EQ(status_record_to_text(r), R"({
  "state": "online",
  "name": "Desk",
  "mode": "personal",
  "workspace": "https://team.example",
  "version": "0.2.27",
  "apps": [
    "Blender"
  ],
  "app_list": [
    {
      "id": "blender",
      "name": "Blender",
      "path": "/usr/bin/blender",
      "source": "found"
    }
  ],
  "actions": [
    "Render"
  ],
  "roots": [],
  "jobs": [
    {
      "id": "j2",
      "title": "Open \"a\"",
      "status": "failed",
      "asked_by": "Ada",
      "at": 20,
      "error": "no é"
    }
  ],
  "message": "",
  "pid": 4242,
  "updated": 1700000000
})");
  // With agents set, its block goes between message and pid, nested one level deeper.
  r.agents = AgentsStatus{"waiting", "held", "Another Veltrane Helper runs your agents on this computer.", 0, "dev1"};
  auto text = status_record_to_text(r);
  EXPECT_NE(text.find("\"message\": \"\",\n  \"agents\": {\n    \"state\": \"waiting\""), std::string::npos);
  EXPECT_NE(text.find("\"tasks\": 0,\n    \"device\": \"dev1\"\n  },\n  \"pid\""), std::string::npos);
}

TEST(StatusFile, RoundTripsThroughTheFolder) {
  TempFolder temp;
  WorkspaceFolder folder{temp.path(), temp / "workspaces" / "deep" / "team.example"};
  // A file that does not exist reads as nullopt.
  EXPECT_FALSE(read_status_file(folder));
  StatusRecord r = sample();
  r.agents = AgentsStatus{"running", "", "", 2, "dev"};
  // The folder sits two levels below workspaces and does not exist yet.
  ASSERT_TRUE(write_status_file(folder, r));  // creates the missing folders
  EXPECT_EQ(read_status_file(folder), r);
  // The temporary name used for the write is gone once the write finishes.
  EXPECT_FALSE(std::filesystem::exists(folder.dir / ".status.json.tmp"));
}

TEST(StatusFile, APlantedLinkNeverRedirectsTheWriteNorTheRead) {
  TempFolder temp;
  TempFolder outside;
  WorkspaceFolder folder{temp.path(), temp / "workspaces" / "team.example"};
  std::filesystem::create_directories(folder.dir);
  test::write_text(outside / "victim", "precious");
  // The name the writer used to write through, and a link in place of the file itself.
  std::filesystem::create_symlink(outside / "victim", folder.dir / ".status.json.tmp");
  // The write succeeds without following the link at the temporary name, so the victim keeps its
  // text.
  ASSERT_TRUE(write_status_file(folder, sample()));
  EXPECT_EQ(test::read_text(outside / "victim"), "precious");
  EXPECT_EQ(read_status_file(folder), sample());

  test::write_text(outside / "record.json", test::read_text(folder.dir / "status.json"));
  std::filesystem::remove(folder.dir / "status.json");
  // Valid content behind a link is still refused: only a regular file at the name is read.
  std::filesystem::create_symlink(outside / "record.json", folder.dir / "status.json");
  EXPECT_EQ(read_status_file(folder), std::nullopt) << "a link is not the helper's status file";
}

TEST(StatusFile, ReadingRules) {
  // Holds every key except pid, updated, app_list and agents. The minimal case below shows that
  // app_list and agents may be absent.
  const std::string base = R"("state":"online","name":"n","mode":"personal","workspace":"w","version":"v",)"
                           R"("apps":[],"actions":[],"roots":[],"jobs":[],"message":"")";
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  };
  // pid must fit in 32 bits: 4294967296 is one past the largest unsigned 32-bit value. Duplicate
  // keys, text after the object, wrong types, missing fields inside a job or agents block, and a
  // non-object top level are rejected. Unknown keys and trailing whitespace are accepted.
  const Case cases[] = {
      {"minimal", "{" + base + R"(,"pid":1,"updated":2})", true},
      {"unknown key and trailing white space", "{" + base + R"(,"pid":1,"updated":2,"extra":[1]})" + " \r\n\t", true},
      {"agents null", "{" + base + R"(,"agents":null,"pid":1,"updated":2})", true},
      {"no pid", "{" + base + R"(,"updated":2})", false},
      {"pid too large", "{" + base + R"(,"pid":4294967296,"updated":2})", false},
      {"negative time", "{" + base + R"(,"pid":1,"updated":-2})", false},
      {"fraction", "{" + base + R"(,"pid":1.5,"updated":2})", false},
      {"text after the object", "{" + base + R"(,"pid":1,"updated":2} x)", false},
      {"key twice", "{" + base + R"(,"pid":1,"pid":1,"updated":2})", false},
      {"name not text", R"({"state":"online","name":5)" + base.substr(base.find(",\"mode\"")) + R"(,"pid":1,"updated":2})", false},
      {"job without title", "{" + base.substr(0, base.find("\"jobs\"")) +
                                R"("jobs":[{"id":"j","status":"done","asked_by":"a","at":1}],"message":"","pid":1,"updated":2})",
       false},
      {"agents without state", "{" + base + R"(,"agents":{"tasks":1},"pid":1,"updated":2})", false},
      {"not UTF-8", "{" + base.substr(0, base.size() - 3) + "\"\xff\"" + R"(,"pid":1,"updated":2})", false},
      {"a list", "[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_record_from_text(c.text).has_value(), c.readable) << c.text;
  }
  auto minimal = status_record_from_text("{" + base + R"(,"pid":1,"updated":2})");
  ASSERT_TRUE(minimal);
  EXPECT_TRUE(minimal->app_list.empty());
  EXPECT_FALSE(minimal->agents);
}

TEST(StatusFile, RunningCheck) {
  struct Case {
    const char* state;
    std::uint64_t updated;
    bool running;
  };
  // The cases straddle a 45-second age limit: 45 s old counts as running and 46 s does not.
  const std::uint64_t now = 1'000'000;
  const Case cases[] = {
      {"offline", now - 45, true}, {"offline", now - 46, false}, {"online", now, true},
      {"starting", now + 100, true}, {"stopped", now, false},    {"removed", now, false},
  };
  // A time ahead of now still counts as running, while stopped and removed never do, whatever the
  // time.
  for (const auto& c : cases) {
    StatusRecord r;
    r.state = c.state;
    r.updated = c.updated;
    EXPECT_EQ(is_helper_running(r, now), c.running) << c.state << " " << c.updated;
  }
}

TEST(StatusFile, MarkingStopped) {
  TempFolder temp;
  WorkspaceFolder mine{temp.path(), temp / "workspaces" / "a"};
  WorkspaceFolder theirs{temp.path(), temp / "workspaces" / "b"};
  WorkspaceFolder empty{temp.path(), temp / "workspaces" / "c"};
  // This folder has a config but no status file, and must not gain one.
  test::write_text(empty.dir / "config.json", "{}");
  for (auto* folder : {&mine, &theirs}) test::write_text(folder->dir / "config.json", "{}");

  StatusRecord own = sample();
  // Written with this process's pid and an old time, so mark_all_stopped treats it as this
  // process's own.
  own.pid = static_cast<std::uint32_t>(::getpid());
  own.message = "kept";
  own.updated = 5;
  ASSERT_TRUE(write_status_file(mine, own));
  StatusRecord other = sample();
  other.pid = static_cast<std::uint32_t>(::getpid()) + 1;
  // A different pid with a fresh time makes this file another live helper's.
  other.updated = status_clock_now();
  ASSERT_TRUE(write_status_file(theirs, other));
  EXPECT_TRUE(is_held_by_other_helper(theirs));
  EXPECT_FALSE(is_held_by_other_helper(mine));

  // Only this process's file changes: the state becomes stopped, the message stays and the time is
  // refreshed.
  mark_all_stopped(temp.path());
  auto after = read_status_file(mine);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state, "stopped");
  EXPECT_EQ(after->message, "kept");
  EXPECT_GT(after->updated, 5u);
  EXPECT_EQ(read_status_file(theirs), other);
  EXPECT_FALSE(std::filesystem::exists(empty.dir / "status.json"));
}

}  // namespace
}  // namespace veltrane::helper
