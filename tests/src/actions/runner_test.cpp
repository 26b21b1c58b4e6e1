/*
 * Tests run_action, which takes a job as JSON with a JobContext and ActionServices and returns a
 * JobOutcome of failed, error and outputs. The RunAction fixture builds a temporary tree with one
 * storage root named proj, a home folder and a folder outside any root. It points the fake known
 * folders' profile at that home and wires a fake file opener into the services, so each job runs
 * through run_action against fakes. The tests are tables of cases, each run as one job with its
 * name streamed into failure messages. They cover settling the job's folder before dispatch,
 * dispatch on the exact action name with a shared helper's refusal of windows, and the inputs and
 * environment prepared for a Python action.
 */
#include "src/actions/actions.hpp"

#include <gtest/gtest.h>

#include "src/home/log.hpp"
#include "tests/support/action_jobs.hpp"
#include "tests/support/fake_file_opener.hpp"
#include "tests/support/fake_known_folders.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

class RunAction : public ::testing::Test {
 protected:
  // Creates the folders the cases rely on: proj/shots/sh010 so the reference resolves, home/work
  // so "~/work" expands under the temp folder through the profile set below, and outside as a full
  // path that no root covers.
  void SetUp() override {
    test::helper_log_text();
    fs::create_directories(temp_ / "proj" / "shots" / "sh010");
    fs::create_directories(temp_ / "home" / "work");
    fs::create_directories(temp_ / "outside");
    folders_.profile = temp_ / "home";
    // The services hold pointers to fixture members, so they stay valid only for the life of one
    // test.
    services_.opener = &opener_;
    services_.known_folders = &folders_;
  }

  // Maps the single root proj to its temp path; with shared set, the helper refuses windows and
  // any full path off the roots, as the cases below show.
  JobContext context(bool shared = false) {
    return test::fixture_job_context({{"proj", (temp_ / "proj").string()}}, shared);
  }

  JobOutcome run(const json& job, bool shared = false) {
    return run_action(job, context(shared), services_);
  }

  test::TempFolder temp_;
  test::FakeKnownFolders folders_;
  test::FakeFileOpener opener_;
  ActionServices services_;
};

TEST_F(RunAction, SettlesTheJobsFolderFirst) {
  // References and shared full paths come back resolved, so they are compared against the
  // canonical proj, while personal full and home paths come back as given under temp_.
  const std::string proj = fs::canonical(temp_ / "proj").string();
  struct Case {
    const char* name;
    std::string action;
    std::string folder;
    bool shared;
    std::string reached;  // the folder the action got; empty: failed with `error`
    std::string error;
  };
  // The first case's spaces around the reference are trimmed before it is resolved. Every failure
  // wraps its reason as "The folder X does not open on this computer: reason", and relay.fetch and
  // folders.list have their folder settled just as echo does.
  const Case cases[] = {
      {"a reference", "echo", " proj:shots/sh010 ", false, proj + "/shots/sh010", ""},
      {"a reference, shared", "echo", "proj:shots/sh010", true, proj + "/shots/sh010", ""},
      {"an unknown root", "echo", "work:shots/sh010", false, "",
       "The folder work:shots/sh010 does not open on this computer: This computer does not see "
       "the storage root work"},
      {"checked for relay.fetch too", "relay.fetch", "work:x", false, "",
       "The folder work:x does not open on this computer: This computer does not see the "
       "storage root work"},
      {"checked for folders.list too", "folders.list", "proj:nope", false, "",
       "The folder proj:nope does not open on this computer: proj:nope does not exist on this "
       "computer"},
      {"a full path, personal", "echo", (temp_ / "outside").string(), false,
       (temp_ / "outside").string(), ""},
      {"a home path, personal", "echo", "~/work", false, (temp_ / "home" / "work").string(), ""},
      {"a full path outside the roots, shared", "echo", (temp_ / "outside").string(), true, "",
       "The folder " + (temp_ / "outside").string() +
           " does not open on this computer: " + (temp_ / "outside").string() +
           " is not on a storage root this computer sees, and a shared helper reaches nothing "
           "else"},
      {"a home path, shared", "echo", "~/work", true, "",
       "The folder ~/work does not open on this computer: ~/work is not a full path"},
      {"a full path on a root, shared", "echo", (temp_ / "proj" / "shots").string(), true,
       proj + "/shots", ""},
  };
  for (const Case& c : cases) {
    const JobOutcome outcome =
        run(json{{"id", "j1"}, {"action", c.action}, {"folder", c.folder}}, c.shared);
    // A failing case checks only the flag and the exact text, since it has no outputs to compare.
    if (c.reached.empty()) {
      EXPECT_TRUE(outcome.failed) << c.name;
      EXPECT_EQ(outcome.error, c.error) << c.name;
      continue;
    }
    ASSERT_FALSE(outcome.failed) << c.name << ": " << outcome.error;
    // The echo action reports the settled folder twice, as its folder output and as
    // VELTRANE_FOLDER in the environment it was given, and both must match.
    EXPECT_EQ(outcome.outputs["folder"], c.reached) << c.name;
    EXPECT_EQ(outcome.outputs["env"]["VELTRANE_FOLDER"], c.reached) << c.name;
  }
}

TEST_F(RunAction, DispatchesOnTheExactName) {
  struct Case {
    const char* name;
    json job;
    bool shared;
    std::string error;  // empty: succeeds
  };
  // A missing or non-string action is reported as the empty name, and names are matched case by
  // case, so "Open" is unknown. code.open and agents.status are refused here too. In shared mode
  // the window refusal comes before any input is looked at, as folders.pick with no inputs shows,
  // and relay.fetch rejects a url that is not http or https.
  const Case cases[] = {
      {"no action", json{{"id", "j"}}, false, "This helper does not know the action \"\""},
      {"a number", json{{"action", 5}}, false, "This helper does not know the action \"\""},
      {"Open is no built-in action", json{{"action", "Open"}}, false,
       "This helper does not know the action \"Open\""},
      {"relay.fetch reaches the relay", json{{"action", "relay.fetch"}, {"inputs", {{"url", "ftp://x.example"}}}},
       false, "ftp://x.example is not an http or https address."},
      {"code.open is the agents side's", json{{"action", "code.open"}}, false,
       "This helper does not know the action \"code.open\""},
      {"agents.status is the agents side's", json{{"action", "agents.status"}}, false,
       "This helper does not know the action \"agents.status\""},
      {"open, shared", json{{"action", "open"}, {"inputs", {{"path", "proj:shots"}}}}, true,
       "A shared helper never opens windows"},
      {"launch, shared", json{{"action", "launch"}, {"inputs", {{"app", "maya"}}}}, true,
       "A shared helper never opens windows"},
      {"folders.pick, shared, no inputs", json{{"action", "folders.pick"}}, true,
       "A shared helper never opens windows"},
      {"an interactive Python action, shared", json{{"action", "asks_the_user"}}, true,
       "A shared helper never opens windows"},
      {"an interactive Python action, personal", json{{"action", "asks_the_user"}}, false, ""},
      {"folders.pick without a window", json{{"action", "folders.pick"}}, false,
       "This computer runs no window, so it cannot open a folder dialog"},
      {"folders.list, shared", json{{"action", "folders.list"}}, true, ""},
      {"open, personal", json{{"action", "open"}, {"inputs", {{"path", "proj:shots"}}}}, false, ""},
  };
  for (const Case& c : cases) {
    const JobOutcome outcome = run(c.job, c.shared);
    EXPECT_EQ(outcome.failed, !c.error.empty()) << c.name << ": " << outcome.error;
    EXPECT_EQ(outcome.error, c.error) << c.name;
  }
  // Only the personal open case reaches the opener, so exactly one call is recorded, with the
  // reference proj:shots resolved to its canonical path; the shared open case must not get this
  // far.
  ASSERT_EQ(opener_.calls().size(), 1u);
  EXPECT_EQ(opener_.calls()[0].path, fs::canonical(temp_ / "proj" / "shots"));
}

TEST_F(RunAction, PreparesAPythonAction) {
  const std::string proj = fs::canonical(temp_ / "proj").string();
  json job = {{"id", "j1"},
              {"action", "echo"},
              {"run_token", "tok-1"},
              {"inputs",
               {{"output", " proj:renders/new.mov"}, {"scene", "  "}, {"note", "proj:not/a/path"}}},
              {"context",
               {{"task", {{"id", "t1"}, {"key", "SH-10"}, {"title", "Comp"}}},
                {"requested_by", {{"id", "u1"}, {"name", "Ana"}}}}}};
  // Only some inputs are treated as paths. output has its space trimmed and is resolved under proj
  // even though renders does not exist, while the blank scene and note, which looks like a
  // reference, come back unchanged.
  JobOutcome outcome = run(job);
  ASSERT_FALSE(outcome.failed) << outcome.error;
  EXPECT_EQ(outcome.outputs["inputs"],
            (json{{"output", proj + "/renders/new.mov"}, {"scene", "  "}, {"note", "proj:not/a/path"}}));
  // roots echoes the context's mapping as given, not canonicalised.
  EXPECT_EQ(outcome.outputs["roots"], (json{{"proj", (temp_ / "proj").string()}}));
  // The job supplies the token, the job id, the requester's name and the task key. The URL, the
  // helper id and PYTHONPATH, which is the installed package folder, come from the fixture's
  // context.
  const json& env = outcome.outputs["env"];
  EXPECT_EQ(env["VELTRANE_API_TOKEN"], "tok-1");
  EXPECT_EQ(env["VELTRANE_URL"], "https://studio.example");
  EXPECT_EQ(env["VELTRANE_HELPER_ID"], "h1");
  EXPECT_EQ(env["VELTRANE_JOB_ID"], "j1");
  EXPECT_EQ(env["VELTRANE_REQUESTED_BY"], "Ana");
  EXPECT_EQ(env["VELTRANE_TASK_KEY"], "SH-10");
  EXPECT_EQ(env["PYTHONPATH"], test::fixture_actions_setup().package_folder.string());
  EXPECT_EQ(env["PYTHONDONTWRITEBYTECODE"], "1");

  // A relative path in a path input fails the job, with the input's name in front of the reason.
  job["inputs"]["output"] = "..\\x";
  outcome = run(job);
  EXPECT_TRUE(outcome.failed);
  EXPECT_EQ(outcome.error, "output: ..\\x is not a full path");

  job["inputs"]["output"] = "nosuch:x";
  outcome = run(job);
  EXPECT_EQ(outcome.error, "output: This computer does not see the storage root nosuch");

  // No token: none is set, unless the computer's configuration sets one.
  job.erase("run_token");
  // Emptying the inputs keeps the bad output from the step above from failing this run.
  job["inputs"] = json::object();
  outcome = run(job);
  ASSERT_FALSE(outcome.failed) << outcome.error;
  EXPECT_FALSE(outcome.outputs["env"].contains("VELTRANE_API_TOKEN"));
  JobContext configured = context();
  configured.env["VELTRANE_API_TOKEN"] = "from-config";
  outcome = run_action(job, configured, services_);
  EXPECT_EQ(outcome.outputs["env"]["VELTRANE_API_TOKEN"], "from-config");
}

}  // namespace
}  // namespace veltrane::helper
