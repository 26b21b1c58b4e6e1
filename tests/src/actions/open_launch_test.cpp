/*
 * Tests the open and launch actions by pointing them at small sh scripts that write down their
 * working folder, arguments and environment, then comparing that record with what the job should
 * produce. The fixture builds a temporary tree with a "proj" root holding one shot file and a
 * "home" profile folder. It also builds a job context that maps "proj" to that root, and a job
 * with an id, run token and task. `offer` replaces the context's app list with one app, and
 * `launch` calls launch_app with a short watch and poll. Open tests go through run_action or
 * open_path with a CommandFileOpener. Launch tests check the started process and the exact text of
 * each failure.
 */
#include "src/actions/open_launch.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "src/actions/actions.hpp"
#include "src/actions/job_environment.hpp"
#include "src/apps/apps.hpp"
#include "tests/support/action_jobs.hpp"
#include "tests/support/child_processes.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_known_folders.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// What a fake program noted about how it was started.
struct Record {
  std::string cwd;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

// Returns nullopt while the program has not written its record yet. Otherwise it parses each line
// by its four-character prefix and ignores other lines. For "env=" the name ends at the first '='
// after the prefix, so "env=A=b=c" gives A -> "b=c".
std::optional<Record> read_record(const fs::path& file) {
  if (!fs::exists(file)) return std::nullopt;
  Record record;
  std::istringstream lines(test::read_text(file));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("cwd=")) record.cwd = line.substr(4);
    if (line.starts_with("arg=")) record.args.push_back(line.substr(4));
    if (line.starts_with("env=")) {
      const std::size_t equals = line.find('=', 4);
      record.env[line.substr(4, equals - 4)] = line.substr(equals + 1);
    }
  }
  return record;
}

// A sh script that notes its folder, arguments and environment into `record`, then runs `tail`.
fs::path write_program(const fs::path& script, const fs::path& record, const std::string& tail) {
  // The record goes to a ".tmp" file and is renamed into place. A reader polling for `record`
  // therefore never sees it half written, and `tail` runs only after the rename.
  test::write_text(script, "#!/bin/sh\n"
                           "{ printf 'cwd=%s\\n' \"$(pwd)\"\n"
                           "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
                           "  env | sed 's/^/env=/'\n"
                           "} > '" + record.string() + ".tmp' && mv '" + record.string() + ".tmp' '" +
                               record.string() + "'\n" + tail + "\n");
  // Gives the test user execute permission on the script, so the launcher can start it directly as
  // a program.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// Variables that the shell itself exports.
void drop_shell_variables(std::map<std::string, std::string>& env) {
  for (const char* name : {"PWD", "OLDPWD", "SHLVL", "_"}) env.erase(name);
}

class OpenAndLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical, so that paths built from root_ compare equal to what the scripts print with
    // `pwd`.
    root_ = fs::canonical(temp_.path());
    fs::create_directories(root_ / "proj" / "shots" / "sh010");
    fs::create_directories(root_ / "home");
    test::write_text(root_ / "proj" / "shots" / "sh010" / "comp.nk", "nk");
    folders_.profile = root_ / "home";
    // Maps the root name "proj" to root_/proj, so inputs such as "proj:shots/sh010/comp.nk"
    // resolve inside the temporary tree.
    context_ = test::fixture_job_context({{"proj", (root_ / "proj").string()}});
    // The expected environment is later built from this same object, so any field a test adds must
    // be set on job_ before job_environment is called.
    job_ = json{{"id", "j1"},
                {"run_token", "secret-token"},
                {"context", {{"task", {{"id", "t1"}, {"title", "Comp"}}}}}};
  }

  // The inputs select this app by "my-maya", and failure messages call it "Maya". `args` come
  // before any path, and `env` is added on top of the job environment, as the launch test checks.
  App app(const fs::path& program, std::vector<std::string> args = {},
          std::map<std::string, std::string> env = {}) {
    return App{"my-maya", "my-maya", "Maya", "", program.string(), "", std::move(args), "added",
               std::move(env)};
  }

  // Replaces the whole list, so after each call exactly one app is offered.
  void offer(App offered) {
    context_.apps = std::make_shared<const std::vector<App>>(std::vector<App>{std::move(offered)});
  }

  // `watch` is how long launch_app observes the new process after starting it. The 20 ms poll
  // keeps the quitting cases short.
  JobOutcome launch(const json& inputs, std::chrono::milliseconds watch = std::chrono::milliseconds(300)) {
    LaunchTimings timings;
    timings.watch = watch;
    timings.poll = std::chrono::milliseconds(20);
    return launch_app(job_, inputs, context_, folders_, timings);
  }

  // The environment a launched app or the opener must get: the job environment, nothing else.
  std::map<std::string, std::string> job_environment(const EnvironmentMap& extra = {}) {
    // Uses the same builder as the code under test, so the expectation follows any change made to
    // job_ or context_ first.
    const EnvironmentMap built = build_job_environment(job_, context_, extra, folders_);
    // Copied into a std::map so it compares with the parsed record regardless of order.
    return {built.begin(), built.end()};
  }

  test::TempFolder temp_;
  fs::path root_;
  test::FakeKnownFolders folders_;
  JobContext context_;
  json job_;
};

TEST_F(OpenAndLaunch, OpenRunsTheOpenerWithExactlyTheJobEnvironment) {
  const fs::path record = root_ / "opened";
  platform::CommandFileOpener opener(
      write_program(root_ / "opener.sh", record, "sleep 0.2; echo 'opener noise' >&2").string());
  ActionServices services;
  services.opener = &opener;
  services.known_folders = &folders_;

  // The open job is built inline with action "open", and with the same id, token and context as
  // job_.
  const JobOutcome outcome = run_action(
      json{{"id", "j1"}, {"action", "open"}, {"run_token", "secret-token"},
           {"context", job_["context"]}, {"inputs", {{"path", "proj:shots/sh010/comp.nk"}}}},
      context_, services);
  ASSERT_FALSE(outcome.failed) << outcome.error;
  const std::string target = (root_ / "proj" / "shots" / "sh010" / "comp.nk").string();
  // The output path is the absolute file that "proj:shots/sh010/comp.nk" resolves to under
  // root_/proj.
  EXPECT_EQ(outcome.outputs, (json{{"path", target}}));
  auto noted = read_record(record);  // there already: the opener was waited for
  ASSERT_TRUE(noted.has_value());
  EXPECT_EQ(noted->args, std::vector<std::string>{target});
  drop_shell_variables(noted->env);
  // The opener saw a job whose action is "open", so job_ gets the same field before the expected
  // environment is built from it.
  job_["action"] = "open";
  EXPECT_EQ(noted->env, job_environment());
  // Unlike a launched app, which also gets PYTHONPATH, the opener gets only the job environment.
  EXPECT_FALSE(noted->env.contains("PYTHONPATH"));
  EXPECT_FALSE(noted->env.contains("VELTRANE_API_TOKEN"));
}

TEST_F(OpenAndLaunch, OpenFailures) {
  // This opener command does not exist, so any case that gets as far as starting it fails with the
  // system's error text.
  platform::CommandFileOpener missing((root_ / "no-opener").string());
  struct Case {
    json inputs;
    std::string error;
  };
  // No inputs fail before any lookup. A missing root-relative file fails its existence check. An
  // existing folder passes that check and fails only when the missing opener is started.
  const Case cases[] = {
      {json(), "No path was given"},
      {json{{"path", "proj:shots/sh010/gone.nk"}},
       "proj:shots/sh010/gone.nk does not exist on this computer"},
      {json{{"path", "proj:shots"}},
       "Could not open " + (root_ / "proj" / "shots").string() + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    // Calls open_path directly with the opener, bypassing run_action.
    const JobOutcome outcome = open_path(job_, c.inputs, context_, missing, folders_);
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.error, c.error);
  }
}

TEST_F(OpenAndLaunch, LaunchStartsTheAppWithItsArgumentsFileFolderAndEnvironment) {
  const fs::path record = root_ / "launched";
  const fs::path program = write_program(root_ / "maya.sh", record, "exit 0");
  // The app's env, PATH included, is passed as the extra map when the expectation is built below,
  // so those values must reach the program as given.
  offer(app(program, {"-batch", "two words"}, {{"STUDIO_SITE", "paris"}, {"PATH", "/opt/maya/bin:/usr/bin:/bin"}}));

  struct Case {
    const char* name;
    json inputs;
    fs::path cwd;
    std::vector<std::string> args;
  };
  const fs::path file = root_ / "proj" / "shots" / "sh010" / "comp.nk";
  // A file is appended last and the program runs in its parent folder. A folder is appended and
  // becomes the working folder. With no path, or an empty one, nothing is appended and the program
  // runs in the profile folder root_/home.
  const Case cases[] = {
      {"a file: last, in its folder", json{{"app", "my-maya"}, {"path", "proj:shots/sh010/comp.nk"}},
       file.parent_path(), {"-batch", "two words", file.string()}},
      {"a folder: in it", json{{"app", "my-maya"}, {"path", "proj:shots"}}, root_ / "proj" / "shots",
       {"-batch", "two words", (root_ / "proj" / "shots").string()}},
      {"nothing: in the profile folder", json{{"app", "my-maya"}}, root_ / "home",
       {"-batch", "two words"}},
      {"an empty path is none", json{{"app", "my-maya"}, {"path", ""}}, root_ / "home",
       {"-batch", "two words"}},
  };
  for (const Case& c : cases) {
    // Removed before each run, so the wait below sees this run's record and not the previous one.
    fs::remove(record);
    const JobOutcome outcome = launch(c.inputs);
    ASSERT_FALSE(outcome.failed) << c.name << ": " << outcome.error;
    EXPECT_EQ(outcome.outputs["app"], "my-maya") << c.name;
    EXPECT_TRUE(outcome.outputs["pid"].is_number_integer()) << c.name;
    // launch returns once the watch is over without waiting for the program to finish, so the
    // record can appear later.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(record); })) << c.name;
    auto noted = read_record(record);
    ASSERT_TRUE(noted.has_value());
    EXPECT_EQ(noted->cwd, c.cwd.string()) << c.name;
    EXPECT_EQ(noted->args, c.args) << c.name;
    drop_shell_variables(noted->env);
    auto expected = job_environment({{"STUDIO_SITE", "paris"}, {"PATH", "/opt/maya/bin:/usr/bin:/bin"}});
    // Launched apps get PYTHONPATH set to the package folder, in addition to the job environment
    // and the app's own variables.
    expected["PYTHONPATH"] = context_.setup.package_folder.string();
    EXPECT_EQ(noted->env, expected) << c.name;
  }
}

TEST_F(OpenAndLaunch, LaunchWatchesTheStartAndThenLetsGo) {
  const fs::path record = root_ / "running";
  // `exec` keeps the shell's pid for the sleep, so outputs["pid"] names the long-running process
  // checked below.
  offer(app(write_program(root_ / "runs.sh", record, "exec sleep 60")));
  const JobOutcome outcome = launch(json{{"app", "my-maya"}});
  ASSERT_FALSE(outcome.failed) << outcome.error;
  const pid_t pid = outcome.outputs["pid"].get<pid_t>();
  ASSERT_TRUE(test::process_alive(pid));
  // A session of its own, standard streams on the null device.
  EXPECT_EQ(::getsid(pid), pid);
  for (int fd : {0, 1, 2}) {
    // Each /proc/<pid>/fd entry is a link to what that descriptor refers to.
    EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/{}", pid, fd)), "/dev/null") << fd;
  }
  ::kill(pid, SIGKILL);
  // Reaped in the background: no zombie is left behind.
  EXPECT_TRUE(test::wait_for_reaped({pid}));
}

TEST_F(OpenAndLaunch, LaunchFailures) {
  struct Case {
    const char* name;
    std::string tail;  // the program's behaviour; empty: no program at all
    json inputs;
    std::string error;
  };
  // The cases are a quick nonzero exit, death by signal 9, and a program file that does not exist.
  // They also cover an app id compared exactly ("maya" is not "my-maya"), no inputs (an empty
  // quoted name), a path of blanks treated as none, and a missing root-relative file.
  const Case cases[] = {
      {"quits with 1", "sleep 0.1; exit 1", json{{"app", "my-maya"}},
       "Maya quit right away (exit code: 1)"},
      {"killed at once", "kill -9 $$", json{{"app", "my-maya"}}, "Maya quit right away (signal: 9)"},
      {"no such program", "", json{{"app", "my-maya"}},
       "Could not start Maya: No such file or directory"},
      {"an unknown app", "exit 0", json{{"app", "maya"}},
       "This computer has no app called \"maya\""},
      {"no app", "exit 0", json(), "This computer has no app called \"\""},
      {"a path of blanks", "exit 0", json{{"app", "my-maya"}, {"path", "   "}},
       "No path was given"},
      {"a missing file", "exit 0", json{{"app", "my-maya"}, {"path", "proj:x.ma"}},
       "proj:x.ma does not exist on this computer"},
  };
  for (const Case& c : cases) {
    const fs::path program = root_ / "program.sh";
    // Removed so that an empty tail leaves nothing at the program path.
    fs::remove(program);
    if (!c.tail.empty()) write_program(program, root_ / "noted", c.tail);
    offer(app(program));
    // The long watch makes sure a program that ends quickly is reported as quitting, even on a
    // slow machine.
    const JobOutcome outcome = launch(c.inputs, std::chrono::seconds(30));
    EXPECT_TRUE(outcome.failed) << c.name;
    EXPECT_EQ(outcome.error, c.error) << c.name;
  }
}

}  // namespace
}  // namespace veltrane::helper
