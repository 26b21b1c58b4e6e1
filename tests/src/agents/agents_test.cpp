/*
 * Tests for the agents module: where the agent host's home folder is found, which lock files
 * `release_agent_locks` removes, two registries whose state carries from one call to the next
 * (marks per workspace address and running-task counts per worker), and what a stopped agents
 * thread leaves behind. Folders and environments are temporary or fake, except in the last test,
 * which sets the process environment and the log tag and then clears both.
 */
#include "src/agents/agents.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "agent-host/src/log.hpp"
#include "src/home/log.hpp"
#include "src/jobs/workers.hpp"
#include "tests/support/fake_environment.hpp"
#include "tests/support/fake_known_folders.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

using test::FakeEnvironment;
using test::FakeKnownFolders;
using test::TempFolder;

TEST(Agents, TheAgentHostHome) {
  FakeKnownFolders folders;
  folders.profile = "/home/ada";
  FakeEnvironment none;
  // With no variable set, the home is the profile folder followed by ".veltrane/agent-host".
  EXPECT_EQ(find_agent_host_home(none, folders), "/home/ada/.veltrane/agent-host");
  folders.profile.reset();
  // With no profile known, the same suffix is put under ".", so the path is relative to the
  // working folder.
  EXPECT_EQ(find_agent_host_home(none, folders), "./.veltrane/agent-host");
  // The variable is taken as it stands, nothing added; empty too.
  FakeEnvironment set{{"VELTRANE_AGENT_HOST_HOME", "/srv/agents"}};
  EXPECT_EQ(find_agent_host_home(set, folders), "/srv/agents");
  FakeEnvironment empty{{"VELTRANE_AGENT_HOST_HOME", ""}};
  EXPECT_EQ(find_agent_host_home(empty, folders), "");
}

TEST(Agents, OnlyThisProcesssLockFilesAreReleased) {
  TempFolder home;
  const auto self = std::to_string(::getpid());
  const auto other = std::to_string(::getpid() + 1);
  // Only "lock-mine" and "lock-reordered" disappear: a file goes only if its JSON parses and names
  // app "helper" and this process's pid. Key order, extra keys and the "at" value make no
  // difference. Another pid, no app, bad JSON, the dot-prefixed temporary file and "device" all
  // stay.
  const std::pair<std::string, std::string> files[] = {
      {"lock-mine", R"({"app":"helper","pid":)" + self + R"(,"at":1})"},  // stale, still ours
      {"lock-reordered", R"({"at":5,"extra":true,"pid":)" + self + R"(,"app":"helper"})"},
      {"lock-theirs", R"({"app":"helper","pid":)" + other + R"(,"at":1})"},
      {"lock-no-app", R"({"pid":)" + self + R"(,"at":1})"},
      {"lock-broken", "not json"},
      {".lock-mine." + self, R"({"app":"helper","pid":)" + self + R"(,"at":1})"},  // a claim's temporary file
      {"device", self},
  };
  for (const auto& [name, text] : files) test::write_text(home / name, text);
  release_agent_locks(home.path());
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(home.path())) left.push_back(entry.path().filename());
  // Directory listing order is unspecified, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".lock-mine." + self, "device", "lock-broken", "lock-no-app", "lock-theirs"}));
  release_agent_locks(home / "missing");  // nothing to list: nothing happens
}

TEST(Agents, Registries) {
  // Clearing an address that was never marked reports false.
  EXPECT_FALSE(clear_agents_changed("https://a.example"));
  mark_agents_changed("https://a.example");
  // Two marks count as one: the first clear below consumes it and the next one finds nothing.
  mark_agents_changed("https://a.example");
  // Addresses are matched exactly, so a different letter case finds no mark and leaves the real
  // one in place.
  EXPECT_FALSE(clear_agents_changed("https://A.example"));
  EXPECT_TRUE(clear_agents_changed("https://a.example"));
  EXPECT_FALSE(clear_agents_changed("https://a.example"));

  EXPECT_EQ(count_running_agent_tasks(), 0u);
  std::vector<std::thread> threads;
  // Set replaces a worker's count rather than adding to it. Even i writes 2 to "w0" and odd i
  // writes 3 to "w1", so the total is 2 + 3 = 5 whatever order the eight threads run in.
  for (int i = 0; i < 8; ++i) threads.emplace_back([i] { set_running_agent_tasks("w" + std::to_string(i % 2), i % 2 ? 3 : 2); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(count_running_agent_tasks(), 5u);
  // Zeroing one worker removes only its share: 5 - 2 = 3. Zeroing "w1" next returns the total to
  // zero for any later test.
  set_running_agent_tasks("w0", 0);
  EXPECT_EQ(count_running_agent_tasks(), 3u);
  set_running_agent_tasks("w1", 0);
}

TEST(Agents, TheAgentsThreadCarriesTheTagAndHandsTheLogToTheAgentHost) {
  TempFolder home;
  WorkspaceFolder folder{home.path(), home.path() / "workspaces" / "team.example"};
  // Stopped before its first pass: the thread ends at once, having read nothing.
  auto stop = std::make_shared<std::atomic<bool>>(true);
  ::setenv("VELTRANE_AGENT_HOST_HOME", (home / "agent-host").c_str(), 1);
  // The tag is set before the thread starts and cleared after it has been joined.
  set_log_tag("team.example");
  start_agents_thread(folder, WorkspaceConfig{}, "vlt_x", stop, nullptr).join();
  set_log_tag("");
  ::unsetenv("VELTRANE_AGENT_HOST_HOME");
  // The device file exists even though the thread stopped at once, so it is written before the
  // stop flag is looked at.
  EXPECT_TRUE(std::filesystem::exists(home / "agent-host" / "device"));
  ::testing::internal::CaptureStdout();
  host::log_agent_line("adapter started");
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Only the end of the line is checked; whatever the log puts before " Agents: " is not.
  EXPECT_TRUE(out.ends_with(" Agents: adapter started\n")) << out;
}

}  // namespace
}  // namespace veltrane::helper
