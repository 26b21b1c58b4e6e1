// The environment that every child of the actions side starts from.
//
// Children of the actions side (Python actions, the manifest run of the Python package, apps
// launched for a task) never inherit the helper's environment: their environment is cleared and
// set to exactly one map that the caller builds. The base of every such map is a fixed list of
// the helper's own variables and a PATH that names only the system's folders; the job
// environment and the manifest run add their entries on top.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/path_rules.hpp"

namespace veltrane::helper {

// A child's whole environment, variable name to value; names compare exactly, and setting a name
// that is present replaces its value. Built fresh for every child and owned by the caller.
using EnvironmentMap = std::map<std::string, std::string>;

// The variables copied from the helper's environment on a system, in order. Windows: the 30
// session variables (SystemRoot, ComSpec, USERPROFILE, TEMP, ...). POSIX: HOME, USER, LOGNAME,
// SHELL, LANG, LANGUAGE, TZ, TMPDIR, the display session's variables, and every LC_* variable.
const std::vector<std::string_view>& base_variable_names(common::PathStyle style);

// The base map from a snapshot of the helper's own environment (name to raw value), by the
// rules of `style`: each listed variable that is set and valid UTF-8 is copied (an empty value
// too), and PATH is built, never copied. Windows: "<root>\system32;<root>;<root>\System32\Wbem;
// <root>\System32\WindowsPowerShell\v1.0\" with root the helper's SystemRoot (when set and
// valid, even empty) or "C:\Windows". POSIX: "/usr/local/bin:/usr/bin:/bin".
EnvironmentMap build_base_environment(const EnvironmentMap& helper_environment,
                                      common::PathStyle style);

// The base map from this process's environment, by the host's rules. Never fails; callable from
// any thread.
EnvironmentMap build_base_environment();

// The map as NAME=VALUE entries, for starting a child with exactly this environment.
std::vector<std::string> environment_entries(const EnvironmentMap& environment);

}  // namespace veltrane::helper
