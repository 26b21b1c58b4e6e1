/*
 * Tests how the systemd service control reads the manager's answers, against a script that prints
 * fixed text, exits with a chosen code and logs its arguments. The answer to `show` decides the
 * status text and whether the unit counts as installed. Together with the service variable, it
 * also decides whether the helper runs as the system service.
 */
#include "src/service/service.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/fake_environment.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

using test::FakeEnvironment;
using test::TempFolder;

// A systemctl stand-in: prints `output` and exits with `code`, and records its arguments.
class FakeSystemctl {
 public:
  // Each fake gets its own temporary folder with the script and its `calls` log.
  FakeSystemctl(std::string output, int code = 0) {
    program_ = (temp_ / "systemctl").string();
    test::write_text(program_, "#!/bin/sh\necho \"$@\" >> '" + (temp_ / "calls").string() + "'\nprintf '%s' '" + output +
                                   "'\nexit " + std::to_string(code) + "\n");
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
  }
  // Built from the program path alone.
  platform::SystemctlServiceControl control() const { return platform::SystemctlServiceControl(program_); }
  std::string calls() const { return test::read_text(temp_ / "calls"); }

 private:
  TempFolder temp_;
  std::string program_;
};

// Each case makes exactly two calls: one for the status text and one for the installed check, each
// a single `show` of LoadState and ActiveState. Active and reloading read as running, while other
// known states and a masked load read as installed but not running. An unknown state or a missing
// ActiveState keeps the unit installed. A failing exit or empty output means the manager did not
// answer, and the unit does not count as installed.
TEST(Service, StatusTextFromTheManagersAnswer) {
  struct Case {
    std::string output;
    int code;
    std::string text;
    bool installed;
  };
  const Case cases[] = {
      {"LoadState=loaded\nActiveState=active\n", 0, "running", true},
      {"LoadState=loaded\nActiveState=reloading\n", 0, "running", true},
      {"LoadState=loaded\nActiveState=inactive\n", 0, "installed, not running", true},
      {"LoadState=loaded\nActiveState=failed\n", 0, "installed, not running", true},
      {"LoadState=loaded\nActiveState=activating\n", 0, "installed, not running", true},
      {"LoadState=masked\nActiveState=inactive\n", 0, "installed, not running", true},
      // systemd answers for units it does not know as well; their load state tells.
      {"LoadState=not-found\nActiveState=inactive\n", 0, "not installed", false},
      {"LoadState=loaded\nActiveState=sleeping\n", 0, "installed, state unknown: invalid service status value", true},
      {"LoadState=loaded\n", 0, "installed, state unknown: IO error in winapi call", true},
      // No systemd at all (a container): the manager did not answer.
      {"System has not been booted with systemd as init system (PID 1). Can't operate.", 1,
       "unknown (the service manager did not answer)", false},
      {"", 0, "unknown (the service manager did not answer)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    FakeSystemctl systemctl(c.output, c.code);
    auto control = systemctl.control();
    EXPECT_EQ(service_status_text(control), c.text);
    EXPECT_EQ(is_system_service_installed(control), c.installed);
    EXPECT_EQ(systemctl.calls(), "show -p LoadState -p ActiveState veltrane-helper\n"
                                 "show -p LoadState -p ActiveState veltrane-helper\n");
  }
}

// A manager program that does not exist is treated like one that did not answer.
TEST(Service, AMissingManagerProgramDidNotAnswer) {
  TempFolder temp;
  platform::SystemctlServiceControl control((temp / "no-such-systemctl").string());
  EXPECT_EQ(service_status_text(control), "unknown (the service manager did not answer)");
  EXPECT_FALSE(is_system_service_installed(control));
}

// An unset variable or "user" gives false, and "system" gives true. Any other text, including
// "System", "SYSTEM" and "", counts only when the unit is installed. A value that is not text
// gives false.
TEST(Service, RunsAsTheSystemService) {
  FakeSystemctl installed("LoadState=loaded\nActiveState=inactive\n");
  FakeSystemctl missing("LoadState=not-found\nActiveState=inactive\n");
  struct Case {
    std::optional<std::string> value;
    bool with_installed;
    bool with_missing;
  };
  const Case cases[] = {
      {std::nullopt, false, false}, {"system", true, true},  {"user", false, false},
      {"System", true, false},      {"SYSTEM", true, false}, {"", true, false},
      {"\xff", false, false},  // not text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    FakeEnvironment environment;
    if (c.value) environment.set(kServiceVariable, *c.value);
    auto with_installed = installed.control();
    auto with_missing = missing.control();
    EXPECT_EQ(runs_as_system_service(environment, with_installed), c.with_installed);
    EXPECT_EQ(runs_as_system_service(environment, with_missing), c.with_missing);
  }
  // Unset, "system" and "user" never ask the manager.
  EXPECT_EQ(installed.calls().empty(), false);
  // A fresh fake shows that unset, "system" and "user" never run the manager.
  FakeSystemctl untouched("LoadState=loaded\nActiveState=active\n");
  auto control = untouched.control();
  for (const char* value : {"system", "user"}) {
    FakeEnvironment environment{{std::string(kServiceVariable), value}};
    runs_as_system_service(environment, control);
  }
  FakeEnvironment unset;
  runs_as_system_service(unset, control);
  EXPECT_EQ(untouched.calls(), "");
}

}  // namespace
}  // namespace veltrane::helper
