/*
 * Tests build_job_environment, which layers the base environment, the computer's configured env,
 * an extra map, the JobContext values and finally the job's own fields into one map. It also tests
 * expand_home, which replaces a leading tilde with the profile folder from the known folders. The
 * fixture fixes the profile, workspace URL and helper id, so each case changes only the job or the
 * layers.
 */
#include "src/actions/job_environment.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/fake_known_folders.hpp"

namespace veltrane::helper {
namespace {

using json = nlohmann::ordered_json;

class JobEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    folders_.profile = "/home/ana";
    context_.workspace_url = "https://studio.example";
    context_.helper_id = "h1";
  }

  EnvironmentMap build(const json& job, const EnvironmentMap& extra = {}) {
    return build_job_environment(job, context_, extra, folders_);
  }

  // Returns nullopt for a missing name, so an unset variable can be told apart from an empty one.
  static std::optional<std::string> value(const EnvironmentMap& map, const std::string& name) {
    auto found = map.find(name);
    if (found == map.end()) return std::nullopt;
    return found->second;
  }

  test::FakeKnownFolders folders_;
  JobContext context_;
};

TEST_F(JobEnvironment, LayersBaseConfigurationExtraAndJob) {
  ::setenv("VELTRANE_NOT_FOR_CHILDREN", "1", 1);
  const EnvironmentMap base = build_base_environment();
  EnvironmentMap map = build(json::object());
  EXPECT_EQ(value(map, "PATH"), value(base, "PATH"));
  EXPECT_EQ(value(map, "VELTRANE_NOT_FOR_CHILDREN"), std::nullopt);
  EXPECT_EQ(value(map, "VELTRANE_URL"), "https://studio.example");
  EXPECT_EQ(value(map, "VELTRANE_HELPER_ID"), "h1");
  EXPECT_EQ(value(map, "VELTRANE_JOB_ID"), std::nullopt);
  ::unsetenv("VELTRANE_NOT_FOR_CHILDREN");

  // Each later layer wins. The configured PATH replaces the base one, the extra map replaces the
  // configured one, and a job's task id replaces a configured VELTRANE_TASK_ID.
  context_.env = {{"PATH", "/opt/studio/bin"}, {"VELTRANE_TASK_ID", "configured"}};
  map = build(json::object());
  EXPECT_EQ(value(map, "PATH"), "/opt/studio/bin");
  EXPECT_EQ(value(map, "VELTRANE_TASK_ID"), "configured");
  map = build(json::object(), {{"PATH", "/opt/app/bin"}});
  EXPECT_EQ(value(map, "PATH"), "/opt/app/bin");
  map = build(json{{"context", {{"task", {{"id", "t9"}}}}}});
  EXPECT_EQ(value(map, "VELTRANE_TASK_ID"), "t9");
}

TEST_F(JobEnvironment, JobVariables) {
  struct Case {
    const char* name;
    json job;
    std::vector<std::pair<std::string, std::optional<std::string>>> expected;
  };
  // The title holds five bytes: C, o, NUL, m, p. The expected VELTRANE_TASK_TITLE is Comp, so the
  // NUL is dropped.
  const json task = {{"id", "t1"}, {"key", "SH-10"}, {"title", std::string("Co\0mp", 5)},
                     {"board_id", "b1"}, {"board_name", "Shots"}};
  // A board object's non-empty id and name override the task's. Non-string values and a context
  // that is not an object set nothing. folder is trimmed, and then a leading ~ or ~/ becomes the
  // profile while ~bob is left as given.
  const Case cases[] = {
      {"task and requester",
       json{{"id", "j1"},
            {"context", {{"task", task}, {"requested_by", {{"id", "u1"}, {"name", "Ana"}}}}}},
       {{"VELTRANE_JOB_ID", "j1"},
        {"VELTRANE_REQUESTED_BY", "Ana"},
        {"VELTRANE_TASK_ID", "t1"},
        {"VELTRANE_TASK_KEY", "SH-10"},
        {"VELTRANE_TASK_TITLE", "Comp"},
        {"VELTRANE_BOARD_ID", "b1"},
        {"VELTRANE_BOARD_NAME", "Shots"}}},
      {"the board's own id and name win",
       json{{"context", {{"task", task}, {"board", {{"id", "b2"}, {"name", "Assets"}}}}}},
       {{"VELTRANE_BOARD_ID", "b2"}, {"VELTRANE_BOARD_NAME", "Assets"}}},
      {"an empty board id leaves the task's",
       json{{"context", {{"task", task}, {"board", {{"id", ""}}}}}},
       {{"VELTRANE_BOARD_ID", "b1"}, {"VELTRANE_BOARD_NAME", "Shots"}}},
      {"numbers and objects are not set",
       json{{"id", 7}, {"context", {{"task", {{"id", 12}, {"title", {{"x", 1}}}}}}}},
       {{"VELTRANE_JOB_ID", std::nullopt},
        {"VELTRANE_TASK_ID", std::nullopt},
        {"VELTRANE_TASK_TITLE", std::nullopt}}},
      {"a context that is no object", json{{"context", "task"}}, {{"VELTRANE_TASK_ID", std::nullopt}}},
      {"a home folder", json{{"folder", " ~/shots "}}, {{"VELTRANE_FOLDER", "/home/ana/shots"}}},
      {"the home folder itself", json{{"folder", "~"}}, {{"VELTRANE_FOLDER", "/home/ana"}}},
      {"another user's home is no home", json{{"folder", "~bob/x"}},
       {{"VELTRANE_FOLDER", "~bob/x"}}},
      {"a full path", json{{"folder", "/mnt/p"}}, {{"VELTRANE_FOLDER", "/mnt/p"}}},
      {"a blank folder", json{{"folder", "   "}}, {{"VELTRANE_FOLDER", std::nullopt}}},
  };
  for (const Case& c : cases) {
    const EnvironmentMap map = build(c.job);
    for (const auto& [name, expected] : c.expected) {
      EXPECT_EQ(value(map, name), expected) << c.name << ": " << name;
    }
  }
}

// Only a lone ~, or ~ followed by a slash, expands, with extra slashes collapsed, so ~//a/b gives
// /home/ana/a/b. A backslash, a tilde further in, or a missing profile leaves the text unchanged.
TEST(ExpandHome, OnlyATildeAndSlash) {
  test::FakeKnownFolders folders;
  folders.profile = "/home/ana";
  EXPECT_EQ(expand_home("~", folders), "/home/ana");
  EXPECT_EQ(expand_home("~//a/b", folders), "/home/ana/a/b");
  EXPECT_EQ(expand_home("~\\a", folders), "~\\a");
  EXPECT_EQ(expand_home("/x/~", folders), "/x/~");
  folders.profile.reset();
  EXPECT_EQ(expand_home("~/a", folders), "~/a");
}

}  // namespace
}  // namespace veltrane::helper
