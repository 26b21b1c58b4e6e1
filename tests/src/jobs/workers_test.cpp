/*
 * Tests two worker helpers. One is spawn_tagged_thread, which gives each new thread the log tag of
 * the spawning thread as it was at spawn time. The other is the order get_computer_name falls back
 * through: a program's trimmed output, then COMPUTERNAME, then HOSTNAME, then a fixed phrase.
 */
#include "src/jobs/workers.hpp"

#include <gtest/gtest.h>

#include "src/home/log.hpp"
#include "tests/support/fake_environment.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

using test::FakeEnvironment;
using test::TempFolder;

TEST(Workers, ThreadsInheritTheTagAsItWasAtTheStart) {
  set_log_tag("team.example");
  std::string seen_by_child;
  std::string seen_by_grandchild;
  auto child = spawn_tagged_thread([&] {
    seen_by_child = log_tag();
    spawn_tagged_thread([&] { seen_by_grandchild = log_tag(); }).join();
  });
  // The tag changes right after the spawn, possibly before the child reads it. The child still
  // sees the old tag, so the tag was copied when the thread was spawned.
  set_log_tag("changed");
  child.join();
  EXPECT_EQ(seen_by_child, "team.example");
  EXPECT_EQ(seen_by_grandchild, "team.example");

  set_log_tag("");
  // The value starts as "?" so the test can tell that the thread overwrote it with the empty tag.
  std::string untagged = "?";
  spawn_tagged_thread([&] { untagged = log_tag(); }).join();
  EXPECT_EQ(untagged, "");
}

TEST(Workers, ComputerName) {
  TempFolder temp;
  auto script = [&](const std::string& name, const std::string& body) {
    auto path = temp / name;
    test::write_text(path, "#!/bin/sh\n" + body + "\n");
    // owner_all makes the script executable.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  };
  // This output counts despite exit code 3 and text on stderr, and its surrounding blanks are
  // trimmed.
  const std::string failing_but_named = script("named", "printf '  desk-7 \\n'; echo oops >&2; exit 3");
  const std::string blank = script("blank", "printf '  \\n\\t'");
  const std::string missing = (temp / "no-such-program").string();

  struct Case {
    const char* name;
    std::string program;
    std::map<std::string, std::string> env;
    std::string expected;
  };
  // A COMPUTERNAME that is set but empty is answered as it stands. A value that is not valid text
  // is passed over in favour of HOSTNAME.
  const Case cases[] = {
      {"program output", failing_but_named, {{"COMPUTERNAME", "ENV"}}, "desk-7"},
      {"blank output", blank, {{"COMPUTERNAME", "ENV"}, {"HOSTNAME", "h"}}, "ENV"},
      {"no program", missing, {{"HOSTNAME", "h"}}, "h"},
      {"nothing at all", missing, {}, "this computer"},
      {"empty variable", blank, {{"COMPUTERNAME", ""}, {"HOSTNAME", "h"}}, ""},
      {"invalid text skipped", blank, {{"COMPUTERNAME", "\xff"}, {"HOSTNAME", "h"}}, "h"},
  };
  for (const auto& c : cases) {
    FakeEnvironment environment(c.env);
    EXPECT_EQ(get_computer_name(environment, c.program), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace veltrane::helper
