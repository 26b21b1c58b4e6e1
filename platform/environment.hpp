// The process environment, behind an interface so tests can give a command its own variables.
//
// Names and values are byte strings as the system holds them; whether a value is valid text is
// the caller's question (base/text.hpp). The system implementation is the real process
// environment; tests use FakeEnvironment (tests/support/fake_environment.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrane::platform {

class Environment {
 public:
  virtual ~Environment() = default;

  // The variable's value, or nothing when it is not set (a variable set to "" gives "").
  virtual std::optional<std::string> get(std::string_view name) const = 0;

  // Sets the variable for this process and the child processes started after it. Returns false
  // when the system refuses (an empty name or one containing '=').
  virtual bool set(std::string_view name, std::string_view value) = 0;

  // Removes the variable; removing one that is not set is no error.
  virtual bool unset(std::string_view name) = 0;
};

// The real process environment. Not safe against other threads changing the environment at the
// same time (a limit of the C library); the program changes it only at start-up.
Environment& process_environment();

}  // namespace veltrane::platform
