/*
 * Checks that program lookup walks PATH in order, returns every match, and skips entries that are
 * not absolute paths.
 */
#include "platform/program_locator.hpp"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_environment.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::platform {
namespace {

using ::testing::ElementsAre;

TEST(SystemProgramLocator, SearchesTheAbsoluteEntriesOfPathInOrder) {
  test::TempFolder a;
  test::TempFolder b;
  test::write_text(a / "tool", "");
  test::write_text(b / "tool", "");
  test::write_text(b / "other", "");
  const std::string relative = std::filesystem::relative(b.path()).string();
  test::FakeEnvironment environment{
      {"PATH", b.path().string() + "/::" + relative + ":" + a.path().string() + ":."}};
  const SystemProgramLocator locator(environment);
  EXPECT_THAT(locator.locate("tool"), ElementsAre((b / "tool").string(), (a / "tool").string()));
  EXPECT_THAT(locator.locate("missing"), ElementsAre());
  // A name holding a slash, or an empty name, finds nothing.
  EXPECT_THAT(locator.locate("x/tool"), ElementsAre());
  EXPECT_THAT(locator.locate(""), ElementsAre());

  test::FakeEnvironment no_path;
  EXPECT_THAT(SystemProgramLocator(no_path).locate("tool"), ElementsAre());
}

}  // namespace
}  // namespace veltrane::platform
