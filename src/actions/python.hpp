// Python interpreters: which command starts Python for an action, finding programs on the
// helper's own PATH, and putting the embedded package on a child's PYTHONPATH.
//
// The interpreter's program is resolved here, against the helper's PATH, before the child is
// started: the child itself starts from the base environment, whose PATH names only the
// system's folders.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/path_rules.hpp"
#include "src/actions/environment.hpp"

namespace veltrane::helper {

// A command that starts Python: the program first, then its arguments.
using InterpreterCommand = std::vector<std::string>;
// Named interpreters of the computer configuration ("maya" -> mayapy ...), in name order.
using InterpreterTable = std::map<std::string, InterpreterCommand>;

// Where programs are looked for: a PATH value (none when the variable is unset) and the rules of
// the system it is written for.
struct ProgramSearch {
  std::optional<std::string> path;
  common::PathStyle style = common::kHostPathStyle;

  // This process's own PATH, read now.
  static ProgramSearch of_this_process();
};

// A program name resolved on PATH. A name with a folder part or a drive, or a full path, comes
// back unchanged; otherwise the first PATH folder holding it as a file (not a folder), on
// Windows also with ".exe" added, gives its path. Empty PATH entries are skipped (they would
// name the current folder). When nothing is found, or without PATH, the name comes back
// unchanged and the system's own search applies when the child is started. Never fails.
std::string find_on_path(std::string_view program,
                         const ProgramSearch& search = ProgramSearch::of_this_process());

// The default Python when none is configured, program not yet resolved. Windows: "py" "-3" (the
// launcher, asked for its newest Python 3) when the launcher is on PATH, else "python". Here the
// launcher's place is taken by "python3".
InterpreterCommand find_default_interpreter(
    const ProgramSearch& search = ProgramSearch::of_this_process());

// The command for an action's interpreter, its program resolved by find_on_path. `name` empty:
// the configured `python` when it holds a text, else the default. Otherwise the `interpreters`
// entry of exactly that name. Error: "This helper has no interpreter called {}: add it under
// "interpreters" in its config.json" (the name in its quoted form) for a name not listed, an
// empty command, or a program that is blank.
std::expected<InterpreterCommand, std::string> choose_interpreter(
    const InterpreterCommand& python, const InterpreterTable& interpreters, std::string_view name,
    const ProgramSearch& search = ProgramSearch::of_this_process());

// The command line that runs the embedded package: the interpreter (program and arguments), then
// "-c", a short bootstrap, and `args` (what `python -m veltrane` would take). Unlike `python -m`,
// the bootstrap drops the working folder from the module path before anything is imported, so a
// `veltrane.py`, `json.py` or `platform.py` lying there (an action file, a job's folder) cannot
// stand in for the package or its library. Every start of the package goes through it.
std::vector<std::string> package_command(const InterpreterCommand& interpreter,
                                         const std::vector<std::string>& args);

// Puts `package_folder` first on the environment's PYTHONPATH, followed by the entries already
// there. When the list cannot be written by the system's rules (an entry holding a ":" here, a
// double quote on Windows) the environment is left unchanged.
void add_python_path(EnvironmentMap& environment, const std::filesystem::path& package_folder,
                     common::PathStyle style = common::kHostPathStyle);

}  // namespace veltrane::helper
