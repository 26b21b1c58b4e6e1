/*
 * Checks the variables a child process starts from. build_base_environment copies the names on a
 * per-system list from a given map, keeping empty values, and sets PATH to a system default rather
 * than the helper's own. Its no-argument form reads this process's environment.
 * environment_entries flattens a map into NAME=value strings.
 */
#include "src/actions/environment.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace veltrane::helper {
namespace {

using common::PathStyle;

constexpr const char* kDefaultWindowsPath =
    "C:\\Windows\\system32;C:\\Windows;C:\\Windows\\System32\\Wbem;"
    "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\";

// Lower-case userprofile, Path and VELTRANE_HELPER_HOME are left out, and so is APPDATA, whose
// value is not valid UTF-8. TEMP stays with its empty value. PATH becomes the default because no
// SystemRoot is given.
TEST(BaseEnvironment, WindowsCopiesTheListAndBuildsPath) {
  const EnvironmentMap helper = {
      {"USERPROFILE", "C:\\Users\\ada"}, {"TEMP", ""},           {"ProgramFiles(x86)", "C:\\PF86"},
      {"SESSIONNAME", "Console"},         {"PATH", "C:\\mine"},  {"VELTRANE_HELPER_HOME", "x"},
      {"userprofile", "lower case"},      {"APPDATA", "bad\xff"}, {"Path", "C:\\other"}};
  EXPECT_EQ(build_base_environment(helper, PathStyle::Windows),
            (EnvironmentMap{{"USERPROFILE", "C:\\Users\\ada"},
                            {"TEMP", ""},
                            {"ProgramFiles(x86)", "C:\\PF86"},
                            {"SESSIONNAME", "Console"},
                            {"PATH", kDefaultWindowsPath}}));
}

// PATH is four entries built on SystemRoot, as the first case shows for D:\Win. An empty
// SystemRoot is still used, which gives entries that start with a backslash and an empty middle
// entry. An invalid or missing one falls back to C:\Windows.
TEST(BaseEnvironment, WindowsPathFollowsSystemRoot) {
  const struct {
    const char* name;
    EnvironmentMap helper;
    std::string path;
  } cases[] = {
      {"set", {{"SystemRoot", "D:\\Win"}},
       "D:\\Win\\system32;D:\\Win;D:\\Win\\System32\\Wbem;D:\\Win\\System32\\WindowsPowerShell\\v1.0\\"},
      {"empty", {{"SystemRoot", ""}},
       "\\system32;;\\System32\\Wbem;\\System32\\WindowsPowerShell\\v1.0\\"},
      {"not valid text", {{"SystemRoot", "D:\\\xc3"}}, kDefaultWindowsPath},
      {"unset", {}, kDefaultWindowsPath},
  };
  for (const auto& c : cases) {
    EnvironmentMap base = build_base_environment(c.helper, PathStyle::Windows);
    EXPECT_EQ(base.at("PATH"), c.path) << c.name;
  }
  // Pins the Windows list at 30 names, so adding or removing a name means changing this count.
  EXPECT_EQ(base_variable_names(PathStyle::Windows).size(), 30u);
}

// On Posix, HOME, USER, LANG, LC_TIME, an empty LC_ALL, TMPDIR and DISPLAY survive. LD_PRELOAD,
// PYTHONPATH, SSH_AUTH_SOCK and LC_BAD, whose value is not valid UTF-8, do not, and PATH is
// replaced.
TEST(BaseEnvironment, PosixCopiesSessionAndLocaleVariables) {
  const EnvironmentMap helper = {
      {"HOME", "/home/ada"}, {"USER", "ada"},          {"LANG", "en_GB.UTF-8"},
      {"LC_TIME", "de_DE"},  {"LC_ALL", ""},           {"TMPDIR", "/var/tmp"},
      {"DISPLAY", ":0"},     {"PATH", "/home/ada/bin"}, {"LD_PRELOAD", "/evil.so"},
      {"PYTHONPATH", "/x"},  {"LC_BAD", "\xff"},        {"SSH_AUTH_SOCK", "/run/agent"}};
  EXPECT_EQ(build_base_environment(helper, PathStyle::Posix),
            (EnvironmentMap{{"HOME", "/home/ada"},
                            {"USER", "ada"},
                            {"LANG", "en_GB.UTF-8"},
                            {"LC_TIME", "de_DE"},
                            {"LC_ALL", ""},
                            {"TMPDIR", "/var/tmp"},
                            {"DISPLAY", ":0"},
                            {"PATH", "/usr/local/bin:/usr/bin:/bin"}}));
}

TEST(BaseEnvironment, ThisProcessesVariablesOffTheListNeverReachAChild) {
  ::setenv("VELTRANE_BASE_ENV_PROBE", "secret", 1);
  // The probe is set in this very process, yet the no-argument form must keep it out because its
  // name is not on the list.
  EnvironmentMap base = build_base_environment();
  EXPECT_FALSE(base.contains("VELTRANE_BASE_ENV_PROBE"));
  // Expects the Posix default, matching the setenv call this test relies on.
  EXPECT_EQ(base.at("PATH"), "/usr/local/bin:/usr/bin:/bin");
  if (const char* home = std::getenv("HOME")) { EXPECT_EQ(base.at("HOME"), home); }
  EXPECT_EQ(environment_entries({{"A", "1"}, {"B", ""}}), (std::vector<std::string>{"A=1", "B="}));
}

}  // namespace
}  // namespace veltrane::helper
