/*
 * Checks where the roaming folder and user profile come from: a non-empty XDG_CONFIG_HOME wins,
 * otherwise HOME/.config, and with neither both come back empty.
 */
#include "platform/known_folders.hpp"

#include <gtest/gtest.h>

#include "tests/support/fake_environment.hpp"

using veltrane::platform::SystemKnownFolders;
using veltrane::test::FakeEnvironment;

namespace {

TEST(KnownFolders, RoamingFolderStandsIn) {
  const struct {
    const char* name;
    std::map<std::string, std::string> vars;
    std::optional<std::filesystem::path> roaming;
    std::optional<std::filesystem::path> profile;
  } cases[] = {
      {"xdg wins", {{"XDG_CONFIG_HOME", "/x/conf"}, {"HOME", "/home/u"}}, "/x/conf", "/home/u"},
      {"home config", {{"HOME", "/home/u"}}, "/home/u/.config", "/home/u"},
      {"empty xdg ignored", {{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.config", "/home/u"},
      {"nothing", {}, std::nullopt, std::nullopt},
  };
  // Each case gets a fresh environment and folders object, and its name tags any failure.
  for (const auto& c : cases) {
    FakeEnvironment env(c.vars);
    SystemKnownFolders folders(env);
    EXPECT_EQ(folders.roaming_app_data(), c.roaming) << c.name;
    EXPECT_EQ(folders.user_profile(), c.profile) << c.name;
  }
}

}  // namespace
