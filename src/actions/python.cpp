/*
 * Chooses the Python interpreter and builds the command that runs the package. choose_interpreter
 * takes a named entry from the interpreter table, otherwise the configured python command,
 * otherwise a default found by searching PATH. The command's first word is then resolved with
 * find_on_path. add_python_path puts the package folder first on PYTHONPATH, and package_command
 * appends a -c bootstrap and the package's arguments to the interpreter words.
 */
#include "src/actions/python.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
#include "src/actions/texts.hpp"

namespace veltrane::helper {

namespace fs = std::filesystem;

namespace {

bool is_blank(std::string_view text) { return base::trim_white_space(text).empty(); }

std::string no_interpreter(std::string_view name) {
  return fmt::format(
      "This helper has no interpreter called {}: add it under \"interpreters\" in its config.json",
      quoted_form(name));
}

}  // namespace

ProgramSearch ProgramSearch::of_this_process() {
  ProgramSearch search;
  // Without PATH the search holds no list, and find_on_path then returns every name unchanged.
  if (const char* path = std::getenv("PATH")) search.path = path;
  return search;
}

std::string find_on_path(std::string_view program, const ProgramSearch& search) {
  std::string name(program);
  // Full paths and names with a folder part are returned as given, without searching.
  if (common::is_full_path(program, search.style) ||
      common::has_folder_part(program, search.style) || !search.path) {
    return name;
  }
  for (const std::string& folder : common::split_path_list(*search.path, search.style)) {
    // Empty list entries are skipped rather than treated as the current folder.
    if (folder.empty()) continue;
    std::vector<fs::path> candidates = {fs::path(folder) / name};
    // On Windows "name.exe" is tried after "name". The first folder in list order holding a
    // regular file wins: for "python3" with PATH "/opt/bin:/usr/bin", where only /usr/bin has it,
    // the result is "/usr/bin/python3".
    if (search.style == common::PathStyle::Windows) candidates.push_back(fs::path(folder) / (name + ".exe"));
    for (const fs::path& candidate : candidates) {
      std::error_code error;
      if (fs::is_regular_file(candidate, error)) return candidate.string();
    }
  }
  return name;
}

InterpreterCommand find_default_interpreter(const ProgramSearch& search) {
  if (search.style == common::PathStyle::Windows) {
    // find_on_path returns the bare name on a miss, so any other result means "py" was found and
    // the launcher is asked for Python 3.
    if (find_on_path("py", search) != "py") return {"py", "-3"};
    return {"python"};
  }
  if (find_on_path("python3", search) != "python3") return {"python3"};
  return {"python"};
}

std::expected<InterpreterCommand, std::string> choose_interpreter(
    const InterpreterCommand& python, const InterpreterTable& interpreters, std::string_view name,
    const ProgramSearch& search) {
  InterpreterCommand command;
  if (!name.empty()) {
    auto found = interpreters.find(std::string(name));
    // A named interpreter must exist in the table with at least one word; otherwise the error
    // tells how to add it.
    if (found == interpreters.end() || found->second.empty()) {
      return std::unexpected(no_interpreter(name));
    }
    command = found->second;
  } else if (!python.empty()) {
    command = python;
  } else {
    command = find_default_interpreter(search);
  }
  // A blank first word is refused before the search, since it names no program.
  if (is_blank(command.front())) return std::unexpected(no_interpreter(name));
  command.front() = find_on_path(command.front(), search);
  return command;
}

void add_python_path(EnvironmentMap& environment, const fs::path& package_folder,
                     common::PathStyle style) {
  // The package folder comes first so it shadows any other copy; existing entries keep their order
  // after it.
  std::vector<std::string> entries = {package_folder.string()};
  if (auto present = environment.find("PYTHONPATH"); present != environment.end()) {
    for (std::string& entry : common::split_path_list(present->second, style)) {
      entries.push_back(std::move(entry));
    }
  }
  // If the list cannot be joined, PYTHONPATH is left as it was.
  if (auto joined = common::join_path_list(entries, style)) {
    environment.insert_or_assign("PYTHONPATH", std::move(*joined));
  }
}

namespace {

// Drops the working folder ("" on sys.path) before anything is imported from it, then runs the
// package's command line as `python -m veltrane` would.
constexpr std::string_view kBootstrap =
    "import sys\n"
    "sys.path[:] = [p for p in sys.path if p]\n"
    "from veltrane.__main__ import main\n"
    "sys.exit(main(sys.argv[1:]))\n";

}  // namespace

std::vector<std::string> package_command(const InterpreterCommand& interpreter,
                                         const std::vector<std::string>& args) {
  // Python run with -c sets sys.argv[0] to "-c", so the bootstrap's argv[1:] are exactly the args
  // appended here.
  std::vector<std::string> command = interpreter;
  command.emplace_back("-c");
  command.emplace_back(kBootstrap);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

}  // namespace veltrane::helper
